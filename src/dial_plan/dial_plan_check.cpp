// Checks a plan's rules for what can never match as written.
#include "dial_plan/dial_plan_check.h"

#include <cstring>

#include "dial_plan/plan_text.h"

namespace {

struct problems {
    rule_problem *out;
    int max;
    int count = 0;
    void add(int rule, std::size_t at, const char *what) {
        if (count < max) out[count] = {rule, int(at) + 1, what};
        ++count;
    }
};

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// A set digit collection can take as a fixed part: "[lo-hi]" with decimal numbers.
bool number_range(const char *set, std::size_t len) {
    std::size_t i = 0;
    if (i >= len || !digit(set[i])) return false;
    while (i < len && digit(set[i])) ++i;
    if (i >= len || set[i++] != '-') return false;
    if (i >= len || !digit(set[i])) return false;
    while (i < len && digit(set[i])) ++i;
    return i == len;
}

void check_pattern(const char *rule, std::size_t len, int n, problems &p) {
    for (std::size_t i = 0; i < len; ++i) {
        char c = rule[i];
        if (c == '[') {
            const char *close = static_cast<const char *>(std::memchr(rule + i, ']', len - i));
            if (!close) {
                p.add(n, i, "set without ']': it runs to the end of the pattern");
                return;
            }
            std::size_t end = std::size_t(close - rule);
            if (end > i + 2 && rule[end - 1] == '-')
                p.add(n, end - 1, "range without an end");
            else if (!number_range(rule + i + 1, end - i - 1))
                p.add(n, i,
                      "set is not one range of digits such as [2-9]: digit collection never "
                      "takes this rule as the one being dialled");
            i = end;
        } else if (c == '.') {
            bool at_end = i + 1 == len || (i + 2 == len && rule[i + 1] == 'T');
            if (!at_end) p.add(n, i, "'.' not at the end of the pattern (or before a final T)");
        } else if (c == 'T' && i + 1 != len) {
            p.add(n, i, "'T' not at the end of the pattern: it stands for the letter T");
        }
    }
}

}  // namespace

int check_dial_plan(const char *plan, rule_problem *out, int max) {
    problems p{out, max};
    int n = 0;
    for (const char *rule = plan;; ++n) {
        const char *bar = std::strchr(rule, '|');
        std::size_t len = bar ? std::size_t(bar - rule) : std::strlen(rule);
        int number = n + 1;
        const char *colon = static_cast<const char *>(std::memchr(rule, ':', len));
        std::size_t plen = colon ? std::size_t(colon - rule) : len;
        if (len == 0) {
            // An empty rule applies to every number: the rules after it never rewrite one.
            if (bar)
                p.add(number, 0, "empty rule: it takes every number, later rules are never used");
        } else if (colon && plen == 0) {
            p.add(number, 0, "action without its rule: the pattern before ':' is empty");
        } else {
            check_pattern(rule, plen, number, p);
        }
        if (len >= COLLECT_RULE_SIZE)
            p.add(number, COLLECT_RULE_SIZE - 1,
                  "longer than 127 characters: left out of digit collection");
        if (plen >= REWRITE_TEXT_SIZE || (colon && len - plen - 1 >= REWRITE_TEXT_SIZE))
            p.add(number, 0, "pattern or action longer than 255 characters: never applied");
        if (!bar) break;
        rule = bar + 1;
    }
    return p.count;
}
