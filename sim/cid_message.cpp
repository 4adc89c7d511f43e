// Caller-ID messages as the exchange sends them (Telcordia GR-30 on-hook data transmission).
#include <algorithm>

#include "board.h"

namespace sim {

namespace {

void put_param(std::vector<uint8_t> &m, uint8_t type, const std::string &text, std::size_t max) {
    if (text.empty()) return;
    std::size_t n = std::min(text.size(), max);
    m.push_back(type);
    m.push_back(uint8_t(n));
    m.insert(m.end(), text.begin(), text.begin() + std::ptrdiff_t(n));
}

}  // namespace

std::vector<uint8_t> cid_message(const caller_id &c) {
    std::vector<uint8_t> m;
    if (c.format == cid_format::dtmf) return m;
    // A number left out: "P" withheld, "O" unavailable (SDMF in the number field, MDMF and
    // ETSI as the reason parameters for the number and, without a name, for the name).
    const char *reason = c.absent == cid_absence::withheld      ? "P"
                         : c.absent == cid_absence::unavailable ? "O"
                                                                : nullptr;
    if (c.format == cid_format::sdmf) {
        // Fixed fields: 8 date-and-time characters, then the number (at most 10 digits, or
        // "O" out of area / "P" private).
        std::string dt = c.datetime.substr(0, 8);
        dt.resize(8, '0');
        std::string num = reason ? std::string(reason) : c.number.substr(0, 10);
        m.push_back(0x04);
        m.push_back(uint8_t(dt.size() + num.size()));
        m.insert(m.end(), dt.begin(), dt.end());
        m.insert(m.end(), num.begin(), num.end());
    } else {
        m.push_back(0x80);
        m.push_back(0);
        put_param(m, 0x01, c.datetime, 8);
        if (reason)
            put_param(m, 0x04, reason, 1);
        else
            put_param(m, 0x02, c.number, 20);
        put_param(m, 0x07, c.name, 20);
        if (reason && c.name.empty()) put_param(m, 0x08, reason, 1);
        m[1] = uint8_t(m.size() - 2);
    }
    unsigned sum = 0;
    for (uint8_t b : m) sum += b;
    uint8_t check = uint8_t(0x100 - (sum & 0xff));
    if (c.bad_checksum) ++check;
    m.push_back(check);
    return m;
}

}  // namespace sim
