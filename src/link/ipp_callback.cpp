// The agent link of a line: the bound datagram socket "/tmp/.ippui%d" that receives the agent's
// lines, and unix_write, which sends the daemon's lines from it to "/tmp/.ippui_cli%d".
//
// Both sockets sit in a directory every local user can write to, so neither side is trusted by
// its name alone: the line socket only accepts datagrams from root, the daemon's own user or
// its group (checked on the credentials the kernel attaches; the socket's mode 0660 already
// lets that group send), and a line is only sent to an agent socket owned by root or the
// daemon's user, or whose group is the daemon's.
#include "link/ipp_callback.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/diag_events.h"
#include "link/line_framing.h"
#include "platform/framework.h"

static int ipp_callback_init(ipp_callback *link, const char *path);

namespace {

constexpr int EAGAIN_ATTEMPTS = 6;
// Only the daemon's user and group may send to a line socket.
constexpr mode_t LINE_SOCKET_UMASK = 0117;

// The line socket is bound with the daemon's effective group, so that group is the socket's.
bool trusted(uid_t uid, gid_t gid) {
    return uid == 0 || uid == geteuid() || gid == getegid();
}

ipp_line_handler line_handler = nullptr;
// The link whose words are being handled right now, when they came from the agent's own
// socket path and a trusted sender: an answer sent while they are handled needs no second look
// at that path (the sender was bound there a moment ago). Null at every other time.
const ipp_callback *vouched = nullptr;
ipp_send_failed_handler send_failed_handler = nullptr;

// The last word each way per line, for the status report.
constexpr std::size_t WORD_KEPT = 32;
struct kept_words {
    char sent[WORD_KEPT];
    char received[WORD_KEPT];
};
kept_words last_words[8];

// The sender whose over-long datagram each line last logged: one record per source, not per
// datagram, however many it sends.
pid_t cut_logged[8];

// Keeps the start of a word, printable; a relayed key may be a password digit and is hidden.
void keep_word(char *to, const char *text, std::size_t length) {
    std::size_t n = 0;
    for (; n < length && n + 1 < WORD_KEPT; ++n) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        to[n] = (c < 0x20 || c >= 0x7f) ? '?' : char(c);
    }
    to[n] = '\0';
    if (std::strncmp(to, "DTMF ", 5) == 0 && to[5]) std::strcpy(to + 5, "*");
}

void deliver_to_owner(void *ctx, char *line) {
    auto *link = static_cast<ipp_callback *>(ctx);
    if (link->line >= 0 && link->line < 8)
        keep_word(last_words[link->line].received, line, std::strlen(line));
    if (line_handler) line_handler(link->owner, line);
}

// The agent's socket must be a socket (not a link, not a planted file) owned by root, by us or
// by our group; otherwise the caller's number and dial strings would go to whoever made the file.
bool peer_trusted(const ipp_callback *link) {
    const auto *addr = reinterpret_cast<const sockaddr_un *>(&link->peer_addr);
    if (addr->sun_path[0] == '\0') {
        errno = ENOENT;
        return false;
    }
    struct stat st;
    if (lstat(addr->sun_path, &st) < 0) return false;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return false;
    }
    if (!trusted(st.st_uid, st.st_gid)) {
        errno = EPERM;
        return false;
    }
    return true;
}

// The datagram's sender is bound at the agent's socket path.
bool sent_from(const sockaddr_storage *from, socklen_t from_len, const sockaddr_storage *peer) {
    const auto *sender = reinterpret_cast<const sockaddr_un *>(from);
    const char *path = reinterpret_cast<const sockaddr_un *>(peer)->sun_path;
    constexpr std::size_t PATH_AT = offsetof(sockaddr_un, sun_path);
    if (from_len <= PATH_AT || !path[0] || sender->sun_family != AF_UNIX) return false;
    std::size_t n = std::size_t(from_len) - PATH_AT;
    std::size_t len = std::strlen(path);
    // The name the kernel reports may or may not include the terminating NUL.
    return (n == len || (n == len + 1 && sender->sun_path[len] == '\0')) &&
           std::memcmp(sender->sun_path, path, len) == 0;
}

// What holds the path when it is not a socket ("directory", ...), or null when the path is
// free or holds a socket (one left by an earlier run, removed before the bind).
const char *planted_kind(const char *path) {
    struct stat st;
    if (lstat(path, &st) < 0 || S_ISSOCK(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "directory";
    if (S_ISLNK(st.st_mode)) return "symbolic link";
    if (S_ISREG(st.st_mode)) return "regular file";
    if (S_ISFIFO(st.st_mode)) return "named pipe";
    return "device";
}

// The rebind timer: binds the line socket once whatever held its path has gone.
void rebind(void *arg) {
    auto *link = static_cast<ipp_callback *>(arg);
    stop_timer(link->rebind_timer);
    char path[sizeof(sockaddr_un::sun_path)];
    fw_path(path, sizeof path, link->bind_path);
    if (!planted_kind(path) && ipp_callback_init(link, link->bind_path) >= 0) {
        ATA_LOG(4, "line %d: %s bound", link->line, path);
        return;
    }
    start_timer(link->rebind_timer, 1);
}

// Kernel-attached credentials of the sender; false when none came with the datagram.
bool sender_credentials(msghdr *msg, ucred *out) {
    for (cmsghdr *c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(out, CMSG_DATA(c), sizeof *out);
            return true;
        }
    }
    return false;
}

}  // namespace

ipp_callback *callback_create(void *owner, int line, const char *path) {
    auto *link = static_cast<ipp_callback *>(std::calloc(1, sizeof(ipp_callback)));
    if (!link) {
        ATA_LOG(1, "SYS ERROR: %m (line %d, %s)", line, path);
        return nullptr;
    }
    link->sock = -1;
    link->line = line;
    std::snprintf(link->bind_path, sizeof link->bind_path, "%s", path);
    if (ipp_callback_init(link, path) < 0) {
        if (errno != EEXIST ||
            !(link->rebind_timer = create_timer(REBIND_RETRY_MS, link, rebind))) {
            std::free(link);
            return nullptr;
        }
        start_timer(link->rebind_timer, 1);
    }
    link->owner = owner;
    set_default_path(link, line);
    if (line >= 0 && line < 8) cut_logged[line] = 0;
    return link;
}

static int ipp_callback_init(ipp_callback *link, const char *path) {
    int fd = unix_datagram_sock_create(-1, path);
    if (fd < 0) {
        int reason = errno;
        ATA_LOG(2, "FAILED");
        errno = reason;
        return -1;
    }
    if (register_sock(fd, FW_EV_READ, link, ipp_info_callback) < 0) {
        // An unwatched socket would leave the line deaf to the agent.
        close(fd);
        return -1;
    }
    link->sock = fd;
    return fd;
}

int unix_datagram_sock_create(int fd, const char *path) {
    bool created = fd < 0;
    if (created) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);  // not for the outside programs
        if (fd < 0) {
            ATA_LOG(1, "SYS ERROR: %m (%s)", path);
            return -1;
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    fw_path(addr.sun_path, sizeof addr.sun_path, path);
    int one = 1;
    bool ok = false;
    const char *kind = nullptr;
    if (addr.sun_path[0] == '\0') {
        // Too long under the root: an empty path would bind an abstract name instead.
        errno = ENAMETOOLONG;
    } else if ((kind = planted_kind(addr.sun_path))) {
        // Not ours to remove, and a bind beside it would fail: the caller waits for it to go.
        ATA_LOG(2, "%s is a %s, not a socket: refused and left as it is", addr.sun_path, kind);
        if (created) close(fd);
        errno = EEXIST;
        return -1;
    } else if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) == 0) {
        unlink(addr.sun_path);  // a socket left by an earlier run
        mode_t old = umask(LINE_SOCKET_UMASK);
        ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
        int saved = errno;
        umask(old);
        errno = saved;
    }
    if (ok) return fd;
    ATA_LOG(1, "SYS ERROR: %m (%s)", addr.sun_path[0] ? addr.sun_path : path);
    if (created) close(fd);
    return -1;
}

void set_default_path(ipp_callback *link, int line) {
    std::memset(&link->peer_addr, 0, sizeof link->peer_addr);
    auto *addr = reinterpret_cast<sockaddr_un *>(&link->peer_addr);
    addr->sun_family = AF_UNIX;
    char name[32];
    std::snprintf(name, sizeof name, "/tmp/.ippui_cli%d", line);
    fw_path(addr->sun_path, sizeof addr->sun_path, name);
    link->peer_addr_len = sizeof(sockaddr_un);
}

void ipp_info_callback(void *arg, int events, int fd) {
    if (!(events & FW_EV_READ)) return;
    auto *link = static_cast<ipp_callback *>(arg);

    char buf[RECV_BUF];
    std::memset(buf, 0, sizeof buf);
    sockaddr_storage from;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    ssize_t n = -1;
    for (int attempt = 0; attempt < EAGAIN_ATTEMPTS; ++attempt) {
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Never blocks, even when called without a datagram waiting. MSG_TRUNC: the result
        // is the datagram's real length, also when it did not fit.
        n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (n >= 0 || errno != EAGAIN) break;
    }
    if (n < 0) {
        ATA_LOG(1, "SYS ERROR: %m (line %d, sock %d)", link ? link->line : -1, fd);
        return;
    }
    ucred cred;
    if (!sender_credentials(&msg, &cred)) {
        ATA_LOG(2, "sock %d: datagram without sender credentials dropped (line %d)", fd,
                link ? link->line : -1);
        return;
    }
    if (!trusted(cred.uid, cred.gid)) {
        ATA_LOG(2, "sock %d: datagram from uid %u dropped (gid %u), line %d, pid %d", fd,
                unsigned(cred.uid), unsigned(cred.gid), link ? link->line : -1, int(cred.pid));
        return;
    }
    if (!link || !link->owner) return;
    if ((msg.msg_flags & MSG_TRUNC) || std::size_t(n) > sizeof buf) {
        // The cut last line would be acted on as if whole: a dial string cut short dials a
        // wrong number. No part of such a datagram is used.
        int id = link->line;
        bool known = id >= 0 && id < 8;
        if (!known || cut_logged[id] != cred.pid) {
            if (known) cut_logged[id] = cred.pid;
            ATA_LOG(2,
                    "line %d, sock %d: datagram of %zd bytes from pid %d (uid %u) dropped: "
                    "longer than %zu bytes",
                    id, fd, n, int(cred.pid), unsigned(cred.uid), sizeof buf);
        }
        return;
    }
    bool from_peer = sent_from(&from, msg.msg_namelen, &link->peer_addr);
    const ipp_callback *outer = vouched;
    vouched = from_peer ? link : nullptr;
    split_lines(buf, std::size_t(n), deliver_to_owner, link);
    vouched = outer;
}

int link_write(ipp_callback *link, void *owner, int line, const char *text, int length) {
    if (length < 0 || (length > 0 && !text)) return -1;
    if (line >= 0 && line < 8)
        keep_word(last_words[line].sent, text ? text : "", std::size_t(length));

    int sock = link ? link->sock : -1;
    ssize_t sent = -1;
    if (!link || sock < 0) {
        errno = ENOTCONN;
    } else if (link == vouched || peer_trusted(link)) {
        // The text and its newline go out as one datagram without copying the text.
        char newline = '\n';
        iovec iov[2] = {{const_cast<char *>(text), std::size_t(length)}, {&newline, 1}};
        msghdr msg{};
        msg.msg_name = &link->peer_addr;
        msg.msg_namelen = socklen_t(link->peer_addr_len);
        msg.msg_iov = length > 0 ? iov : iov + 1;
        msg.msg_iovlen = length > 0 ? 2 : 1;
        for (int attempt = 0; attempt < EAGAIN_ATTEMPTS; ++attempt) {
            sent = sendmsg(sock, &msg, MSG_DONTWAIT);
            if (sent >= 0 || errno != EAGAIN) break;
        }
    }
    if (sent >= 0) return int(sent);
    diag_send_failed(line, errno);
    // Which line, and which agent socket was absent, planted or not trusted.
    ATA_LOG(4, "sock %d: %m (line %d, %s)", sock, line,
            link ? reinterpret_cast<const sockaddr_un *>(&link->peer_addr)->sun_path : "no link");
    if (send_failed_handler) send_failed_handler(owner);
    return -1;
}

void ipp_set_handlers(ipp_line_handler on_line, ipp_send_failed_handler on_send_failed) {
    line_handler = on_line;
    send_failed_handler = on_send_failed;
}

const char *ipp_last_sent(int line) {
    return line >= 0 && line < 8 ? last_words[line].sent : "";
}

const char *ipp_last_received(int line) {
    return line >= 0 && line < 8 ? last_words[line].received : "";
}
