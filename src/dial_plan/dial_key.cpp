// One key of a dialling towards VoIP: stored, then tried against the rules or dialled.
#include "dial_plan/dial_key.h"

#include <cstring>

#include "dial_plan/dial_plan_match.h"
#include "fxo/fxo_channel.h"

void clear_dial_rules(fxo_channel *ch) {
    std::memset(ch->prefix_rule, 0, sizeof ch->prefix_rule);
    std::memset(ch->full_rule, 0, sizeof ch->full_rule);
    std::memset(ch->chosen_rule, 0, sizeof ch->chosen_rule);
    ch->rule_exact = 0;
}

int dial_key_step(fxo_channel *ch, char *digits, std::size_t cap, char key) {
    if (cap == 0) return 0;
    std::size_t len = strnlen(digits, cap - 1);
    if (len + 1 < cap) {
        digits[len] = key;
        digits[len + 1] = '\0';
    }
    if (key == '#') return 2;
    // A '*' may be part of a rule that a later digit completes.
    if (key == '*') return 0;
    if (!digits[0]) return 0;
    return match_dial_rule(ch, digits) != 0 ? 1 : 0;
}
