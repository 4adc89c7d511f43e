// The control socket: accepted connections checked on the kernel's peer credentials, the
// request read, the answer formatted at once into the client's fixed buffer and written as far
// as the socket takes it; a timer writes the rest and drops clients that take too long.
#include "diag/ctl_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "diag/diag_report.h"
#include "platform/framework.h"

// Root, the daemon's effective user and its effective group: the agent sockets' rule.
static bool ctl_peer_allowed(uid_t uid, gid_t gid);

namespace {

constexpr int RETRY_MS = 10;
constexpr std::size_t REQUEST_MAX = 128;

struct client {
    int fd = -1;
    int64_t deadline_ms = 0;
    char request[REQUEST_MAX];
    std::size_t request_len = 0;
    bool answered = false;
    std::size_t sent = 0;
    diag_out out{};
};

int listen_fd = -1;
char bound_path[PATH_MAX];
client clients[CTL_CLIENTS];
// Answers live here rather than on the heap: nothing is allocated on the loop.
char answers[CTL_CLIENTS][CTL_ANSWER_MAX];
fw_timer *retry_timer = nullptr;

void drop(client &c) {
    if (c.fd < 0) return;
    unregister_sock(c.fd, &c, nullptr);
    ::close(c.fd);
    c.fd = -1;
}

bool any_client() {
    for (const client &c : clients)
        if (c.fd >= 0) return true;
    return false;
}

void arm_retry() {
    if (retry_timer && !fw_timer_armed(retry_timer)) start_timer(retry_timer, 1);
}

// Writes what the socket takes now; true when the client is done with (answered or gone).
bool flush(client &c) {
    while (c.sent < c.out.len) {
        ssize_t n =
            ::send(c.fd, c.out.buf + c.sent, c.out.len - c.sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            c.sent += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    return true;
}

void answer(client &c) {
    c.request[c.request_len] = '\0';
    char *nl = std::strchr(c.request, '\n');
    if (nl) *nl = '\0';
    if (nl && nl > c.request && nl[-1] == '\r') nl[-1] = '\0';
    diag_out_init(&c.out, answers[&c - clients], CTL_ANSWER_MAX);
    diag_answer(&c.out, c.request);
    if (c.out.cut) {
        // The buffer is too small for this answer: say so rather than hand over half of it.
        diag_out_init(&c.out, answers[&c - clients], CTL_ANSWER_MAX);
        diag_printf(&c.out, "error: the answer to '%s' is larger than %zu bytes\n", c.request,
                    CTL_ANSWER_MAX);
    }
    c.answered = true;
    c.sent = 0;
    if (flush(c)) {
        drop(c);
        return;
    }
    arm_retry();
}

void on_client(void *arg, int, int fd) {
    auto &c = *static_cast<client *>(arg);
    if (c.fd != fd) return;
    char buf[REQUEST_MAX];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // Gone (or shut its side) before a whole request: nothing to answer.
        if (!c.answered)
            drop(c);
        else if (n < 0)
            drop(c);
        else
            unregister_sock(fd, &c, nullptr);  // the rest of the answer still goes out
        return;
    }
    if (c.answered) return;  // one request per connection; more is ignored
    std::size_t take = std::min(std::size_t(n), REQUEST_MAX - 1 - c.request_len);
    std::memcpy(c.request + c.request_len, buf, take);
    c.request_len += take;
    if (std::memchr(c.request, '\n', c.request_len) || c.request_len >= REQUEST_MAX - 1) answer(c);
}

void refuse(int fd, const char *why) {
    ssize_t ignored = ::send(fd, why, std::strlen(why), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    ::close(fd);
}

void on_listen(void *, int, int fd) {
    int cfd = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (cfd < 0) return;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(cfd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 ||
        !ctl_peer_allowed(cred.uid, cred.gid)) {
        ATA_LOG(2, "%s: connection of uid %u gid %u refused: not root, the daemon's user or group",
                bound_path, unsigned(cred.uid), unsigned(cred.gid));
        refuse(cfd, "error: not allowed\n");
        return;
    }
    // A small send buffer: what a slow client has not taken stays in its answer buffer, which
    // is ours and bounded, rather than piling up in the kernel.
    int sndbuf = int(CTL_SOCKET_BUFFER);
    setsockopt(cfd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    for (client &c : clients) {
        if (c.fd >= 0) continue;
        c.fd = cfd;
        c.request_len = 0;
        c.answered = false;
        c.sent = 0;
        c.deadline_ms = fw_now_ms() + CTL_CLIENT_MS;
        if (register_sock(cfd, FW_EV_READ, &c, on_client) < 0) {
            ::close(cfd);
            c.fd = -1;
            return;
        }
        arm_retry();
        return;
    }
    refuse(cfd, "error: busy, try again\n");
}

void on_retry(void *) {
    stop_timer(retry_timer);
    int64_t now = fw_now_ms();
    for (client &c : clients) {
        if (c.fd < 0) continue;
        if (c.answered && flush(c)) {
            drop(c);
            continue;
        }
        if (now >= c.deadline_ms) {
            ATA_LOG(4, "%s: a client %s in %d ms: dropped", bound_path,
                    c.answered ? "did not take its answer" : "sent no request", CTL_CLIENT_MS);
            drop(c);
        }
    }
    if (any_client()) start_timer(retry_timer, 1);
}

}  // namespace

static bool ctl_peer_allowed(uid_t uid, gid_t gid) {
    return uid == 0 || uid == geteuid() || gid == getegid();
}

int ctl_socket_open(const char *path) {
    ctl_socket_close();
    fw_path(bound_path, sizeof bound_path, path);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!bound_path[0] || std::strlen(bound_path) >= sizeof addr.sun_path) {
        ATA_LOG(2, "control socket %s: path too long", path);
        return -1;
    }
    std::memcpy(addr.sun_path, bound_path, std::strlen(bound_path) + 1);
    struct stat st;
    if (lstat(bound_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            ATA_LOG(2, "control socket %s: something that is not a socket is there; not replaced",
                    bound_path);
            return -1;
        }
        ::unlink(bound_path);  // left by an earlier run
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ATA_LOG(1, "SYS ERROR: %m (control socket %s)", bound_path);
        return -1;
    }
    // Mode 0660: the daemon's user and group may connect; the peer check stands behind it.
    mode_t old = umask(0117);
    int r = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    umask(old);
    if (r < 0 || ::listen(fd, CTL_CLIENTS) < 0) {
        ATA_LOG(1, "SYS ERROR: %m (control socket %s)", bound_path);
        ::close(fd);
        return -1;
    }
    if (!retry_timer) retry_timer = create_timer(RETRY_MS, nullptr, on_retry);
    if (register_sock(fd, FW_EV_READ, nullptr, on_listen) < 0) {
        ::close(fd);
        ::unlink(bound_path);
        return -1;
    }
    listen_fd = fd;
    return 0;
}

void ctl_socket_close() {
    for (client &c : clients) drop(c);
    if (listen_fd >= 0) {
        unregister_sock(listen_fd, nullptr, on_listen);
        ::close(listen_fd);
        ::unlink(bound_path);
        listen_fd = -1;
    }
    if (retry_timer) {
        stop_timer(retry_timer);
        destroy_timer(retry_timer);
        retry_timer = nullptr;
    }
}

int ctl_clients() {
    int n = 0;
    for (const client &c : clients) n += c.fd >= 0;
    return n;
}
