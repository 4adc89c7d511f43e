// Starting the device's outside programs.
#pragma once

// "/usr/bin/reload_dsp GROUP", unless automatic reloads are off ("AUTO_RELOAD_COUNT" <= 0).
void reload_dsp(int group);
// Starts path with argv as a child that is never waited for, in the order asked. The start is
// handed to a launcher thread at the end of the loop turn (at once outside a callback), since
// starting a program holds its caller until the program is loaded; the launcher and its
// programs run nicer than the daemon. 0 once asked for; the pid, or -1, when the caller had
// to start it itself (the arguments do not fit a request).
int spawn_detached(const char *path, char *const argv[]);
// Starts asked for in the running loop turn and not yet handed to the launcher.
int spawn_waiting();
// Waits until the launcher has started every program handed to it so far: true then, false
// after timeout_ms. For tests only: it waits, so nothing on the daemon's loop calls it.
bool spawn_wait_launched(int timeout_ms);
