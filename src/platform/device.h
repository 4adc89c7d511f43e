// The device seam: every open/ioctl/read/write/close of "/dev/vpdspctl%d", "/dev/vpdsp%d" and
// "/dev/gpio" goes through here. Paths are the daemon's own ("/dev/gpio"); they are resolved
// under the framework root. The backend is chosen per open:
//   - an in-process backend installed with dev_set_backend (unit tests);
//   - the simulated board, when the resolved path is an AF_UNIX socket;
//   - plain POSIX otherwise (the board).
// The driver contract holds for every backend: the descriptor returned by dev_open is readable
// exactly when an event record is pending; one dev_read returns one record (at most 128 bytes);
// a request is synchronous and returns the driver's result with errno and the argument bytes
// the driver wrote back; one dev_write of a data device is one 128-byte frame.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

int dev_open(const char *path, int flags);
int dev_ioctl(int fd, unsigned long code, void *arg);
ssize_t dev_read(int fd, void *buf, std::size_t n);
ssize_t dev_write(int fd, const void *buf, std::size_t n);
int dev_close(int fd);
// Writes the descriptor off until it is closed: requests, reads and writes on it fail with
// EBADF and reach no device, as on a closed descriptor, while the number stays taken. A device
// found hung is written off at once and closed later, when no caller is still using it.
void dev_write_off(int fd);
// The daemon path a descriptor was opened with by dev_open ("/dev/vpdspctl2"), for the
// records that say what failed; null for a descriptor the seam did not open.
const char *dev_path(int fd);

// Who watches the requests (the flight recorder, above the seam; start-up installs it): after
// each request whose code wanted(code) takes, watch gets the line of the descriptor (-1 when
// it is no line's), the request, its argument's size and the driver's result; errno is kept.
using dev_request_wanted = bool (*)(uint32_t code);
using dev_request_watch = void (*)(int line, unsigned long code, const void *arg, std::size_t size,
                                   int result);
void dev_set_request_watch(dev_request_wanted wanted, dev_request_watch watch);

// Size in bytes of the argument of a request: the size field of an _IOW-style code for the
// DSP, 8 for the two "/dev/gpio" requests (plain codes 0 and 1).
std::size_t dev_arg_size(unsigned long code);

// An in-process driver (the fake driver of the unit tests). open returns a real descriptor
// that the framework can watch, or -1 with errno set; the other calls get that descriptor.
class dev_backend {
  public:
    virtual ~dev_backend() = default;
    virtual int open(const char *path, int flags) = 0;
    virtual int ioctl(int fd, unsigned long code, void *arg) = 0;
    virtual ssize_t read(int fd, void *buf, std::size_t n) = 0;
    virtual ssize_t write(int fd, const void *buf, std::size_t n) = 0;
    virtual int close(int fd) = 0;
};

// Installs an in-process backend for every later dev_open (null: back to POSIX/simulated).
// Descriptors keep the backend they were opened with.
void dev_set_backend(dev_backend *backend);
