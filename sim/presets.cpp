// Country cadences of ringing and busy tone (typical national values, on/off in ms) and small
// device helpers.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"

namespace sim {

namespace {

struct preset {
    const char *country;
    cadence pattern;
};

const preset ring_presets[] = {
    {"us", {2000, 4000}},          {"ca", {2000, 4000}},          {"uk", {400, 200, 400, 2000}},
    {"au", {400, 200, 400, 2000}}, {"in", {400, 200, 400, 2000}}, {"de", {1000, 4000}},
    {"fr", {1500, 3500}},          {"it", {1000, 4000}},          {"nl", {1000, 4000}},
    {"se", {1000, 5000}},          {"jp", {1000, 2000}},          {"cn", {1000, 4000}},
};

const preset busy_presets[] = {
    {"us", {500, 500}},
    {"ca", {500, 500}},
    {"uk", {375, 375}},
    {"au", {375, 375}},
    {"de", {480, 480}},
    {"fr", {500, 500}},
    {"it", {500, 500}},
    {"nl", {500, 500}},
    {"jp", {500, 500}},
    {"cn", {350, 350}},
    {"ru", {400, 400}},
    {"es", {200, 200}},
    {"se", {250, 250}},
    {"in", {750, 750}},
    // North American reorder (fast busy) after a failed call
    {"reorder", {250, 250}},
};

// The match is exact and case-sensitive, and an unknown name gives nullopt. N comes from the table
// itself, so a new row needs no other change.
template <std::size_t N>
std::optional<cadence> find(const preset (&table)[N], std::string_view country) {
    for (const auto &p : table)
        if (country == p.country) return p.pattern;
    return std::nullopt;
}

template <std::size_t N>
std::vector<std::string> names(const preset (&table)[N]) {
    std::vector<std::string> out;
    for (const auto &p : table) out.emplace_back(p.country);
    return out;
}

}  // namespace

std::optional<cadence> ring_cadence(std::string_view country) {
    return find(ring_presets, country);
}
std::optional<cadence> busy_cadence(std::string_view country) {
    return find(busy_presets, country);
}
std::vector<std::string> ring_countries() {
    return names(ring_presets);
}
std::vector<std::string> busy_countries() {
    return names(busy_presets);
}

wiring default_wiring(int line) {
    wiring w;
    int i = line % 4;
    w.hook_pin = uint16_t(0x10 + i);
    w.loop_n = uint8_t(2 * i);
    w.loop_p = uint8_t(2 * i + 1);
    w.led = uint8_t(8 + 2 * line);
    w.p_led = uint8_t(9 + 2 * line);
    // A negative value means no ring input; default_config then writes no RING key for the line.
    w.ring_input = -1;
    return w;
}

bool parse_device(std::string_view path, dev_id *out) {
    // Takes exactly one digit from 0 to 7, so an empty suffix, "8" and "03" are refused.
    auto number = [](std::string_view s, int *n) {
        if (s.size() != 1 || s[0] < '0' || s[0] > '7') return false;
        *n = s[0] - '0';
        return true;
    };
    constexpr std::string_view ctl = "/dev/vpdspctl", data = "/dev/vpdsp";
    dev_id d;
    if (path == "/dev/gpio") {
        // The longer prefix has to be tested first: "/dev/vpdspctl3" also begins with the data
        // prefix, and would leave "ctl3", which is not a line number.
        d = {dev_kind::gpio, GPIO_LINE};
    } else if (path.substr(0, ctl.size()) == ctl) {
        d.kind = dev_kind::control;
        if (!number(path.substr(ctl.size()), &d.line)) return false;
    } else if (path.substr(0, data.size()) == data) {
        d.kind = dev_kind::data;
        if (!number(path.substr(data.size()), &d.line)) return false;
    } else {
        return false;
    }
    // The result is written only on success, and a null out just checks the path.
    if (out) *out = d;
    return true;
}

// The reverse of parse_device; the GPIO path carries no line number, so d.line is ignored there.
std::string device_path(dev_id d) {
    char buf[32];
    switch (d.kind) {
        case dev_kind::control:
            std::snprintf(buf, sizeof buf, "/dev/vpdspctl%d", d.line);
            break;
        case dev_kind::data:
            std::snprintf(buf, sizeof buf, "/dev/vpdsp%d", d.line);
            break;
        default:
            return "/dev/gpio";
    }
    return buf;
}

const char *call_state_name(call_state s) {
    switch (s) {
        case call_state::idle:
            return "idle";
        case call_state::ringing:
            return "ringing";
        case call_state::dialtone:
            return "dial tone";
        case call_state::dialling:
            return "dialling";
        case call_state::connected:
            return "connected";
        case call_state::far_gone:
            return "far end gone";
    }
    // Reached only by a value outside the enumerators above.
    return "?";
}

// Mu-law bytes are stored inverted, and the bias 0x84 is added before the shift and taken off
// after it. 0xff becomes 0; 0x80 inverts to exponent 7 and mantissa 15, giving (252 << 7) - 132 =
// 32124, and 0x00 gives -32124.
int16_t mulaw_decode(uint8_t u) {
    u = uint8_t(~u);
    int sign = u & 0x80;
    int exponent = (u >> 4) & 7;
    int mantissa = u & 0x0f;
    int sample = (((mantissa << 3) + 0x84) << exponent) - 0x84;
    return int16_t(sign ? -sample : sample);
}

}  // namespace sim
