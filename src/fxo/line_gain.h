// The line's gain sets, applied by "/usr/bin/set_gain LINE SET".
#pragma once

struct fxo_channel;

// Starts set_gain unless the line already has this set.
void set_gain(fxo_channel *ch, const char *name);
