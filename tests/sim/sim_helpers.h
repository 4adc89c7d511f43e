// Helpers for the board's own tests: driving the board the way the daemon does, in-process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "board.h"
#include "platform/byte_order.h"
#include "platform/vpdsp.h"

namespace simtest {

inline std::vector<uint8_t> le32(uint32_t v) {
    std::vector<uint8_t> out(4);
    put_le32(out.data(), v);
    return out;
}

inline std::vector<uint8_t> halves(std::initializer_list<uint16_t> fields) {
    std::vector<uint8_t> out;
    for (uint16_t f : fields) {
        out.resize(out.size() + 2);
        put_le16(out.data() + out.size() - 2, f);
    }
    return out;
}

inline uint16_t rd16(const uint8_t *p) {
    return get_le16(p);
}

// The hook relay as the daemon drives it: configure the pin, then write it.
inline void set_hook(sim::board &b, int line, int level) {
    uint16_t pin = b.get_wiring(line).hook_pin;
    int port = pin >> 4, bit = pin & 15;
    sim::dev_id ctl{sim::dev_kind::control, line};
    std::vector<uint8_t> cfg = le32(uint32_t(1 + bit * 16 + port * 256));
    ASSERT_EQ(b.request(ctl, VPDSP_GPIO_CONFIG, cfg.data(), cfg.size()).result, 0);
    std::vector<uint8_t> wr =
        halves({uint16_t(port), uint16_t(1 << bit), uint16_t(level << bit), 0});
    ASSERT_EQ(b.request(ctl, VPDSP_GPIO_WRITE, wr.data(), wr.size()).result, 0);
}

struct timed_event {
    int64_t t;
    sim::sim_event e;
};

// A board with line control devices opened, stepped in small time steps.
class BoardTest : public ::testing::Test {
  protected:
    sim::board b;

    static sim::dev_id ctl(int line) { return {sim::dev_kind::control, line}; }
    static sim::dev_id data(int line) { return {sim::dev_kind::data, line}; }
    static sim::dev_id gpio() { return {sim::dev_kind::gpio, sim::GPIO_LINE}; }

    void open_ctl(int line) { ASSERT_EQ(b.open(ctl(line)), 0); }

    sim::driver_result req(sim::dev_id d, unsigned long code, std::vector<uint8_t> arg) {
        last_arg = std::move(arg);
        return b.request(d, code, last_arg.data(), last_arg.size());
    }
    sim::driver_result req32(int line, unsigned long code, uint32_t v) {
        return req(ctl(line), code, le32(v));
    }

    void hook(int line, int level) { set_hook(b, line, level); }

    uint16_t read_gpio_word(int line) {
        auto r = req(ctl(line), VPDSP_GPIO_READ, halves({0xA0, 0}));
        EXPECT_EQ(r.result, 0);
        return rd16(last_arg.data() + 2);
    }

    // Advances in steps, collecting the line's records with the time they were taken.
    std::vector<timed_event> run(int line, int64_t ms, int step = 10) {
        std::vector<timed_event> out;
        for (int64_t t = 0; t < ms; t += step) {
            b.advance(step);
            for (auto &e : b.take_events(line)) out.push_back({b.now(), e});
        }
        return out;
    }

    static std::vector<timed_event> of_type(const std::vector<timed_event> &v, uint8_t type) {
        std::vector<timed_event> out;
        for (auto &e : v)
            if (!e.e.failed && e.e.bytes[0] == type) out.push_back(e);
        return out;
    }

    std::vector<uint8_t> last_arg;
};

}  // namespace simtest
