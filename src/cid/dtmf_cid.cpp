// DTMF caller ID: start, end and reason codes around the caller's number.
#include "cid/dtmf_cid.h"

#include <cstring>

namespace {

constexpr char START_NUMBER = 'A';
constexpr char START_OTHER = 'D';  // the start code some exchanges use instead of "A"
constexpr char START_REASON = 'B';
constexpr char END_CODE = 'C';
constexpr char END_HASH = '#';  // ends the string on exchanges that use no "C"

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// "B" codes: "00" the caller withheld the number; "10" (and any other code) it is unavailable.
char reason_of(const char *code) {
    if (code[0] == '0' && code[1] == '0') return CID_REASON_PRIVATE;
    return CID_REASON_UNAVAILABLE;
}

}  // namespace

int dtmf_cid_parse(const char *keys, cid_info *info) {
    std::memset(info, 0, sizeof *info);
    if (!keys) return 0;
    const char *p = keys;
    if (*p == START_NUMBER || *p == START_OTHER) ++p;
    if (*p == START_REASON) {
        if (digit(p[1]) && digit(p[2])) {
            info->number_reason = reason_of(p + 1);
            return 1;
        }
        ++p;  // a "B" without its two digits says nothing; what follows may be a number
    }
    std::size_t n = 0;
    for (; *p && *p != END_CODE && *p != END_HASH; ++p)
        if (digit(*p) && n < sizeof info->number - 1) info->number[n++] = *p;
    return n > 0 ? 1 : 0;
}
