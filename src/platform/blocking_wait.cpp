// Blocking sleeps and descriptor waits, on the real clock or the tests' manual clock.
#include "platform/blocking_wait.h"

#include <sys/select.h>
#include <time.h>

#include <cerrno>
#include <cstdint>

#include "platform/framework.h"
#include "platform/fw_internal.h"

namespace {

int select_readable(int fd, long sec, long usec) {
    // FD_SET with a number outside 0 to FD_SETSIZE - 1 would write beyond the set.
    if (fd < 0 || fd >= FD_SETSIZE) {
        errno = EBADF;
        return -1;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{sec, usec};
    int n = ::select(fd + 1, &set, nullptr, nullptr, &tv);
    return n < 0 ? n : n > 0 ? 1 : 0;
}

}  // namespace

void fw_sleep_ms(int ms) {
    if (ms <= 0) return;
    if (fw_clock_is_manual()) {
        fw_advance(ms);
        return;
    }
    // 1500 ms becomes 1 s and 500000000 ns, as tv_nsec must stay below one second.
    timespec left{ms / 1000, long(ms % 1000) * 1000000};
    // An interrupted nanosleep leaves the unslept remainder in left, so the next round sleeps only
    // that.
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

int fw_wait_readable(int fd, long sec, long usec) {
    if (!fw_clock_is_manual()) return select_readable(fd, sec, usec);
    int n = select_readable(fd, 0, 0);
    if (n != 0) return n;
    // Whole milliseconds only: 2 s and 1999 usec advance 2001 ms.
    fw_advance(int64_t(sec) * 1000 + usec / 1000);
    return select_readable(fd, 0, 0);
}
