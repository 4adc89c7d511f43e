// Starting the device's outside programs.
#pragma once

// "/usr/bin/reload_dsp GROUP", unless automatic reloads are off ("AUTO_RELOAD_COUNT" <= 0).
void reload_dsp(int group);
// Starts path with argv as a child that is never waited for; returns the pid or -1.
int spawn_detached(const char *path, char *const argv[]);
