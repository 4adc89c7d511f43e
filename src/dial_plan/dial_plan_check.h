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
