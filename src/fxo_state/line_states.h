// The event tables of the line states.
#pragma once

#include "core/state_machine.h"

// "FXO IDLE STATE": on hook, no call.
extern const state_entry fxo_idle_state[];
