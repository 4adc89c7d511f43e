// The console's recording commands: requests, words, log, wav, timeline.
#pragma once

#include <span>

#include "console.h"

namespace sim {

std::span<const console::command> record_commands();

}  // namespace sim
