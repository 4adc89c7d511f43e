/*
 * Plays the device drivers inside the test process. Each open makes a socket pair: the caller gets
 * one end as a real, pollable descriptor, and the peer stays in open_, where push_event sends
 * records for the caller to read. ioctl logs the request, then applies a planned failure, then
 * fills in GPIO reads from values the test has set. write only stores the frame under its line.
 * The object is the device backend from construction to destruction, so it has to outlive the
 * device calls meant for it.
 */
#include "fake_driver.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/vpdsp.h"

uint32_t fake_request::word() const {
    uint32_t w = 0;
    // The lowest byte comes first, so 05 81 00 00 gives 0x8105; bytes missing from a shorter
    // argument count as zero.
    for (std::size_t i = 0; i < 4 && i < arg.size(); ++i) w |= uint32_t(arg[i]) << (8 * i);
    return w;
}

uint16_t fake_request::half(int i) const {
    std::size_t at = std::size_t(i) * 2;
    // Both bytes must be present: half(2) needs an argument of at least 6 bytes and otherwise
    // gives 0.
    if (at + 1 >= arg.size()) return 0;
    return get_le16(arg.data() + at);
}

fake_driver::fake_driver() {
    dev_set_backend(this);
}

fake_driver::~fake_driver() {
    dev_set_backend(nullptr);
    for (auto &[fd, d] : open_) {
        ::close(fd);
        ::close(d.peer);
    }
}

static int line_of(const std::string &device) {
    // The first run of digits is the line, so "/dev/vpdspctl2" gives 2.
    std::size_t i = device.find_first_of("0123456789");
    return i == std::string::npos ? -1 : std::atoi(device.c_str() + i);
}

int fake_driver::open(const char *path, int) {
    std::string device(path);
    if (auto gone = missing_.find(device); gone != missing_.end()) {
        errno = gone->second;
        return -1;
    }
    int sv[2];
    // SOCK_SEQPACKET keeps record boundaries, so one read takes one pushed record, and
    // SOCK_NONBLOCK makes a read with nothing waiting fail with EAGAIN.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) < 0) return -1;
    open_[sv[0]] = open_dev{device, device == "/dev/gpio" ? -1 : line_of(device), sv[1]};
    return sv[0];
}

int fake_driver::ioctl(int fd, unsigned long code, void *arg) {
    auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    fake_request r{it->second.device, it->second.line, code, arg == nullptr, {}};
    std::size_t size = dev_arg_size(code);
    // The size comes from the request code alone, so arg must point to at least that many bytes.
    // The copy is taken before any answer is written, so the log shows what the caller sent.
    if (arg) r.arg.assign(static_cast<uint8_t *>(arg), static_cast<uint8_t *>(arg) + size);
    requests.push_back(r);
    // The oldest matching failure is used once. After fail_next(EIO, A) and fail_next(EBUSY), a
    // request B passes over the first and fails with EBUSY.
    for (auto f = failures_.begin(); f != failures_.end(); ++f) {
        if (f->second == 0 || f->second == code) {
            errno = f->first;
            failures_.erase(f);
            return -1;
        }
    }
    auto *bytes = static_cast<uint8_t *>(arg);
    if (it->second.device == "/dev/gpio") {
        if (code == GPIO_REQ_READ && bytes) {
            uint32_t n = r.word();
            auto lv = pin_levels_.find(n);
            // A pin whose level was not set reads as 1.
            bytes[4] = lv == pin_levels_.end() ? 1 : lv->second;
        } else if (code == GPIO_REQ_WRITE && bytes) {
            gpio_writes.emplace_back(r.word(), bytes[4]);
        }
        return 0;
    }
    if (code == VPDSP_GPIO_READ && bytes) {
        int group = it->second.line >= 4 ? 2 : 1;
        put_le16(bytes + 2, gpio_word_[group]);
    }
    return 0;
}

ssize_t fake_driver::read(int fd, void *buf, std::size_t n) {
    auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    auto rf = read_failures_.find(it->second.line);
    if (rf != read_failures_.end() && rf->second != 0) {
        // Only positive counts run down: 2 fails two reads, while -1 stays nonzero and fails them
        // until fail_reads changes it.
        if (rf->second > 0) --rf->second;
        char drop[128];
        // The failed read consumes the pending record; what it read is dropped.
        [[maybe_unused]] ssize_t dropped = ::read(fd, drop, sizeof drop);
        // errno is set after the draining read, which could overwrite it.
        errno = EIO;
        return -1;
    }
    return ::read(fd, buf, n);
}

ssize_t fake_driver::write(int fd, const void *buf, std::size_t n) {
    auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    auto *b = static_cast<const uint8_t *>(buf);
    frames[it->second.line].emplace_back(b, b + n);
    return ssize_t(n);
}

int fake_driver::close(int fd) {
    auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    ::close(it->second.peer);
    open_.erase(it);
    return ::close(fd);
}

bool fake_driver::push_event(int line, const std::vector<uint8_t> &record) {
    char name[32];
    std::snprintf(name, sizeof name, "/dev/vpdspctl%d", line);
    for (auto &[fd, d] : open_) {
        if (d.device == name) return ::send(d.peer, record.data(), record.size(), 0) >= 0;
    }
    return false;
}

bool fake_driver::push_dtmf_done(int line) {
    return push_event(line, {DSP_EV_DTMF_DONE});
}

void fake_driver::set_missing(const std::string &device, bool missing, int error) {
    if (missing)
        missing_[device] = error;
    else
        missing_.erase(device);
}

void fake_driver::fail_next(int error, unsigned long code) {
    failures_.emplace_back(error, code);
}
void fake_driver::fail_reads(int line, int count) {
    read_failures_[line] = count;
}
void fake_driver::set_dsp_gpio_state(int group, uint16_t word) {
    gpio_word_[group == 2 ? 2 : 1] = word;
}
void fake_driver::set_pin_level(uint32_t gpio, uint8_t level) {
    pin_levels_[gpio] = level;
}

std::vector<fake_request> fake_driver::requests_for(int line, unsigned long code) const {
    std::vector<fake_request> out;
    for (auto &r : requests)
        if (r.line == line && r.code == code) out.push_back(r);
    return out;
}

int fake_driver::control_fd(int line) const {
    char name[32];
    std::snprintf(name, sizeof name, "/dev/vpdspctl%d", line);
    for (auto &[fd, d] : open_)
        if (d.device == name) return fd;
    return -1;
}

bool fake_driver::is_open(const std::string &device) const {
    for (auto &[fd, d] : open_)
        if (d.device == device) return true;
    return false;
}
