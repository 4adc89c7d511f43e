// The board server's device transport: openings of the simulated devices, their requests and
// replies, and the event records, which never get lost or overtaken behind a full event socket.
#include "device_transport.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sim_wire.h"

namespace sim {

namespace {

// Records held for a reader whose event socket is full; beyond this they are lost, as when a
// driver's event queue overflows.
constexpr std::size_t MAX_BACKLOG = 1024;

void set_nonblock(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

void send_reply(int fd, uint32_t seq, int result, int error, const uint8_t *data, std::size_t len) {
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

}  // namespace

device_transport::device_transport(board &b, const poll_set &poll, std::string root)
    : b_(b), poll_(poll), root_(std::move(root)) {}

std::string device_transport::path_of(dev_id d) const {
    return root_ + device_path(d);
}

bool device_transport::start(std::string *error) {
    for (int line = 0; line < NUM_LINES; ++line) {
        listeners_.push_back({{dev_kind::control, line}, -1, {}});
        listeners_.push_back({{dev_kind::data, line}, -1, {}});
    }
    listeners_.push_back({{dev_kind::gpio, GPIO_LINE}, -1, {}});
    for (auto &l : listeners_) {
        l.path = path_of(l.dev);
        if (b_.is_missing(l.dev)) continue;
        l.fd = listen_at(poll_, l.path, SOCK_SEQPACKET, error);
        if (l.fd < 0) return false;
    }
    gens_[1] = b_.group_generation(1);
    gens_[2] = b_.group_generation(2);
    return true;
}

void device_transport::stop() {
    for (auto &[fd, c] : conns_) {
        if (c.open) b_.close(c.dev, c.generation);
        ::close(fd);
        if (c.ev >= 0) ::close(c.ev);
    }
    conns_.clear();
    for (int fd : zombies_) ::close(fd);
    zombies_.clear();
    for (auto &l : listeners_) stop_listening(poll_, &l.fd, l.path);
    listeners_.clear();
    conn_count_ = 0;
}

bool device_transport::handle(int fd, uint32_t events) {
    for (const auto &l : listeners_) {
        if (l.fd == fd) {
            accept_on(l);
            return true;
        }
    }
    if (auto it = conns_.find(fd); it != conns_.end()) {
        message(it->second);
        return true;
    }
    if (auto it = zombies_.find(fd); it != zombies_.end()) {
        if (events & (EPOLLHUP | EPOLLERR)) {
            poll_.unwatch(fd);
            ::close(fd);
            zombies_.erase(it);
        }
        return true;
    }
    for (auto &[req, c] : conns_) {
        if (c.ev == fd) {
            if (events & (EPOLLHUP | EPOLLERR)) {
                // The client closed its event end; its request socket follows.
                c.backlog.clear();
                poll_.unwatch(fd);
            } else if (events & EPOLLOUT) {
                flush(c);
            }
            return true;
        }
    }
    return false;
}

void device_transport::accept_on(const listener &l) {
    for (;;) {
        int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        conns_[c] = connection{l.dev, c, -1, 0, false, {}};
        poll_.watch(c, EPOLLIN);
    }
}

void device_transport::drop(connection &c, bool tell_board) {
    if (c.open) {
        if (tell_board) b_.close(c.dev, c.generation);
        --conn_count_;
    }
    int key = c.req;
    poll_.unwatch(c.req);
    ::close(c.req);
    if (c.ev >= 0) {
        poll_.unwatch(c.ev);
        ::close(c.ev);
    }
    conns_.erase(key);
}

void device_transport::message(connection &c) {
    alignas(8) uint8_t in[sizeof(simwire::request) + simwire::MAX_DATA];
    int passed;
    ssize_t r = simwire::recv_with_fd(c.req, in, sizeof in, &passed, MSG_CMSG_CLOEXEC);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    simwire::request h{};
    bool whole = r > 0 && std::size_t(r) >= sizeof h;
    if (whole) std::memcpy(&h, in, sizeof h);
    // The client closed the device (r == 0), or the message is not one of ours.
    if (!whole || h.magic != simwire::MAGIC) {
        if (passed >= 0) ::close(passed);
        drop(c, true);
        return;
    }
    std::size_t len = std::min<std::size_t>(h.len, std::size_t(r) - sizeof h);
    uint8_t *data = in + sizeof h;
    if (h.op == simwire::OP_HELLO) {
        if (c.open || passed < 0) {
            if (passed >= 0) ::close(passed);
            send_reply(c.req, h.seq, -1, EINVAL, nullptr, 0);
            return;
        }
        uint64_t gen = 0;
        int err = b_.open(c.dev, &gen);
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
        ++conn_count_;
        poll_.watch(c.ev, 0);  // hang-up only
        deliver();             // records waiting for a fresh opening (read failures on demand)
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
        res = b_.request(c.dev, static_cast<unsigned long>(h.code), h.null_arg ? nullptr : data,
                         len, c.generation);
        deliver();  // what the request caused is readable before its reply
        send_reply(c.req, h.seq, res.result, res.error, h.null_arg ? nullptr : data,
                   h.null_arg ? 0 : len);
    } else if (h.op == simwire::OP_WRITE) {
        res = b_.write(c.dev, data, len, c.generation);
        deliver();
        send_reply(c.req, h.seq, res.result, res.error, nullptr, 0);
    } else {
        send_reply(c.req, h.seq, -1, EINVAL, nullptr, 0);
    }
}

// Opened before the group's last reload the server has seen. An opening made after a reload
// the server has not caught up with yet is newer, not stale.
bool device_transport::stale(const connection &c) const {
    return c.dev.kind != dev_kind::gpio && c.generation < gens_[group_of(c.dev.line)];
}

// Drops a connection of a reloaded group but keeps its event end open and silent (still
// watched for hang-up) until the client closes it, so the old descriptor never turns
// readable.
void device_transport::retire(connection &c) {
    if (c.ev >= 0) {
        zombies_.insert(c.ev);
        if (!c.backlog.empty()) poll_.rewatch(c.ev, 0);
        c.ev = -1;
    }
    drop(c, false);
}

// One event message for the client. A full event socket keeps the message, and every later
// one, until the client has read enough, so none is lost or overtaken.
void device_transport::push(connection &c, const uint8_t *m, std::size_t n) {
    if (c.backlog.empty()) {
        if (::send(c.ev, m, n, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // the reader is gone
        poll_.rewatch(c.ev, EPOLLOUT);
    }
    if (c.backlog.size() < MAX_BACKLOG) c.backlog.emplace_back(m, m + n);
}

void device_transport::flush(connection &c) {
    while (!c.backlog.empty()) {
        const std::vector<uint8_t> &m = c.backlog.front();
        if (::send(c.ev, m.data(), m.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            c.backlog.clear();
            break;
        }
        c.backlog.pop_front();
    }
    poll_.rewatch(c.ev, 0);  // hang-up only again
}

// Sends each line's queued records to its open control connections.
void device_transport::deliver() {
    if (!b_.events_pending()) return;
    for (int line = 0; line < NUM_LINES; ++line) {
        std::vector<sim_event> evs = b_.take_events(line);
        if (evs.empty()) continue;
        for (auto &[fd, c] : conns_) {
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

void device_transport::catch_up() {
    // A reloaded group: its connections are gone; the client ends stay quiet until the
    // daemon closes them.
    for (int g = 1; g <= 2; ++g) {
        uint64_t now_gen = b_.group_generation(g);
        if (now_gen == gens_[g]) continue;
        gens_[g] = now_gen;
        // Only openings of an older generation: one made since, and one still waiting for its
        // hello, belong to the group as it is now.
        std::vector<int> gone;
        for (auto &[fd, c] : conns_)
            if (c.open && stale(c)) gone.push_back(fd);
        for (int fd : gone) retire(conns_[fd]);
    }
    for (auto &l : listeners_) {
        bool missing = b_.is_missing(l.dev);
        if (missing && l.fd >= 0) stop_listening(poll_, &l.fd, l.path);
        if (!missing && l.fd < 0) l.fd = listen_at(poll_, l.path, SOCK_SEQPACKET, nullptr);
    }
    deliver();
}

}  // namespace sim
