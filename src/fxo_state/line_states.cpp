#include "fxo_state/line_states.h"

// The call-control rows (incoming ring, agent "rg", login and logout, ...) come with the
// line state chart; until then an idle line refuses every event.
const state_entry fxo_idle_state[] = {
    {nullptr, nullptr},
};
