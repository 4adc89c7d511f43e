// The device's outside programs: line gain sets and DSP reload.
#pragma once

struct fxo_channel;

void set_gain(fxo_channel *ch, const char *name);
void reload_dsp(int group);
void dsp_reload();
// Starts path with argv as a child that is never waited for; returns the pid or -1.
int spawn_detached(const char *path, char *const argv[]);
