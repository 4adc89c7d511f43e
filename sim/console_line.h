// The console's line commands: ring, far, keys, tone, unplug, plug, teack.
#pragma once

#include <span>

#include "console.h"

namespace sim {

std::span<const console::command> line_commands();

}  // namespace sim
