// The device seam: one place where device descriptors are opened, driven and closed, on
// whichever backend serves the device.
#include "platform/device.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/device_sim.h"
#include "platform/framework.h"
#include "platform/fw_internal.h"
#include "platform/vpdsp.h"

namespace {

// A request to the simulated board is a round trip to its process: the loop's figures count
// that wait apart, as a real driver answers in microseconds.
struct board_wait {
    int64_t start = fw_mono_ns();
    int64_t cpu_start = fw_cpu_ns();  // the round trip's system calls are no work of ours
    ~board_wait() {
        fw_add_device_wait_ns(fw_mono_ns() - start);
        fw_add_device_wait_cpu_ns(fw_cpu_ns() - cpu_start);
    }
};

struct owned_fd {
    int fd;
    dev_backend *backend;
};

struct opened_path {
    int fd;
    char path[64];  // the daemon's device paths are short; a longer one is cut
    int line;       // "/dev/vpdspctl3" and "/dev/vpdsp3": 3; -1 for others
    bool written_off;
};

// The line a DSP device serves, from its daemon path.
int line_of_path(const char *path) {
    int line = -1;
    char rest = 0;
    if (std::sscanf(path, "/dev/vpdspctl%d%c", &line, &rest) == 1 ||
        std::sscanf(path, "/dev/vpdsp%d%c", &line, &rest) == 1)
        return line;
    return -1;
}

struct seam {
    dev_backend *backend = nullptr;
    std::vector<owned_fd> owned;     // descriptors handed out by in-process backends
    std::vector<opened_path> paths;  // every open descriptor, with its daemon path
};

seam &sm() {
    static seam *s = new seam;  // never destroyed, like the framework
    return *s;
}

dev_backend *owner(int fd) {
    for (auto &o : sm().owned)
        if (o.fd == fd) return o.backend;
    return nullptr;
}

// Drops the entry of a descriptor from one of the seam's lists.
template <class entry>
void drop(std::vector<entry> &v, int fd) {
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i].fd == fd) {
            v[i] = v.back();
            v.pop_back();
            return;
        }
    }
}

// A descriptor number that comes back from any open is no longer the one an in-process
// backend closed behind our back.
void forget(int fd) {
    drop(sm().owned, fd);
}

void forget_path(int fd) {
    drop(sm().paths, fd);
}

int opened(int fd, const char *path) {
    if (fd < 0) return fd;
    forget_path(fd);
    opened_path p{fd, {}, line_of_path(path), false};
    std::snprintf(p.path, sizeof p.path, "%s", path);
    sm().paths.push_back(p);
    return fd;
}

}  // namespace

void dev_set_backend(dev_backend *backend) {
    sm().backend = backend;
}

void dev_forget_descriptors() {
    sm().owned.clear();
    sm().paths.clear();
}

std::size_t dev_arg_size(unsigned long code) {
    if (code == GPIO_REQ_READ || code == GPIO_REQ_WRITE) return 8;
    // The caller-ID receiver request announces 4 bytes but the driver takes the five
    // settings and a zero byte.
    if (code == VPDSP_CID_RX) return 6;
    // The DSP pin write announces 4 bytes but carries port, mask, value and a zero field.
    if (code == VPDSP_GPIO_WRITE) return 8;
    return (code >> 16) & 0x3fff;
}

int dev_open(const char *path, int flags) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    auto &s = sm();
    if (s.backend) {
        int fd = s.backend->open(path, flags);
        if (fd >= 0) {
            forget(fd);
            s.owned.push_back({fd, s.backend});
        }
        return opened(fd, path);
    }
    char resolved[PATH_MAX];
    fw_path(resolved, sizeof resolved, path);
    if (!resolved[0]) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    int fd;
    if (::stat(resolved, &st) == 0 && S_ISSOCK(st.st_mode))
        fd = [&] {
            board_wait w;
            return simdev_open(resolved, flags);
        }();
    else
        fd = ::open(resolved, flags | O_CLOEXEC);  // never inherited by the outside programs
    if (fd >= 0) forget(fd);
    return opened(fd, path);
}

namespace {

opened_path *entry_of(int fd) {
    for (auto &p : sm().paths)
        if (p.fd == fd) return &p;
    return nullptr;
}

// A written-off descriptor answers as a closed one would.
bool refused(int fd) {
    const opened_path *p = entry_of(fd);
    if (!p || !p->written_off) return false;
    errno = EBADF;
    return true;
}

// One request, read or write on whichever backend serves fd: the in-process backend that
// opened it, the simulated board (its wait counted apart) or the kernel.
template <class in_process, class board, class kernel>
auto on_backend(int fd, in_process by_backend, board by_board, kernel by_kernel) {
    if (refused(fd)) return decltype(by_kernel())(-1);
    if (dev_backend *b = owner(fd)) return by_backend(b);
    if (simdev_owns(fd)) {
        board_wait w;
        return by_board();
    }
    return by_kernel();
}

int request(int fd, unsigned long code, void *arg) {
    return on_backend(
        fd, [&](dev_backend *b) { return b->ioctl(fd, code, arg); },
        [&] { return simdev_ioctl(fd, code, arg, dev_arg_size(code)); },
        [&] { return ::ioctl(fd, code, arg); });
}

// -1 for a written-off descriptor too: it serves no line any more.
int line_of_fd(int fd) {
    const opened_path *p = entry_of(fd);
    return p && !p->written_off ? p->line : -1;
}

}  // namespace

namespace {

dev_request_wanted request_wanted = nullptr;
dev_request_watch request_watch = nullptr;

}  // namespace

void dev_set_request_watch(dev_request_wanted wanted, dev_request_watch watch) {
    request_wanted = wanted;
    request_watch = watch;
}

int dev_ioctl(int fd, unsigned long code, void *arg) {
    int r = request(fd, code, arg);
    // The line's flight recorder keeps the requests that matter to a call.
    if (request_watch && request_wanted && request_wanted(uint32_t(code))) {
        int saved = errno;
        request_watch(line_of_fd(fd), code, arg, dev_arg_size(code), r);
        errno = saved;
    }
    return r;
}

void dev_write_off(int fd) {
    if (opened_path *p = entry_of(fd)) p->written_off = true;
}

ssize_t dev_read(int fd, void *buf, std::size_t n) {
    return on_backend(
        fd, [&](dev_backend *b) { return b->read(fd, buf, n); },
        [&] { return simdev_read(fd, buf, n); }, [&] { return ::read(fd, buf, n); });
}

ssize_t dev_write(int fd, const void *buf, std::size_t n) {
    return on_backend(
        fd, [&](dev_backend *b) { return b->write(fd, buf, n); },
        [&] { return simdev_write(fd, buf, n); }, [&] { return ::write(fd, buf, n); });
}

int dev_close(int fd) {
    forget_path(fd);
    if (dev_backend *b = owner(fd)) {
        forget(fd);
        return b->close(fd);
    }
    if (simdev_owns(fd)) return simdev_close(fd);
    return ::close(fd);
}

const char *dev_path(int fd) {
    const opened_path *p = entry_of(fd);
    return p ? p->path : nullptr;
}
