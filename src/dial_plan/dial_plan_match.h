// Dial-plan matching: which keyed digits complete a number, and how a number is rewritten.
#pragma once

#include <cstddef>

struct fxo_channel;

// After each key of a dialling towards VoIP: 0 not complete yet, 1 or 2 complete. Works on
// the channel's prefix_rule, full_rule, chosen_rule and rule_exact across the keys.
int match_dial_rule(fxo_channel *ch, const char *digits);

// Rewrites number (a buffer of number_size bytes) by the first rule of plan that applies, or
// by chosen_rule alone when it is not empty. The plan is cut in place. 2: a star command;
// 0: a rule applied; -1: none applied, or an empty plan (the number unchanged).
int dial_plan_matching(char *number, std::size_t number_size, char *plan, const char *chosen_rule);

// Full-match test: 0 no match, 1 pattern and digits used up together, 2 by a '.' or final 'T'.
int match_pattern(const char *pattern, const char *digits);
// Dial-time test: the full-match test, where a pattern without 'x' also matches the beginning
// of the digits. On 1, or on 2 by a final '.', the digits are copied to out (out_size bytes;
// out may be null).
int get_matching_prefix(const char *pattern, const char *digits, char *out, std::size_t out_size);
// Prefix test: 1 when the digits have just completed the fixed part of the pattern.
int matched_prefix(const char *pattern, const char *digits);
