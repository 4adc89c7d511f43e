// A DSP driver for benchmarks that takes every request and allocates nothing: each opened
// device is one end of a socket pair whose other end the benchmark writes records into.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/device.h"
#include "platform/vpdsp.h"

// A driver that takes every request and allocates nothing; reads hand out the staged record.
class quiet_driver : public dev_backend {
  public:
    quiet_driver() { dev_set_backend(this); }
    ~quiet_driver() override { dev_set_backend(nullptr); }
    int open(const char *, int) override {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        peers.push_back(sv[1]);
        return sv[0];
    }
    int ioctl(int, unsigned long code, void *arg) override {
        if (code == VPDSP_GPIO_READ && arg) std::memset(static_cast<uint8_t *>(arg) + 2, 0xff, 2);
        return 0;
    }
    ssize_t read(int fd, void *buf, std::size_t n) override {
        ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
        return got;
    }
    ssize_t write(int, const void *, std::size_t n) override { return ssize_t(n); }
    int close(int fd) override { return ::close(fd); }
    std::vector<int> peers;  // the driver's ends, by order of opening
};
