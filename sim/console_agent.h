// The console's agent commands: agent, attach, detach, wait-agent.
#pragma once

#include <span>

#include "console.h"

namespace sim {

std::span<const console::command> agent_commands();

}  // namespace sim
