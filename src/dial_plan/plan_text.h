// Sizes of the dial-plan texts, and appending whole rules to a bounded plan buffer.
#pragma once

#include <cstddef>

// A line's plan of one direction: at most 255 characters.
constexpr std::size_t DIAL_PLAN_SIZE = 256;
// The H.323 default plan: at most 127 characters.
constexpr std::size_t DEFAULT_PLAN_SIZE = 128;
// A plan joined with the loaded digit map, and the loaded map's own buffer.
constexpr std::size_t DIGIT_MAP_SIZE = 8192;
// The loaded map keeps room for a line's plan and a '|' beside it, so joining the two never
// has to cut a rule.
constexpr std::size_t LOADED_MAP_MAX = DIGIT_MAP_SIZE - 1 - DIAL_PLAN_SIZE;
// Patterns and rule copies of digit collection (`prefix_rule`, `full_rule`, `chosen_rule`).
constexpr std::size_t COLLECT_RULE_SIZE = 128;
// Patterns, actions and rewritten numbers of the rewriting operations.
constexpr std::size_t REWRITE_TEXT_SIZE = 256;

// Appends len characters of src to the terminated text in dst (cap bytes with its NUL). When
// they do not all fit, only the leading rules that fit whole (each ending in its '|') are
// appended, so no half rule is ever left in the plan. Returns how many characters were left
// out (0: everything fitted).
std::size_t append_whole_rules(char *dst, std::size_t cap, const char *src, std::size_t len);
