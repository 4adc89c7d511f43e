// Client of the simulated board's devices (docs/sim-protocol.md).
//
// Each open device is two sockets: a SOCK_SEQPACKET connection to the board for requests and
// replies, and one end of a socket pair whose other end travels to the board in the first
// message. The board writes one message per event record into that pair, so the descriptor we
// hand back is readable exactly when a record is pending.
#include "platform/device_sim.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/sim_wire.h"

namespace {

struct sim_dev {
    int ev = -1;       // handed to the caller
    int req = -1;      // requests and replies
    uint32_t seq = 0;  // of the last request sent
    std::mutex io;     // one round trip at a time per device
};

constexpr int MAX_OPEN = 128;
sim_dev devs[MAX_OPEN];
std::mutex table_mu;

sim_dev *find(int fd) {
    if (fd < 0) return nullptr;
    for (auto &d : devs)
        if (d.ev == fd) return &d;
    return nullptr;
}

// The device of fd with *io holding its round-trip lock, or null with errno EBADF: fd is not
// an open simulated device, or another thread closed it between the look-up and the lock.
sim_dev *lock_device(int fd, std::unique_lock<std::mutex> *io) {
    sim_dev *d;
    {
        std::lock_guard<std::mutex> lock(table_mu);
        d = find(fd);
    }
    if (d) {
        *io = std::unique_lock<std::mutex>(d->io);
        if (d->ev == fd) return d;
        io->unlock();
    }
    errno = EBADF;
    return nullptr;
}

void close_quietly(int fd) {
    if (fd >= 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
}

// Sends one request and waits for its reply. Returns the reply's result with errno set from it;
// a board that went away reads as ENODEV, one that does not answer in time as ETIMEDOUT. The
// caller holds d.io.
int round_trip(sim_dev &d, uint16_t op, uint64_t code, const void *data, std::size_t len,
               bool null_arg, void *back, std::size_t back_len) {
    alignas(8) uint8_t msg[sizeof(simwire::request) + simwire::MAX_DATA];
    simwire::request h{};
    h.magic = simwire::MAGIC;
    h.op = op;
    h.len = uint16_t(len);
    h.code = code;
    h.null_arg = null_arg ? 1 : 0;
    h.seq = ++d.seq;
    std::memcpy(msg, &h, sizeof h);
    if (len) std::memcpy(msg + sizeof h, data, len);
    ssize_t s;
    do s = ::send(d.req, msg, sizeof h + len, MSG_NOSIGNAL);
    while (s < 0 && errno == EINTR);
    if (s < 0) {
        errno = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : ENODEV;
        return -1;
    }
    alignas(8) uint8_t in[sizeof(simwire::reply) + simwire::MAX_DATA];
    simwire::reply rep;
    ssize_t r;
    for (;;) {
        do r = ::recv(d.req, in, sizeof in, 0);
        while (r < 0 && errno == EINTR);
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < ssize_t(sizeof(simwire::reply))) {
            errno = ENODEV;
            return -1;
        }
        std::memcpy(&rep, in, sizeof rep);
        // The late answer to a request that already timed out: not this request's reply.
        if (rep.seq == h.seq) break;
    }
    std::size_t got = std::size_t(r) - sizeof rep;
    if (got > rep.len) got = rep.len;
    if (back && got) std::memcpy(back, in + sizeof rep, got < back_len ? got : back_len);
    if (rep.result < 0) {
        errno = rep.error;
        return -1;
    }
    return rep.result;
}

}  // namespace

int simdev_open(const char *path, int flags) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(addr.sun_path, path);

    int req = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (req < 0) return -1;
    // The board answers at once; one that does not is hung, as a DSP can be. The send timeout
    // also bounds the connect to a board that stopped accepting.
    timeval tv{5, 0};
    ::setsockopt(req, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(req, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(req, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        // A socket nobody serves is a device node without its driver.
        if (errno == ECONNREFUSED) errno = ENXIO;
        if (errno == EAGAIN) errno = ETIMEDOUT;
        close_quietly(req);
        return -1;
    }

    int pair[2];
    int type = SOCK_SEQPACKET | SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
    if (::socketpair(AF_UNIX, type, 0, pair) < 0) {
        close_quietly(req);
        return -1;
    }

    simwire::request h{};
    h.magic = simwire::MAGIC;
    h.op = simwire::OP_HELLO;
    h.len = 0;
    h.code = uint64_t(unsigned(flags));
    ssize_t s = simwire::send_with_fd(req, &h, sizeof h, pair[1]);
    close_quietly(pair[1]);
    if (s < 0) {
        errno = ENXIO;
        close_quietly(req);
        close_quietly(pair[0]);
        return -1;
    }
    // The hello's reply: 0, or the errno the board refused the open with.
    alignas(8) uint8_t in[sizeof(simwire::reply) + simwire::MAX_DATA];
    ssize_t r;
    do r = ::recv(req, in, sizeof in, 0);
    while (r < 0 && errno == EINTR);
    simwire::reply rep{};
    if (r >= ssize_t(sizeof rep)) std::memcpy(&rep, in, sizeof rep);
    if (r < ssize_t(sizeof rep) || rep.result < 0) {
        int e = r < ssize_t(sizeof rep) ? ENXIO : rep.error;
        close_quietly(req);
        close_quietly(pair[0]);
        errno = e;
        return -1;
    }

    std::lock_guard<std::mutex> lock(table_mu);
    for (auto &d : devs) {
        if (d.ev < 0) {
            // A slot changes hands under both locks, so a request that holds only d.io sees
            // whether its descriptor is still the slot's.
            std::lock_guard<std::mutex> io(d.io);
            d.ev = pair[0];
            d.req = req;
            return pair[0];
        }
    }
    close_quietly(req);
    close_quietly(pair[0]);
    errno = EMFILE;
    return -1;
}

int simdev_ioctl(int fd, unsigned long code, void *arg, std::size_t arg_size) {
    std::unique_lock<std::mutex> io;
    sim_dev *d = lock_device(fd, &io);
    if (!d) return -1;
    // dev_arg_size already knows the requests that carry more than their code says.
    std::size_t len = arg ? std::min(arg_size, std::size_t(simwire::MAX_DATA)) : 0;
    return round_trip(*d, simwire::OP_IOCTL, code, arg, len, arg == nullptr, arg, len);
}

ssize_t simdev_read(int fd, void *buf, std::size_t n) {
    if (!simdev_owns(fd)) {
        errno = EBADF;
        return -1;
    }
    uint8_t in[simwire::EV_MAX];
    ssize_t r;
    do r = ::recv(fd, in, sizeof in, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) {  // the board is gone
        errno = EIO;
        return -1;
    }
    if (in[0] == simwire::EV_FAIL) {
        int e = EIO;
        if (r >= 5) std::memcpy(&e, in + 1, sizeof e);
        errno = e;
        return -1;
    }
    std::size_t len = std::size_t(r) - 1;
    if (len > n) len = n;
    std::memcpy(buf, in + 1, len);
    return ssize_t(len);
}

ssize_t simdev_write(int fd, const void *buf, std::size_t n) {
    std::unique_lock<std::mutex> io;
    sim_dev *d = lock_device(fd, &io);
    if (!d) return -1;
    if (n > std::size_t(simwire::MAX_DATA)) {
        errno = EINVAL;
        return -1;
    }
    return round_trip(*d, simwire::OP_WRITE, 0, buf, n, false, nullptr, 0);
}

int simdev_close(int fd) {
    std::lock_guard<std::mutex> lock(table_mu);
    sim_dev *d = find(fd);
    if (!d) {
        errno = EBADF;
        return -1;
    }
    std::lock_guard<std::mutex> io(d->io);
    ::close(d->req);
    ::close(d->ev);
    d->req = -1;
    d->ev = -1;
    d->seq = 0;
    return 0;
}

bool simdev_owns(int fd) {
    std::lock_guard<std::mutex> lock(table_mu);
    return find(fd) != nullptr;
}
