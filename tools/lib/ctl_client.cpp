// The control socket's client side: connect, send the request, read until the daemon closes.
#include "ctl_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "diag/ctl_socket.h"

namespace ctl {

namespace {

// Carries one request per connection over a Unix stream socket and gathers the reply until the
// peer closes, which is the only mark of its end. socket_path builds the address that ask connects
// to. Times come from the monotonic clock, so setting the system time does not move a deadline.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

// Drops trailing slashes so that the joined path has no double one: "/srv/ata/" counts as
// "/srv/ata", and "/" adds nothing in front.
std::string socket_path(const std::string &root) {
    std::string r = root.empty() ? "/" : root;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return (r == "/" ? "" : r) + CTL_SOCKET_PATH;
}

bool ask(const std::string &path, const std::string &request, std::string *answer,
         std::string *error, int timeout_ms) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, as the closing zero copied below needs a byte.
    if (path.size() >= sizeof addr.sun_path) {
        *error = path + ": path too long for a socket";
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        *error = path + ": " + std::strerror(errno) + " (is the daemon running?)";
        ::close(fd);
        return false;
    }
    std::string line = request + "\n";
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the program.
    if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size())) {
        *error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    answer->clear();
    // One deadline covers the whole answer, so data arriving in small pieces does not extend the
    // wait.
    int64_t deadline = now_ms() + timeout_ms;
    char buf[16384];
    for (;;) {
        int64_t left = deadline - now_ms();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, int(left)) == 0) {
            *error = path + ": no answer in " + std::to_string(timeout_ms) + " ms";
            ::close(fd);
            return false;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        answer->append(buf, std::size_t(n));
    }
    ::close(fd);
    return true;
}

}  // namespace ctl
