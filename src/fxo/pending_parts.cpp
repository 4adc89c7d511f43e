// Not built yet: stand-ins until the detectors and dial plans land (see pending_parts.h).
#include "fxo/pending_parts.h"

#include <cstring>

#include "fxo/fxo_channel.h"

int use_load_digit_map() {
    return 0;
}
void get_digit_map(char *out, const char *plan) {
    std::strcpy(out, plan);
}
void get_voip_dial_plan(int, char *out) {
    // Needs 14 bytes in out, terminator included.
    std::strcpy(out, "*xx:star_cmd|");
}
void get_pstn_dial_plan(int, char *out) {
    out[0] = 0;
}
int dial_plan_matching(char *, char *, char *) {
    return -1;
}
int match_dial_rule(fxo_channel *, char *) {
    return 0;
}
int handle_star_cmd(fxo_channel *, char *) {
    return 0;
}
// The key is stored before it is judged, so '#' and '*' end up in digits too. With cap 4, "12"
// still takes a third key; a fourth is dropped but still decides the result: 2 for '#', 0 for '*',
// otherwise whether a rule matches.
int dial_key_step(fxo_channel *ch, char *digits, std::size_t cap, char key) {
    std::size_t n = std::strlen(digits);
    if (n + 1 < cap) {
        digits[n] = key;
        digits[n + 1] = 0;
    }
    if (key == '#') return 2;
    if (key == '*') return 0;
    return match_dial_rule(ch, digits) ? 1 : 0;
}
