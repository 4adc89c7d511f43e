// The simulated board as the daemon's in-process device backend: requests go straight to the
// board, and the board's event records are handed to each open control device through a
// socket pair, so the framework sees the descriptor readable exactly when a record waits.
// Nothing runs in the background: pump() after every step of the clock delivers the records.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "board.h"
#include "platform/device.h"

namespace simtest {

class board_backend : public dev_backend {
  public:
    explicit board_backend(sim::board &b) : b_(b) { dev_set_backend(this); }
    ~board_backend() override {
        dev_set_backend(nullptr);
        for (auto &[fd, o] : open_) {
            ::close(o.peer);
            ::close(fd);
        }
    }

    int open(const char *path, int) override {
        sim::dev_id d;
        if (!sim::parse_device(path, &d)) {
            errno = ENOENT;
            return -1;
        }
        uint64_t gen = 0;
        if (int e = b_.open(d, &gen)) {
            errno = e;
            return -1;
        }
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        open_[sv[0]] = {d, gen, sv[1]};
        return sv[0];
    }
    int ioctl(int fd, unsigned long code, void *arg) override {
        auto it = open_.find(fd);
        if (it == open_.end()) {
            errno = EBADF;
            return -1;
        }
        sim::driver_result r = b_.request(it->second.dev, code, static_cast<uint8_t *>(arg),
                                          arg ? dev_arg_size(code) : 0, it->second.gen);
        if (r.result < 0) errno = r.error;
        return r.result;
    }
    ssize_t read(int fd, void *buf, std::size_t n) override {
        uint8_t msg[1 + 128];
        ssize_t got = ::recv(fd, msg, sizeof msg, 0);
        if (got < 1) return -1;
        if (msg[0] != 0) {  // a read failure the board queued
            errno = msg[1];
            return -1;
        }
        std::size_t len = std::min<std::size_t>(std::size_t(got - 1), n);
        std::memcpy(buf, msg + 1, len);
        return ssize_t(len);
    }
    ssize_t write(int fd, const void *buf, std::size_t n) override {
        auto it = open_.find(fd);
        if (it == open_.end()) {
            errno = EBADF;
            return -1;
        }
        sim::driver_result r =
            b_.write(it->second.dev, static_cast<const uint8_t *>(buf), n, it->second.gen);
        if (r.result < 0) errno = r.error;
        return r.result;
    }
    int close(int fd) override {
        auto it = open_.find(fd);
        if (it == open_.end()) return -1;
        b_.close(it->second.dev, it->second.gen);
        ::close(it->second.peer);
        open_.erase(it);
        return ::close(fd);
    }

    // Hands the board's queued records to the open control devices.
    void pump() {
        for (int line = 0; line < sim::NUM_LINES; ++line) {
            auto events = b_.take_events(line);
            if (events.empty()) continue;
            int peer = control_peer(line);
            if (peer < 0) continue;
            for (const sim::sim_event &e : events) {
                uint8_t msg[1 + 128] = {};
                std::size_t len = 2;
                if (e.failed) {
                    msg[0] = 1;
                    msg[1] = uint8_t(e.error);
                } else {
                    std::memcpy(msg + 1, e.bytes, e.len);
                    len = 1 + std::size_t(e.len);
                }
                (void)::send(peer, msg, len, 0);
            }
        }
    }

  private:
    struct opening {
        sim::dev_id dev;
        uint64_t gen;
        int peer;
    };
    int control_peer(int line) const {
        for (auto &[fd, o] : open_)
            if (o.dev.kind == sim::dev_kind::control && o.dev.line == line) return o.peer;
        return -1;
    }
    sim::board &b_;
    std::map<int, opening> open_;
};

}  // namespace simtest
