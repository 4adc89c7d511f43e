// Keeping the loop busy for a measurable time, on the wall clock or in the thread's CPU time.
#pragma once

#include <time.h>

// Spins for us microseconds of the given clock: wall time, or this thread's CPU time.
void busy_for_us(long us, clockid_t clock = CLOCK_MONOTONIC);
