// The board server's epoll set and listening sockets.
#include "server_poll.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Keeps the epoll set and makes or removes the listening sockets in it. Each descriptor is
// registered with its own number as the event data, which is what the server's loop reads back to
// find out who is ready. A listening socket joins the set once bind and listen have succeeded, and
// leaves it before it is closed.
void change(int set, int op, int sock, uint32_t events) {
    epoll_event e{};
    e.events = events;
    e.data.fd = sock;
    ::epoll_ctl(set, op, sock, &e);
}

}  // namespace

void poll_set::watch(int sock, uint32_t events) const {
    change(fd, EPOLL_CTL_ADD, sock, events);
}

void poll_set::unwatch(int sock) const {
    ::epoll_ctl(fd, EPOLL_CTL_DEL, sock, nullptr);
}

void poll_set::rewatch(int sock, uint32_t events) const {
    change(fd, EPOLL_CTL_MOD, sock, events);
}

int listen_at(const poll_set &poll, const std::string &path, int type, std::string *error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero needs a byte too: with Linux's 108-byte sun_path, 107 characters fit
    // and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) {
        if (error) *error = path + ": path too long for a socket";
        return -1;
    }
    std::strcpy(addr.sun_path, path.c_str());
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return -1;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || ::listen(fd, 16) < 0) {
        // Taken before the close, which may change errno.
        if (error) *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    poll.watch(fd, EPOLLIN);
    return fd;
}

void stop_listening(const poll_set &poll, int *fd, const std::string &path) {
    if (*fd < 0) return;
    poll.unwatch(*fd);
    ::close(*fd);
    ::unlink(path.c_str());
    *fd = -1;
}

}  // namespace sim
