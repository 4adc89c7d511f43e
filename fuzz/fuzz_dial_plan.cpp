// Digit maps, plans and dialled strings of any bytes. The input is three parts split at the
// first two 0xff bytes: a digit map file, keys, and a plan with a number to rewrite.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dial_plan/dial_key.h"
#include "dial_plan/dial_plan_match.h"
#include "dial_plan/dial_rewrite.h"
#include "dial_plan/digit_map.h"
#include "dial_plan/plan_text.h"
#include "fuzz_root.h"
#include "fxo/fxo_channel.h"
#include "platform/framework.h"

namespace {

char root[] = "/dev/shm/atafuzzdp.XXXXXX";

bool setup() {
    fuzz_root(root);
    // The loaded map takes part; the line's own maps stay absent.
    setsyscfg("USE_LOADED_DIGIT_MAP", "1");
    return true;
}

void terminated(const char *text, std::size_t size) {
    if (!std::memchr(text, '\0', size)) std::abort();
}

// Splits off the text up to the next 0xff (or the end).
std::string take(const uint8_t *&p, const uint8_t *end) {
    const uint8_t *stop = p;
    while (stop < end && *stop != 0xff) ++stop;
    std::string out(reinterpret_cast<const char *>(p), std::size_t(stop - p));
    p = stop < end ? stop + 1 : stop;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static bool ready = setup();
    (void)ready;
    const uint8_t *p = data;
    const uint8_t *end = data + size;
    std::string map = take(p, end);
    std::string keys = take(p, end);
    std::string rest(reinterpret_cast<const char *>(p), std::size_t(end - p));

    // The file as load_digit_map reads it: at most 4096 bytes, terminated.
    std::string file = map.substr(0, 4096);
    std::memset(d_plan_b, 0, sizeof d_plan_b);
    parse_dial_plan(file.data(), d_plan_b, LOADED_MAP_MAX + 1);
    if (std::strlen(d_plan_b) > LOADED_MAP_MAX) std::abort();
    digit_map_loaded = 1;

    fxo_channel ch{};
    char digits[128] = {};
    for (char k : keys) {
        if (dial_key_step(&ch, digits, sizeof digits, k) != 0) break;
        terminated(ch.prefix_rule, sizeof ch.prefix_rule);
        terminated(ch.full_rule, sizeof ch.full_rule);
        terminated(ch.chosen_rule, sizeof ch.chosen_rule);
    }
    terminated(digits, sizeof digits);
    rewrite_voip_number(&ch, digits, sizeof digits);
    terminated(digits, sizeof digits);

    // The rest: a plan, then after a NUL the number, rewritten in a small and a full buffer.
    std::string plan = rest.substr(0, rest.find('\0'));
    std::string number = rest.size() > plan.size() ? rest.substr(plan.size() + 1) : "";
    for (std::size_t cap : {std::size_t(8), std::size_t(128)}) {
        char num[128] = {};
        std::memcpy(num, number.data(), number.size() < cap - 1 ? number.size() : cap - 1);
        std::string copy = plan;
        dial_plan_matching(num, cap, copy.data(), "");
        if (std::strlen(num) >= cap) std::abort();
        std::string chosen = plan.substr(0, 127);
        std::string again = plan;
        dial_plan_matching(num, cap, again.data(), chosen.c_str());
        if (std::strlen(num) >= cap) std::abort();
    }
    char joined[DIGIT_MAP_SIZE];
    get_digit_map(joined, plan.c_str());
    return 0;
}
