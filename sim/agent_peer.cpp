/*
 * Plays one end of up to eight datagram-socket lines and keeps a single log of what was sent and
 * received. The first attach starts one thread, which polls the attached sockets and a wake pipe,
 * splits each datagram into lines, logs them under mu_, wakes the waiters and then calls the
 * listener. Sending happens on the caller's own thread. Any change to the set of sockets must be
 * followed by a wake, or the thread goes on polling the old set. The destructor stops and joins
 * the thread before it closes the descriptors the thread uses.
 */
#include "agent_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// The path must be shorter than sun_path so that its terminating NUL fits too. A longer one is
// refused rather than cut, since a cut path would name another socket; error may be null.
bool make_addr(const std::string &path, sockaddr_un *addr, std::string *error) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.size() >= sizeof addr->sun_path) {
        if (error)
            *error = "socket path too long (" + std::to_string(path.size()) + " bytes): " + path;
        return false;
    }
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool valid_line(int line) {
    return line >= 0 && line < agent_peer::LINES;
}

}  // namespace

agent_peer::agent_peer(std::string root)
    : root_(std::move(root)), start_(std::chrono::steady_clock::now()) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // A root of "/" becomes empty, so paths start with "/tmp" and not "//tmp".
    if (root_ == "/") root_.clear();
    for (int &s : socks_) s = -1;
}

agent_peer::~agent_peer() {
    {
        // The lock is released again before the join, because run needs mu_ to see stopping_.
        std::lock_guard<std::mutex> lk(mu_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> lk(mu_);
    for (int line = 0; line < LINES; ++line) {
        if (socks_[line] >= 0) {
            ::close(socks_[line]);
            socks_[line] = -1;
            ::unlink(cli_path(line).c_str());
        }
    }
    // Usually empty by now, as run closes these before it looks at stopping_; some remain if the
    // thread ended earlier on a poll error.
    for (int fd : closing_) ::close(fd);
    closing_.clear();
    if (unbound_ >= 0) ::close(unbound_);
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
}

std::string agent_peer::cli_path(int line) const {
    return root_ + "/tmp/.ippui_cli" + std::to_string(line);
}
std::string agent_peer::daemon_path(int line) const {
    return root_ + "/tmp/.ippui" + std::to_string(line);
}

int64_t agent_peer::now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
}

// The pipe does not block. If it is full the write fails, but the unread bytes already make poll
// return, so no wake-up is lost.
void agent_peer::wake() {
    if (wake_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_[1], &c, 1);
    }
}

bool agent_peer::attach(int line, std::string *error) {
    if (!valid_line(line)) {
        if (error) *error = "no line " + std::to_string(line) + " (lines are 0-7)";
        return false;
    }
    std::string path = cli_path(line);
    sockaddr_un addr;
    if (!make_addr(path, &addr, error)) return false;

    std::lock_guard<std::mutex> lk(mu_);
    // Attaching a line twice succeeds and keeps the first socket.
    if (socks_[line] >= 0) return true;
    // Made once and kept across detaches. It must exist before the thread starts, as run puts
    // wake_[0] first in its poll set.
    if (wake_[0] < 0 && ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) *error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        if (error) *error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ::unlink(path.c_str());
    // bind fails when the path exists, even with no open socket behind it, hence the unlink before
    // it.
    if (::bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (error) *error = "bind " + path + ": " + std::strerror(errno);
        ::close(s);
        return false;
    }
    ::chmod(path.c_str(), 0660);
    socks_[line] = s;
    // The thread starts while mu_ is held, so its first pass waits for this attach to finish and
    // then finds the socket. Later attaches reuse the thread, and the wake makes it rebuild its
    // poll set.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake();
    return true;
}

// Stops at the first failure and leaves the lines before it attached. A count above LINES is cut
// to LINES.
bool agent_peer::attach_all(int lines, std::string *error) {
    for (int line = 0; line < lines && line < LINES; ++line)
        if (!attach(line, error)) return false;
    return true;
}

void agent_peer::detach(int line) {
    if (!valid_line(line)) return;
    std::lock_guard<std::mutex> lk(mu_);
    if (socks_[line] < 0) return;
    // The receive thread may be polling the descriptor: it closes it itself once the poll is
    // over, so the number cannot be reused under it. The path goes at once, so the daemon's
    // next send already finds no agent.
    ::unlink(cli_path(line).c_str());
    if (thread_.joinable())
        closing_.push_back(socks_[line]);
    else
        ::close(socks_[line]);
    // The line is free at once: a new attach can bind a fresh socket while the old descriptor
    // still waits in closing_.
    socks_[line] = -1;
    wake();
}

void agent_peer::detach_all() {
    for (int line = 0; line < LINES; ++line) detach(line);
}

bool agent_peer::attached(int line) const {
    if (!valid_line(line)) return false;
    std::lock_guard<std::mutex> lk(mu_);
    return socks_[line] >= 0;
}

// A secret "DTMF 5" has six characters and is shown as "DTMF *"; a bare "DTMF " has five and stays
// as it is.
std::string shown_text(const agent_line &l) {
    if (!l.secret) return l.text;
    return l.text.compare(0, 4, "DTMF") == 0 && l.text.size() > 5 ? "DTMF *" : l.text;
}

int agent_peer::send(int line, std::string_view word, bool secret) {
    if (!valid_line(line)) return EINVAL;
    sockaddr_un addr;
    if (!make_addr(daemon_path(line), &addr, nullptr)) return ENAMETOOLONG;
    std::string dgram(word);
    dgram.push_back('\n');

    // Held over both the send and the logging, so the log keeps the order of sending and detach
    // cannot close the socket in between. MSG_DONTWAIT keeps a full receiver from blocking
    // everyone who needs the lock; the caller gets the errno instead.
    std::lock_guard<std::mutex> lk(mu_);
    int s = socks_[line];
    if (s < 0) {
        // Created on first need and then shared by all lines that are not attached.
        if (unbound_ < 0) unbound_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        s = unbound_;
        if (s < 0) return errno;
    }
    ssize_t n = ::sendto(s, dgram.data(), dgram.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    if (n < 0) return errno;
    agent_line rec;
    rec.time_ms = now_ms();
    rec.line = line;
    rec.from_daemon = false;
    rec.text = std::string(word);
    rec.secret = secret;
    // Not entered in received_, so waits and counts pass over sent words. A failed send has
    // returned above and leaves no record.
    log_.push_back(std::move(rec));
    return 0;
}

void agent_peer::run() {
    std::vector<pollfd> fds;
    std::vector<int> lines;
    char buf[2048];
    for (;;) {
        fds.clear();
        lines.clear();
        {
            std::lock_guard<std::mutex> lk(mu_);
            // No poll is running here and fds is about to be rebuilt, so nothing still refers to
            // these descriptors.
            for (int fd : closing_) ::close(fd);
            closing_.clear();
            if (stopping_) return;
            fds.push_back({wake_[0], POLLIN, 0});
            // lines runs parallel to fds; -1 fills the place of the wake pipe.
            lines.push_back(-1);
            for (int line = 0; line < LINES; ++line) {
                if (socks_[line] < 0) continue;
                fds.push_back({socks_[line], POLLIN, 0});
                lines.push_back(line);
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents) {
            // Empties the pipe, so several wakes cost one pass and the next poll does not return
            // for old bytes.
            while (::read(wake_[0], buf, sizeof buf) > 0) {
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            for (;;) {
                ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0) break;
                std::vector<agent_line> got;
                int64_t t = now_ms();
                std::size_t begin = 0;
                // k runs one past the data so that the end of the datagram closes a line as well.
                // "A\nB" gives "A" with newline true and "B" with newline false; "A\n" gives only
                // "A"; an empty datagram gives one empty line without a newline.
                for (std::size_t k = 0; k <= static_cast<std::size_t>(n); ++k) {
                    bool end = k == static_cast<std::size_t>(n);
                    if (!end && buf[k] != '\n') continue;
                    // A datagram's text after its last newline is a line of its own (without
                    // a newline); an empty remainder after a newline is nothing.
                    if (end && begin == k && n > 0) break;
                    agent_line rec;
                    rec.time_ms = t;
                    rec.line = lines[i];
                    rec.newline = !end;
                    rec.text.assign(buf + begin, k - begin);
                    got.push_back(std::move(rec));
                    begin = k + 1;
                    if (end) break;
                }
                {
                    // One lock covers the whole datagram, so a sent word cannot land between its
                    // lines in the log.
                    std::lock_guard<std::mutex> lk(mu_);
                    for (auto &rec : got) {
                        // The index is taken before the push, so it is that of the record about to
                        // be added.
                        received_.push_back(log_.size());
                        log_.push_back(rec);
                    }
                }
                // Waiters are woken before the listener runs, so wait_for may return a line the
                // listener has not yet seen.
                cv_.notify_all();
                // Not under mu_: the listener may take its own locks while others wait on us.
                std::lock_guard<std::mutex> lk(listener_mu_);
                if (listener_)
                    for (auto &rec : got) listener_(rec);
            }
        }
    }
}

std::vector<agent_line> agent_peer::history(bool with_sent) const {
    std::lock_guard<std::mutex> lk(mu_);
    if (with_sent) return log_;
    std::vector<agent_line> out;
    out.reserve(received_.size());
    for (std::size_t i : received_) out.push_back(log_[i]);
    return out;
}

std::vector<agent_line> agent_peer::received(int line) const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<agent_line> out;
    for (std::size_t i : received_)
        if (log_[i].line == line) out.push_back(log_[i]);
    return out;
}

std::size_t agent_peer::received_count() const {
    std::lock_guard<std::mutex> lk(mu_);
    return received_.size();
}

// Both go together because received_ holds indexes into log_. The received sequence restarts at 0,
// so a position taken earlier no longer fits as from.
void agent_peer::clear() {
    std::lock_guard<std::mutex> lk(mu_);
    log_.clear();
    received_.clear();
}

long agent_peer::wait_for(int line, std::string_view text, std::chrono::milliseconds timeout,
                          std::size_t from) const {
    std::string want(text);
    return wait_for([line, want](const agent_line &l) { return l.line == line && l.text == want; },
                    timeout, from);
}

// Lines already received at or after from match at once. To miss no quick answer, take
// received_count() before the action that causes it and pass that as from.
long agent_peer::wait_for(const std::function<bool(const agent_line &)> &pred,
                          std::chrono::milliseconds timeout, std::size_t from) const {
    // Fixed once, so wake-ups for other lines do not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lk(mu_);
    std::size_t next = from;
    for (;;) {
        for (; next < received_.size(); ++next)
            if (pred(log_[received_[next]])) return static_cast<long>(next);
        if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
            // A line may have arrived just as the time ran out, so the rest is searched once more
            // before giving up.
            for (; next < received_.size(); ++next)
                if (pred(log_[received_[next]])) return static_cast<long>(next);
            return -1;
        }
    }
}

void agent_peer::set_listener(std::function<void(const agent_line &)> listener) {
    // run holds this mutex around the listener call, so the swap waits for a running call to end.
    // An empty function turns the listener off.
    std::lock_guard<std::mutex> lk(listener_mu_);
    listener_ = std::move(listener);
}

}  // namespace sim
