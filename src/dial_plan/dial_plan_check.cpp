// Checks a plan's rules for what can never match as written: one reading of the rule grammar,
// worded here for ata-dialplan.
#include "dial_plan/dial_plan_check.h"

#include <cstring>

#include "dial_plan/plan_text.h"

namespace {

// Splits a plan into rules at '|', and each rule into pattern and action at the first ':', then
// reports every fault it finds through a callback. scan_dial_plan does the splitting and the
// length tests, and scan_pattern walks one pattern. Both report through scan, which carries the
// current rule's details from fault to fault. check_dial_plan is one user of this: its callback,
// word, turns faults into messages and problems collects them.
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// A set digit collection can take as a fixed part: "[lo-hi]" with decimal numbers.
bool number_range(const char *set, std::size_t len) {
    // Accepts "2-9" and "10-25"; refuses "29", "2-" and "2-9-", as both numbers must be there and
    // nothing may follow the second.
    std::size_t i = 0;
    if (i >= len || !digit(set[i])) return false;
    while (i < len && digit(set[i])) ++i;
    if (i >= len || set[i++] != '-') return false;
    if (i >= len || !digit(set[i])) return false;
    while (i < len && digit(set[i])) ++i;
    return i == len;
}

// One rule_fault serves all reports: scan_dial_plan sets the rule's number, text and length, and
// add changes only the kind and the positions. The callback gets a reference to it, so it must
// copy what it wants to keep past the call.
struct scan {
    void (*found)(void *ctx, const rule_fault &fault);
    void *ctx;
    rule_fault f;
    void add(rule_fault_kind kind, std::size_t at, std::size_t end = 0) {
        f.kind = kind;
        f.at = at;
        f.end = end;
        found(ctx, f);
    }
};

// len covers the pattern only, so an action is never checked as one. Positions are offsets from
// the start of the rule, and one pattern can give several faults.
void scan_pattern(std::size_t len, scan &s) {
    const char *rule = s.f.text;
    for (std::size_t i = 0; i < len; ++i) {
        char c = rule[i];
        if (c == '[') {
            const char *close = static_cast<const char *>(std::memchr(rule + i, ']', len - i));
            if (!close) {
                s.add(rule_fault_kind::unclosed_set, i);
                // Everything after the open '[' belongs to the set, so there is nothing left to
                // check on its own.
                return;
            }
            std::size_t end = std::size_t(close - rule);
            std::size_t set_len = end - i - 1;
            // "[2-]" is an open range and is then not also reported as set_not_a_range. "[-]" has
            // no start either, so it counts only as not a range.
            bool open_range = set_len > 1 && rule[end - 1] == '-';
            // An empty set also fails number_range below and gives two faults; word passes over
            // this one, so ata-dialplan shows a single message.
            if (set_len == 0) s.add(rule_fault_kind::empty_set, i, end);
            if (open_range) s.add(rule_fault_kind::range_without_end, i, end);
            for (std::size_t k = i + 1; k < end; ++k)
                if (rule[k] != '-' && !is_telephone_key(rule[k]))
                    s.add(rule_fault_kind::set_char_not_a_key, k, end);
            if (!open_range && !number_range(rule + i + 1, set_len))
                s.add(rule_fault_kind::set_not_a_range, i, end);
            // The loop's own step then passes the ']', so a ']' met by the loop itself is a stray
            // one.
            i = end;
        } else if (c == ']') {
            s.add(rule_fault_kind::close_without_open, i);
        } else if (c == 'T') {
            if (i + 1 != len) s.add(rule_fault_kind::t_not_at_end, i);
        } else if (c == '.') {
            // "9." and "9.T" pass, while "9.5" is reported at offset 1.
            bool at_end = i + 1 == len || (i + 2 == len && rule[i + 1] == 'T');
            if (!at_end) s.add(rule_fault_kind::dot_not_at_end, i);
        } else if (!is_telephone_key(c) && c != 'x' && c != 'X') {
            s.add(rule_fault_kind::char_not_a_key, i);
        }
    }
}

// count goes on past max while out is filled only up to it, so the caller learns how many problems
// there are in all.
struct problems {
    rule_problem *out;
    int max;
    int count = 0;
    void add(int rule, std::size_t at, const char *what) {
        // Offsets count from 0, the reported columns from 1.
        if (count < max) out[count] = {rule, int(at) + 1, what};
        ++count;
    }
};

// ata-dialplan's words for the faults it reports.
void word(void *ctx, const rule_fault &f) {
    auto &p = *static_cast<problems *>(ctx);
    switch (f.kind) {
        case rule_fault_kind::empty_rule:
            p.add(f.rule, 0, "empty rule: it takes every number, later rules are never used");
            break;
        case rule_fault_kind::action_without_pattern:
            p.add(f.rule, 0, "action without its rule: the pattern before ':' is empty");
            break;
        case rule_fault_kind::unclosed_set:
            p.add(f.rule, f.at, "set without ']': it runs to the end of the pattern");
            break;
        case rule_fault_kind::range_without_end:
            // end is the offset of ']', so this points at the dangling '-': in "[2-]" end is 3 and
            // the column shown is 3.
            p.add(f.rule, f.end - 1, "range without an end");
            break;
        case rule_fault_kind::set_not_a_range:
            p.add(f.rule, f.at,
                  "set is not one range of digits such as [2-9]: digit collection never takes "
                  "this rule as the one being dialled");
            break;
        case rule_fault_kind::dot_not_at_end:
            p.add(f.rule, f.at, "'.' not at the end of the pattern (or before a final T)");
            break;
        case rule_fault_kind::t_not_at_end:
            p.add(f.rule, f.at, "'T' not at the end of the pattern: it stands for the letter T");
            break;
        case rule_fault_kind::too_long_to_collect:
            // Points at the first character beyond what can be collected.
            p.add(f.rule, COLLECT_RULE_SIZE - 1,
                  "longer than 127 characters: left out of digit collection");
            break;
        case rule_fault_kind::too_long_to_rewrite:
            p.add(f.rule, 0, "pattern or action longer than 255 characters: never applied");
            break;
        default:  // what no key gives, a stray ']', an empty set: digit collection skips them
            break;
    }
}

}  // namespace

// Only the capitals A to D count as keys; a small letter is reported as a character no key gives.
bool is_telephone_key(char c) {
    return (c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

// Works by length alone and needs no terminator. Rules are numbered from 1, and the loop runs once
// even for an empty plan. An empty rule is a fault only with a '|' behind it: "1||2" reports rule
// 2, while "1|" and an empty plan report nothing.
void scan_dial_plan(const char *plan, std::size_t length,
                    void (*found)(void *ctx, const rule_fault &fault), void *ctx) {
    scan s{found, ctx, {}};
    const char *rule = plan;
    const char *stop = plan + length;
    for (int n = 1;; ++n) {
        const char *bar =
            static_cast<const char *>(std::memchr(rule, '|', std::size_t(stop - rule)));
        std::size_t len = std::size_t((bar ? bar : stop) - rule);
        s.f = {rule_fault_kind::empty_rule, n, rule, len, 0, 0};
        const char *colon = static_cast<const char *>(std::memchr(rule, ':', len));
        std::size_t plen = colon ? std::size_t(colon - rule) : len;
        if (len == 0) {
            // An empty rule applies to every number: the rules after it never rewrite one.
            if (bar) s.add(rule_fault_kind::empty_rule, 0);
        } else if (colon && plen == 0) {
            s.add(rule_fault_kind::action_without_pattern, 0);
        } else {
            scan_pattern(plen, s);
        }
        // The length tests apply whatever the pattern gave, so they can add to its faults. This
        // one measures the whole rule, the next one pattern and action separately.
        if (len >= COLLECT_RULE_SIZE) s.add(rule_fault_kind::too_long_to_collect, 0);
        // Without a colon plen equals len, and len - plen - 1 would wrap to a huge number; testing
        // colon first prevents that.
        if (plen >= REWRITE_TEXT_SIZE || (colon && len - plen - 1 >= REWRITE_TEXT_SIZE))
            s.add(rule_fault_kind::too_long_to_rewrite, 0);
        if (!bar) break;
        rule = bar + 1;
    }
}

// The result can exceed max, so only the smaller of the two may be read from out. The plan must be
// a terminated text.
int check_dial_plan(const char *plan, rule_problem *out, int max) {
    problems p{out, max};
    scan_dial_plan(plan, std::strlen(plan), word, &p);
    return p.count;
}
