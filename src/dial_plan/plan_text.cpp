// Appending whole dial-plan rules to a bounded buffer.
#include "dial_plan/plan_text.h"

#include <cstring>

std::size_t append_whole_rules(char *dst, std::size_t cap, const char *src, std::size_t len) {
    if (cap == 0) return len;
    std::size_t used = strnlen(dst, cap - 1);
    std::size_t room = cap - 1 - used;
    std::size_t take = len;
    if (take > room) {
        // The last '|' within the room ends the last whole rule that fits.
        take = 0;
        for (std::size_t i = room; i > 0; --i)
            if (src[i - 1] == '|') {
                take = i;
                break;
            }
    }
    std::memcpy(dst + used, src, take);
    dst[used + take] = '\0';
    return len - take;
}
