// Finding the rules of a plan that are written wrong, for the person who writes the plan.
// The daemon itself never checks: a malformed rule simply does not match as written.
#pragma once

#include <cstddef>

struct rule_problem {
    int rule;       // the rule's place in the plan, from 1
    int character;  // the place in the rule of what is wrong, from 1
    const char *what;
};

// Checks every rule of plan; writes at most max problems to out and returns how many there
// are in all.
int check_dial_plan(const char *plan, rule_problem *out, int max);

// What one reading of the rule grammar finds in a rule. ata-dialplan (check_dial_plan) and
// ata-cfg each word the kinds that concern them.
enum class rule_fault_kind {
    empty_rule,              // nothing between two '|'
    action_without_pattern,  // ':' first
    unclosed_set,            // '[' without ']': at is the '['
    empty_set,               // "[]": at is the '[', end the ']'
    range_without_end,       // a set ending in '-' after something: at '[', end ']'
    set_char_not_a_key,      // at: a character of a set that no telephone key gives
    set_not_a_range,         // not one range of digits such as [2-9]: at '[', end ']'
    close_without_open,      // ']' outside a set
    dot_not_at_end,          // '.' not last (nor before a final T)
    t_not_at_end,            // 'T' not last
    char_not_a_key,          // at: a character outside sets that no telephone key gives
    too_long_to_collect,     // the rule is COLLECT_RULE_SIZE or longer
    too_long_to_rewrite,     // its pattern or action is REWRITE_TEXT_SIZE or longer
};

struct rule_fault {
    rule_fault_kind kind;
    int rule;          // from 1
    const char *text;  // the rule, length bytes (no '|')
    std::size_t length;
    std::size_t at;   // in the rule, from 0
    std::size_t end;  // for a set: the place of its ']'
};

// Calls found(ctx, fault) for each fault of each rule of the plan's length bytes, rule by rule
// and in the order of the rule's characters.
void scan_dial_plan(const char *plan, std::size_t length,
                    void (*found)(void *ctx, const rule_fault &fault), void *ctx);

// 0-9, *, #, A-D.
bool is_telephone_key(char c);
