// Messages between a simulated device's client (src/platform/device_sim.cpp) and the board
// server (sim/server.cpp). Both ends are on one host and built together: fields are in host
// order. docs/sim-protocol.md describes the exchange.
#pragma once

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace simwire {

constexpr uint32_t MAGIC = 0x53415441;  // "ATAS"
constexpr uint16_t VERSION = 1;

enum op : uint16_t {
    OP_HELLO = 1,  // first message; carries the event socket end (SCM_RIGHTS)
    OP_IOCTL = 2,
    OP_WRITE = 3,
};

constexpr int MAX_DATA = 512;  // argument or frame bytes in one message

struct request {
    uint32_t magic;
    uint16_t op;
    uint16_t len;      // bytes following the header
    uint64_t code;     // OP_IOCTL: request code; OP_HELLO: open flags
    uint8_t null_arg;  // OP_IOCTL: the argument pointer was null
    uint8_t pad[3];
    uint32_t seq;  // echoed in the reply, so a reply that came too late is told apart
};
static_assert(sizeof(request) == 24);

struct reply {
    int32_t result;
    int32_t error;
    uint16_t len;  // argument bytes written back, following the header
    uint16_t pad;
    uint32_t seq;  // the request's
};
static_assert(sizeof(reply) == 16);

// Event socket messages: byte 0 is the kind.
enum ev_kind : uint8_t {
    EV_RECORD = 0,  // bytes 1.. are one event record (at most 128 bytes)
    EV_FAIL = 1,    // a read that fails; bytes 1-4 the errno
};
constexpr int EV_MAX = 1 + 128;

// Sends one message carrying a descriptor (SCM_RIGHTS); retried on EINTR.
inline ssize_t send_with_fd(int sock, const void *buf, std::size_t len, int fd) {
    iovec iov{const_cast<void *>(buf), len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t s;
    do s = ::sendmsg(sock, &m, MSG_NOSIGNAL);
    while (s < 0 && errno == EINTR);
    return s;
}

// Receives one message and the descriptor it may carry (*passed: -1 when none).
inline ssize_t recv_with_fd(int sock, void *buf, std::size_t len, int *passed, int flags = 0) {
    iovec iov{buf, len};
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    ssize_t r = ::recvmsg(sock, &m, flags);
    *passed = -1;
    if (r < 0) return r;
    for (cmsghdr *h = CMSG_FIRSTHDR(&m); h; h = CMSG_NXTHDR(&m, h))
        if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_RIGHTS)
            std::memcpy(passed, CMSG_DATA(h), sizeof *passed);
    return r;
}

}  // namespace simwire
