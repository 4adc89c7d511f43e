// The rewriting of a finished number in each direction, by the line's own plans.
#include "dial_plan/dial_rewrite.h"

#include <cstring>

#include "dial_plan/dial_key.h"
#include "dial_plan/dial_plan_match.h"
#include "dial_plan/dial_plan_source.h"
#include "dial_plan/plan_text.h"
#include "fxo/fxo_channel.h"

int rewrite_voip_number(fxo_channel *ch, char *number, std::size_t number_size) {
    char plan[DIGIT_MAP_SIZE] = {};
    build_voip_digit_map(ch->id, plan);
    // The plan is a scratch copy, since matching cuts it at each '|' it passes.
    int result = dial_plan_matching(number, number_size, plan, ch->chosen_rule);
    std::memset(ch->chosen_rule, 0, sizeof ch->chosen_rule);
    // Left at 1, this would keep match_dial_rule from examining the plan's last rule for the next
    // number.
    ch->rule_exact = 0;
    return result;
}

int rewrite_pstn_number(fxo_channel *ch, char *number, std::size_t number_size) {
    // Must come before matching: a chosen_rule left from VoIP keying would be used instead of the
    // whole PSTN plan.
    clear_dial_rules(ch);
    char plan[DIGIT_MAP_SIZE] = {};
    build_pstn_digit_map(ch->id, plan);
    int result = dial_plan_matching(number, number_size, plan, ch->chosen_rule);
    clear_dial_rules(ch);
    return result;
}
