// The board server: device sockets, the control socket and the real-time drive, on one epoll
// thread. The protocol is in docs/sim-protocol.md; the client is src/platform/device_sim.cpp.
#include "server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/sim_wire.h"

namespace sim {

namespace {

constexpr int MAX_WAIT_MS = 1000;
// Records held for a reader whose event socket is full; beyond this they are lost, as when a
// driver's event queue overflows.
constexpr std::size_t MAX_BACKLOG = 1024;

struct listener {
    dev_id dev;
    bool control = false;  // the text command socket
    int fd = -1;
    std::string path;
};

struct device_conn {
    dev_id dev;
    int req = -1;
    int ev = -1;  // our end of the client's event pair; -1 before the hello
    uint64_t generation = 0;
    bool open = false;                         // hello accepted
    std::deque<std::vector<uint8_t>> backlog;  // event messages waiting for room, oldest first
};

struct command_conn {
    int fd = -1;
    std::string in;
};

struct pending_reload {
    int fd;
    int group;
};

void set_nonblock(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

struct board_server::impl {
    board &b;
    std::string root;
    int ep = -1;
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    std::atomic<int> conn_count{0};
    std::atomic<int> reload_ms{100};
    std::vector<listener> listeners;
    std::map<int, device_conn> conns;  // by request socket
    std::map<int, int> zombies;        // event ends of dropped connections, by fd
    std::map<int, command_conn> commands;
    std::vector<pending_reload> reloads;
    std::mutex handler_mu;
    std::function<std::string(const std::string &)> handler;
    uint64_t gens[3] = {};
    bool woken = false;  // the board announced something, or its next happening fell due

    impl(board &bd, std::string r) : b(bd), root(std::move(r)) {}

    std::string path_of(dev_id d) const { return root + device_path(d); }
    std::string control_path() const { return root + "/tmp/.linesim"; }

    void watch(int fd, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
    }
    void unwatch(int fd) { ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr); }
    void rewatch(int fd, uint32_t events) {
        epoll_event e{};
        e.events = events;
        e.data.fd = fd;
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &e);
    }

    bool bind_listener(listener &l, std::string *error) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (l.path.size() >= sizeof addr.sun_path) {
            if (error) *error = l.path + ": path too long for a socket";
            return false;
        }
        std::strcpy(addr.sun_path, l.path.c_str());
        int type = l.control ? SOCK_STREAM : SOCK_SEQPACKET;
        int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            if (error) *error = l.path + ": " + std::strerror(errno);
            return false;
        }
        ::unlink(l.path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
            ::listen(fd, 16) < 0) {
            if (error) *error = l.path + ": " + std::strerror(errno);
            ::close(fd);
            return false;
        }
        l.fd = fd;
        watch(fd, EPOLLIN);
        return true;
    }

    void unbind_listener(listener &l) {
        if (l.fd < 0) return;
        unwatch(l.fd);
        ::close(l.fd);
        ::unlink(l.path.c_str());
        l.fd = -1;
    }

    bool start(std::string *error) {
        std::error_code ec;
        std::filesystem::create_directories(root + "/dev", ec);
        std::filesystem::create_directories(root + "/tmp", ec);
        ep = ::epoll_create1(EPOLL_CLOEXEC);
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (ep < 0 || wake_fd < 0) {
            if (error) *error = std::string("epoll: ") + std::strerror(errno);
            return false;
        }
        watch(wake_fd, EPOLLIN);
        for (int line = 0; line < NUM_LINES; ++line) {
            listeners.push_back({{dev_kind::control, line}, false, -1, {}});
            listeners.push_back({{dev_kind::data, line}, false, -1, {}});
        }
        listeners.push_back({{dev_kind::gpio, GPIO_LINE}, false, -1, {}});
        listeners.push_back({{}, true, -1, control_path()});
        for (auto &l : listeners) {
            if (!l.control) l.path = path_of(l.dev);
            if (!l.control && b.is_missing(l.dev)) continue;
            if (!bind_listener(l, error)) return false;
        }
        gens[1] = b.group_generation(1);
        gens[2] = b.group_generation(2);
        int64_t base = b.now();
        auto t0 = std::chrono::steady_clock::now();
        b.set_clock([base, t0] {
            return base + std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
        });
        int wfd = wake_fd;
        b.set_notify([wfd] {
            uint64_t one = 1;
            ssize_t r = ::write(wfd, &one, sizeof one);
            (void)r;
        });
        running = true;
        thread = std::thread([this] { run(); });
        return true;
    }

    void stop() {
        if (!thread.joinable()) return;
        stopping = true;
        uint64_t one = 1;
        ssize_t r = ::write(wake_fd, &one, sizeof one);
        (void)r;
        thread.join();
        b.set_notify(nullptr);
        b.set_clock(nullptr);
        for (auto &[fd, c] : conns) {
            if (c.open) b.close(c.dev, c.generation);
            ::close(fd);
            if (c.ev >= 0) ::close(c.ev);
        }
        conns.clear();
        for (auto &[fd, z] : zombies) ::close(fd);
        zombies.clear();
        for (auto &[fd, c] : commands) ::close(fd);
        commands.clear();
        reloads.clear();
        for (auto &l : listeners) unbind_listener(l);
        listeners.clear();
        ::close(ep);
        ::close(wake_fd);
        ep = wake_fd = -1;
        conn_count = 0;
        running = false;
    }

    // ---- the loop

    void run() {
        epoll_event evs[32];
        while (!stopping) {
            int64_t due = b.next_due();
            int64_t now = b.now();
            int timeout = MAX_WAIT_MS;
            if (due != std::numeric_limits<int64_t>::max())
                timeout = int(std::clamp<int64_t>(due - now, 0, MAX_WAIT_MS));
            int n = ::epoll_wait(ep, evs, 32, timeout);
            if (n < 0 && errno != EINTR) break;
            b.advance_to(b.now());  // runs what fell due
            woken = n == 0;
            for (int i = 0; i < n; ++i) handle(evs[i].data.fd, evs[i].events);
            // Requests deliver their own records; the rest is for what the board announced.
            if (woken) housekeeping();
        }
    }

    void handle(int fd, uint32_t events) {
        if (fd == wake_fd) {
            woken = true;
            uint64_t v;
            ssize_t r = ::read(wake_fd, &v, sizeof v);
            (void)r;
            return;
        }
        for (auto &l : listeners) {
            if (l.fd == fd) {
                accept_on(l);
                return;
            }
        }
        if (auto it = conns.find(fd); it != conns.end()) {
            device_message(it->second);
            return;
        }
        if (auto it = zombies.find(fd); it != zombies.end()) {
            if (events & (EPOLLHUP | EPOLLERR)) {
                unwatch(fd);
                ::close(fd);
                zombies.erase(it);
            }
            return;
        }
        for (auto &[efd, c] : conns) {
            if (c.ev == fd) {
                if (events & (EPOLLHUP | EPOLLERR)) {
                    // The client closed its event end; its request socket follows.
                    c.backlog.clear();
                    unwatch(fd);
                } else if (events & EPOLLOUT) {
                    flush(c);
                }
                return;
            }
        }
        if (auto it = commands.find(fd); it != commands.end()) command_input(it->second);
    }

    void accept_on(listener &l) {
        for (;;) {
            int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) return;
            if (l.control) {
                commands[c] = {c, {}};
            } else {
                conns[c] = device_conn{l.dev, c, -1, 0, false, {}};
            }
            watch(c, EPOLLIN);
        }
    }

    void send_reply(int fd, uint32_t seq, int result, int error, const uint8_t *data,
                    std::size_t len) {
        alignas(8) uint8_t out[sizeof(simwire::reply) + simwire::MAX_DATA];
        simwire::reply r{};
        r.result = result;
        r.error = error;
        r.len = uint16_t(len);
        r.seq = seq;
        std::memcpy(out, &r, sizeof r);
        if (len) std::memcpy(out + sizeof r, data, len);
        ::send(fd, out, sizeof r + len, MSG_NOSIGNAL);
    }

    void drop(device_conn &c, bool tell_board) {
        if (c.open) {
            if (tell_board) b.close(c.dev, c.generation);
            --conn_count;
        }
        int key = c.req;
        unwatch(c.req);
        ::close(c.req);
        if (c.ev >= 0) {
            unwatch(c.ev);
            ::close(c.ev);
        }
        conns.erase(key);
    }

    void device_message(device_conn &c) {
        alignas(8) uint8_t in[sizeof(simwire::request) + simwire::MAX_DATA];
        int passed;
        ssize_t r = simwire::recv_with_fd(c.req, in, sizeof in, &passed, MSG_CMSG_CLOEXEC);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (r <= 0) {  // the client closed the device
            if (passed >= 0) ::close(passed);
            drop(c, true);
            return;
        }
        simwire::request h;
        if (std::size_t(r) < sizeof h) {
            if (passed >= 0) ::close(passed);
            drop(c, true);
            return;
        }
        std::memcpy(&h, in, sizeof h);
        std::size_t len = std::min<std::size_t>(h.len, std::size_t(r) - sizeof h);
        uint8_t *data = in + sizeof h;
        if (h.magic != simwire::MAGIC) {
            if (passed >= 0) ::close(passed);
            drop(c, true);
            return;
        }
        if (h.op == simwire::OP_HELLO) {
            if (c.open || passed < 0) {
                if (passed >= 0) ::close(passed);
                send_reply(c.req, h.seq, -1, EINVAL, nullptr, 0);
                return;
            }
            uint64_t gen = 0;
            int err = b.open(c.dev, &gen);
            if (err) {
                ::close(passed);
                send_reply(c.req, h.seq, -1, err, nullptr, 0);
                drop(c, false);
                return;
            }
            set_nonblock(passed);
            c.ev = passed;
            c.generation = gen;
            c.open = true;
            ++conn_count;
            watch(c.ev, 0);  // hang-up only
            deliver();       // records waiting for a fresh opening (read failures on demand)
            send_reply(c.req, h.seq, 0, 0, nullptr, 0);
            return;
        }
        if (passed >= 0) ::close(passed);
        if (!c.open) {
            drop(c, false);
            return;
        }
        if (stale(c)) {
            retire(c);
            return;
        }
        driver_result res;
        if (h.op == simwire::OP_IOCTL) {
            res = b.request(c.dev, static_cast<unsigned long>(h.code), h.null_arg ? nullptr : data,
                            len, c.generation);
            deliver();  // what the request caused is readable before its reply
            send_reply(c.req, h.seq, res.result, res.error, h.null_arg ? nullptr : data,
                       h.null_arg ? 0 : len);
        } else if (h.op == simwire::OP_WRITE) {
            res = b.write(c.dev, data, len, c.generation);
            deliver();
            send_reply(c.req, h.seq, res.result, res.error, nullptr, 0);
        } else {
            send_reply(c.req, h.seq, -1, EINVAL, nullptr, 0);
        }
    }

    // Opened before the group's last reload the server has seen. An opening made after a reload
    // the server has not caught up with yet is newer, not stale.
    bool stale(const device_conn &c) const {
        return c.dev.kind != dev_kind::gpio && c.generation < gens[group_of(c.dev.line)];
    }

    // Drops a connection of a reloaded group but keeps its event end open and silent (still
    // watched for hang-up) until the client closes it, so the old descriptor never turns
    // readable.
    void retire(device_conn &c) {
        if (c.ev >= 0) {
            zombies[c.ev] = c.ev;
            if (!c.backlog.empty()) rewatch(c.ev, 0);
            c.ev = -1;
        }
        drop(c, false);
    }

    // One event message for the client. A full event socket keeps the message, and every later
    // one, until the client has read enough, so none is lost or overtaken.
    void push(device_conn &c, const uint8_t *m, std::size_t n) {
        if (c.backlog.empty()) {
            if (::send(c.ev, m, n, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the reader is gone
            rewatch(c.ev, EPOLLOUT);
        }
        if (c.backlog.size() < MAX_BACKLOG) c.backlog.emplace_back(m, m + n);
    }

    void flush(device_conn &c) {
        while (!c.backlog.empty()) {
            const std::vector<uint8_t> &m = c.backlog.front();
            if (::send(c.ev, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) return;
                c.backlog.clear();
                break;
            }
            c.backlog.pop_front();
        }
        rewatch(c.ev, 0);  // hang-up only again
    }

    // Sends each line's queued records to its open control connections.
    void deliver() {
        if (!b.events_pending()) return;
        for (int line = 0; line < NUM_LINES; ++line) {
            std::vector<sim_event> evs = b.take_events(line);
            if (evs.empty()) continue;
            for (auto &[fd, c] : conns) {
                if (!c.open || c.dev.kind != dev_kind::control || c.dev.line != line || stale(c))
                    continue;
                for (const sim_event &e : evs) {
                    uint8_t out[simwire::EV_MAX];
                    std::size_t n;
                    if (e.failed) {
                        out[0] = simwire::EV_FAIL;
                        std::memcpy(out + 1, &e.error, sizeof e.error);
                        n = 1 + sizeof e.error;
                    } else {
                        out[0] = simwire::EV_RECORD;
                        std::memcpy(out + 1, e.bytes, e.len);
                        n = 1 + std::size_t(e.len);
                    }
                    push(c, out, n);
                }
            }
        }
    }

    void housekeeping() {
        // A reloaded group: its connections are gone; the client ends stay quiet until the
        // daemon closes them.
        for (int g = 1; g <= 2; ++g) {
            uint64_t now_gen = b.group_generation(g);
            if (now_gen == gens[g]) continue;
            gens[g] = now_gen;
            // Only openings of an older generation: one made since, and one still waiting for its
            // hello, belong to the group as it is now.
            std::vector<int> gone;
            for (auto &[fd, c] : conns)
                if (c.open && stale(c)) gone.push_back(fd);
            for (int fd : gone) retire(conns[fd]);
        }
        for (auto &l : listeners) {
            if (l.control) continue;
            bool missing = b.is_missing(l.dev);
            if (missing && l.fd >= 0) unbind_listener(l);
            if (!missing && l.fd < 0) bind_listener(l, nullptr);
        }
        deliver();
        for (auto it = reloads.begin(); it != reloads.end();) {
            if (b.group_up(it->group)) {
                reply_line(it->fd, "ok");
                it = reloads.erase(it);
            } else {
                ++it;
            }
        }
    }

    // ---- text commands

    void reply_line(int fd, const std::string &text) {
        std::string out = text + "\n";
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }

    void command_input(command_conn &c) {
        char buf[512];
        ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (r <= 0) {
            if (!c.in.empty()) command(c.fd, c.in);
            close_command(c.fd);
            return;
        }
        c.in.append(buf, std::size_t(r));
        if (c.in.size() > 4096) {
            close_command(c.fd);
            return;
        }
        std::size_t nl;
        while ((nl = c.in.find('\n')) != std::string::npos) {
            std::string line = c.in.substr(0, nl);
            c.in.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            command(c.fd, line);
        }
    }

    void close_command(int fd) {
        for (auto it = reloads.begin(); it != reloads.end();)
            it = it->fd == fd ? reloads.erase(it) : it + 1;
        unwatch(fd);
        ::close(fd);
        commands.erase(fd);
    }

    void command(int fd, const std::string &line) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word.empty()) return;
        // Every answer comes after the server has caught up with the board (sockets of missing
        // devices removed, reloaded connections dropped), so "ping" is a barrier.
        housekeeping();
        if (word == "reload") {
            int group = 0, ms = reload_ms;
            in >> group;
            if (group != 1 && group != 2) {
                reply_line(fd, "error: reload needs group 1 or 2");
                return;
            }
            if (!(in >> ms)) ms = reload_ms;
            b.reload(group, ms);
            // Drop the group's connections before answering, so no request reaches the new DSP
            // through an old opening.
            housekeeping();
            // Answered once the group is back, so the caller can announce it started.
            if (b.group_up(group))
                reply_line(fd, "ok");
            else
                reloads.push_back({fd, group});
            return;
        }
        if (word == "ping") {
            reply_line(fd, "ok");
            return;
        }
        std::function<std::string(const std::string &)> h;
        {
            std::lock_guard<std::mutex> lk(handler_mu);
            h = handler;
        }
        if (h) {
            reply_line(fd, h(line));
            return;
        }
        if (word == "help") {
            reply_line(fd, "commands: reload 1|2 [ms], ping");
            return;
        }
        reply_line(fd, "error: unknown command " + word);
    }
};

board_server::board_server(board &b, std::string root)
    : board_(b), root_(std::move(root)), p_(std::make_unique<impl>(b, root_)) {}

board_server::~board_server() {
    stop();
}

bool board_server::start(std::string *error) {
    if (p_->running) return true;
    if (!p_->start(error)) {
        p_->stopping = true;
        p_->stop();
        for (auto &l : p_->listeners) p_->unbind_listener(l);
        p_->listeners.clear();
        if (p_->ep >= 0) ::close(p_->ep);
        if (p_->wake_fd >= 0) ::close(p_->wake_fd);
        p_->ep = p_->wake_fd = -1;
        p_->stopping = false;
        return false;
    }
    return true;
}

void board_server::stop() {
    p_->stop();
    p_->stopping = false;
}

bool board_server::running() const {
    return p_->running;
}

std::string board_server::socket_path(dev_id d) const {
    return p_->path_of(d);
}
std::string board_server::control_path() const {
    return p_->control_path();
}
void board_server::set_reload_time(int ms) {
    p_->reload_ms = ms;
}

void board_server::set_command_handler(std::function<std::string(const std::string &)> handler) {
    std::lock_guard<std::mutex> lk(p_->handler_mu);
    p_->handler = std::move(handler);
}

int board_server::connections() const {
    return p_->conn_count;
}

}  // namespace sim
