#include "busy_spin.h"

#include <cstdint>

// Counted in whole nanoseconds: microseconds from the two fields apart round toward zero
// across a second's turn and could end the wait a microsecond early.
void busy_for_us(long us, clockid_t clock) {
    auto ns = [](const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    timespec a, b;
    clock_gettime(clock, &a);
    do clock_gettime(clock, &b);
    while (ns(b) - ns(a) < int64_t(us) * 1000);
}
