// The console's daemon and fault commands: ipin, fault, reload, daemon, wait-log, ctl.
#pragma once

#include <span>

#include "console.h"

namespace sim {

std::span<const console::command> daemon_commands();

}  // namespace sim
