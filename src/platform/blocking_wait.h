// Waits that block the calling thread: for bench programs that have nothing else to do, never
// for the daemon's event loop. On the manual clock of the tests they move that clock instead of
// waiting, so a test of a five-second wait takes no time.
#pragma once

// Sleeps ms milliseconds (EINTR does not cut it short). Manual clock: fw_advance(ms).
void fw_sleep_ms(int ms);

// select() on fd for readability with the given time-out: 1 when readable, 0 after the time-out,
// the negative select() result with errno on failure. Manual clock: a readable descriptor
// returns 1 at once; otherwise the clock moves by the time-out (its timers fire) and the
// descriptor is looked at once more.
int fw_wait_readable(int fd, long sec, long usec);
