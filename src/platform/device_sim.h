// Client side of the simulated board's device protocol (see docs/sim-protocol.md). dev_open
// uses it when the resolved device path is an AF_UNIX socket made by the simulator.
#pragma once

#include <sys/types.h>

#include <cstddef>

// path: the resolved socket path. Returns the event descriptor (readable exactly when an event
// record is pending), or -1 with errno set.
int simdev_open(const char *path, int flags);
int simdev_ioctl(int fd, unsigned long code, void *arg, std::size_t arg_size);
ssize_t simdev_read(int fd, void *buf, std::size_t n);
ssize_t simdev_write(int fd, const void *buf, std::size_t n);
int simdev_close(int fd);
// True when fd was opened by simdev_open and is still open.
bool simdev_owns(int fd);
