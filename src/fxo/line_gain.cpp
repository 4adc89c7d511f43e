// The line's gain sets, applied by "/usr/bin/set_gain LINE SET".
#include "fxo/line_gain.h"

#include <cstdio>
#include <cstring>

#include "fxo/fxo_channel.h"
#include "platform/framework.h"
#include "utils/outside_programs.h"

void set_gain(fxo_channel *ch, const char *name) {
    if (std::strcmp(ch->gain_state, name) == 0) return;  // the gains are already this set
    std::snprintf(ch->gain_state, sizeof ch->gain_state, "%s", name);

    char arg0[] = "set_gain";
    char id[16];
    std::snprintf(id, sizeof id, "%d", ch->id);
    char set[sizeof ch->gain_state];
    std::snprintf(set, sizeof set, "%s", name);
    char *const argv[] = {arg0, id, set, nullptr};

    ATA_LOG(4, "channel=%s state=%s", id, set);
    spawn_detached("/usr/bin/set_gain", argv);
}
