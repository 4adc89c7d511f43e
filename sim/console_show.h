// The console's show command: one row of hook, loop, LEDs, call and words for each line.
#pragma once

#include <span>

#include "console.h"

namespace sim {

std::span<const console::command> show_commands();

}  // namespace sim
