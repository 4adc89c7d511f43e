// Starting the device's outside programs.
#pragma once

// "/usr/bin/reload_dsp GROUP", unless automatic reloads are off ("AUTO_RELOAD_COUNT" <= 0).
void reload_dsp(int group);
// Starts path with argv as a child that is never waited for, in the order asked. The start is
// handed to a launcher thread, since starting a program holds its caller until the program
// is loaded: 0 once handed over; the pid, or -1, when the caller had to start it itself (the
// launcher cannot run, its queue is full, or the arguments do not fit a request).
int spawn_detached(const char *path, char *const argv[]);
// Waits until the launcher has started every program handed to it so far: true then, false
// after timeout_ms. For tests only: it waits, so nothing on the daemon's loop calls it.
bool spawn_wait_launched(int timeout_ms);
