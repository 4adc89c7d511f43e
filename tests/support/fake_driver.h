// An in-process voice DSP and GPIO driver for unit tests: records every request with its
// argument, delivers event records that a test pushes, and fails requests on demand.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/device.h"

struct fake_request {
    std::string device;  // "/dev/vpdspctl2", "/dev/vpdsp0", "/dev/gpio"
    int line;            // line of a DSP device, -1 for "/dev/gpio"
    unsigned long code;
    bool null_arg;
    std::vector<uint8_t> arg;    // argument bytes as sent
    uint32_t word() const;       // first 32 bits, little-endian (0 when shorter)
    uint16_t half(int i) const;  // 16-bit field i
};

class fake_driver : public dev_backend {
  public:
    fake_driver();  // installs itself with dev_set_backend
    ~fake_driver() override;

    int open(const char *path, int flags) override;
    int ioctl(int fd, unsigned long code, void *arg) override;
    ssize_t read(int fd, void *buf, std::size_t n) override;
    ssize_t write(int fd, const void *buf, std::size_t n) override;
    int close(int fd) override;

    // Event records for a line's control device; false when it is not open.
    bool push_event(int line, const std::vector<uint8_t> &record);
    bool push_dtmf_done(int line);

    // Opening fails with error (ENOENT: no such device; ENODEV: its DSP is away).
    void set_missing(const std::string &device, bool missing = true, int error = ENOENT);
    // The next request (matching code, or any when code is 0) fails with this errno.
    void fail_next(int error, unsigned long code = 0);
    // Reads of a line's control device fail (count times, -1 for always).
    void fail_reads(int line, int count);
    // State word returned by VPDSP_GPIO_READ on the DSP of this group (1 or 2).
    void set_dsp_gpio_state(int group, uint16_t word);
    // Level left in byte 4 by "/dev/gpio" request 0.
    void set_pin_level(uint32_t gpio, uint8_t level);

    std::vector<fake_request> requests;                       // every request in order
    std::map<int, std::vector<std::vector<uint8_t>>> frames;  // data-device writes by line
    std::vector<std::pair<uint32_t, uint8_t>> gpio_writes;    // "/dev/gpio" request 1

    std::vector<fake_request> requests_for(int line, unsigned long code) const;
    int control_fd(int line) const;  // daemon-side descriptor of a line's control device, or -1
    bool is_open(const std::string &device) const;

  private:
    struct open_dev {
        std::string device;
        int line;
        int peer;  // our end of the socket pair: event records go in here
    };
    std::map<int, open_dev> open_;
    std::map<std::string, int> missing_;
    std::vector<std::pair<int, unsigned long>> failures_;
    std::map<int, int> read_failures_;
    uint16_t gpio_word_[3] = {0xffff, 0xffff, 0xffff};
    std::map<uint32_t, uint8_t> pin_levels_;
};
