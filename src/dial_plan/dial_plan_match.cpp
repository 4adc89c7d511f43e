// Dial-plan matching: completing a number key by key, and rewriting a finished number.
#include "dial_plan/dial_plan_match.h"

#include <strings.h>

#include <cstring>
#include <utility>

#include "dial_plan/dial_plan_source.h"
#include "dial_plan/digit_map.h"
#include "dial_plan/plan_text.h"
#include "fxo/fxo_channel.h"
#include "platform/framework.h"

// 1 when the rule's pattern holds neither 'x' nor 'X'.
static int rule_without_wildcard(const char *rule);

namespace {

bool is_x(char c) {
    return c == 'x' || c == 'X';
}

// Whether the pattern part of text (up to its first ':') holds one of the characters.
bool pattern_has(const char *text, const char *chars) {
    for (; *text && *text != ':'; ++text)
        if (std::strchr(chars, *text)) return true;
    return false;
}

// Whether c is in the set that begins at p, just after its '['. *end is left past the ']',
// or at the pattern's end for a set without one.
bool in_set(const char *p, unsigned char c, const char **end) {
    const char *first = p;
    bool hit = false;
    while (*p && *p != ']') {
        unsigned char lo, hi;
        if (*p == '-' && p == first && p[1] && p[1] != ']') {
            lo = 1;
            hi = static_cast<unsigned char>(p[1]);
            p += 2;
        } else if (p[1] == '-' && p[2] && p[2] != ']') {
            lo = static_cast<unsigned char>(p[0]);
            hi = static_cast<unsigned char>(p[2]);
            p += 3;
        } else {
            lo = hi = static_cast<unsigned char>(*p);
            p += 1;
        }
        if (lo > hi) std::swap(lo, hi);
        if (c >= lo && c <= hi) hit = true;
    }
    *end = *p ? p + 1 : p;
    return hit;
}

// The full-match walk; with prefix_ok a pattern without 'x' also matches the beginning of the
// digits. *by_dot tells that a 2 came from a '.'.
int walk(const char *p, const char *d, bool prefix_ok, bool *by_dot) {
    *by_dot = false;
    bool no_x = prefix_ok && !pattern_has(p, "xX");
    while (*d && *p && *p != '.') {
        if (*p == '[') {
            const char *end;
            if (!in_set(p + 1, static_cast<unsigned char>(*d), &end)) return 0;
            p = end;
        } else {
            if (*d != *p && !is_x(*p)) return 0;
            ++p;
        }
        ++d;
    }
    if (!*p && (!*d || no_x)) return 1;
    if (*p == '.' && (!p[1] || (p[1] == 'T' && !p[2]))) {
        *by_dot = true;
        return 2;
    }
    if (*p == 'T' && !p[1] && !*d) return 2;
    return 0;
}

// A decimal number of a range in the prefix test; false without a digit.
bool decimal(const char *&p, long &value) {
    if (*p < '0' || *p > '9') return false;
    value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (value < 1000000) value = value * 10 + (*p - '0');
    return true;
}

bool starts_with(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void copy_text(char *dst, std::size_t cap, const char *src, std::size_t len) {
    if (len >= cap) len = cap - 1;
    std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// One rule of digit collection. Returns true when a rule without 'x' equals the digits, which
// ends the scan. A rule that could not be kept whole in chosen_rule is left out.
bool collect_rule(fxo_channel *ch, const char *text, std::size_t len, const char *digits,
                  int *result, bool last) {
    if (len >= COLLECT_RULE_SIZE) {
        ATA_LOG(2, "rule %.40s... left out of digit collection: longer than 127 characters", text);
        return false;
    }
    char rule[COLLECT_RULE_SIZE];
    copy_text(rule, sizeof rule, text, len);
    char pattern[COLLECT_RULE_SIZE];
    const char *colon = std::strchr(rule, ':');
    copy_text(pattern, sizeof pattern, rule, colon ? std::size_t(colon - rule) : len);
    if (rule_without_wildcard(pattern)) {
        if (last || std::strcmp(pattern, digits) != 0) return false;
        ch->rule_exact = 1;
        ch->prefix_rule[0] = '\0';
        return true;
    }
    if (matched_prefix(pattern, digits) == 1)
        copy_text(ch->prefix_rule, sizeof ch->prefix_rule, pattern, std::strlen(pattern));
    int m = match_pattern(pattern, digits);
    if (m > 0) {
        ATA_LOG(4, "Matched success!");
        *result = m;
        if (std::strcmp(ch->prefix_rule, pattern) == 0) {
            copy_text(ch->full_rule, sizeof ch->full_rule, pattern, std::strlen(pattern));
            copy_text(ch->chosen_rule, sizeof ch->chosen_rule, rule, len);
        }
    }
    return false;
}

}  // namespace

int match_pattern(const char *pattern, const char *digits) {
    bool by_dot;
    return walk(pattern, digits, false, &by_dot);
}

int get_matching_prefix(const char *pattern, const char *digits, char *out, std::size_t out_size) {
    bool by_dot;
    int r = walk(pattern, digits, true, &by_dot);
    if (out && out_size > 0 && (r == 1 || (r == 2 && by_dot)))
        copy_text(out, out_size, digits, std::strlen(digits));
    return r;
}

int matched_prefix(const char *pattern, const char *digits) {
    const char *p = pattern;
    const char *d = digits;
    if (!*d || !*p) return *p == '\0' || is_x(*p) ? 1 : 0;
    bool wildcard = false;
    while (*d && *p) {
        if (*p == '[') {
            // Only a range of numbers passes here: "[lo-hi]".
            const char *q = p + 1;
            long lo, hi;
            if (!decimal(q, lo) || *q++ != '-' || !decimal(q, hi) || *q != ']') return 0;
            if (lo > hi) std::swap(lo, hi);
            long v = static_cast<unsigned char>(*d) - '0';
            if (v < lo || v > hi) return 0;
            wildcard = false;
            p = q + 1;
        } else if (is_x(*p)) {
            wildcard = true;
            ++p;
        } else {
            if (*p != *d) return 0;
            wildcard = false;
            ++p;
        }
        ++d;
    }
    if (wildcard) return 0;
    return *p == '\0' || is_x(*p) ? 1 : 0;
}

// 1 when the rule's pattern holds none of 'x', 'X', '['.
static int is_literal_pattern(const char *rule) {
    return pattern_has(rule, "xX[") ? 0 : 1;
}

static int rule_without_wildcard(const char *rule) {
    return pattern_has(rule, "xX") ? 0 : 1;
}

// The prefix action (head, -strip, +add): 0 when it applied, -1 otherwise. A rewritten number
// that would not fit number_size (or 255 characters) does not apply.
static int digits_normal_process(char *number, std::size_t number_size, const char *action) {
    char copy[REWRITE_TEXT_SIZE];
    std::size_t len = std::strlen(action);
    if (len >= sizeof copy) return -1;
    std::memcpy(copy, action, len + 1);
    bool lead_minus = copy[0] == '-';
    const char *head = copy[0] != '-' && copy[0] != '+' ? copy : nullptr;
    const char *strip = nullptr;
    const char *add = nullptr;
    if (char *minus = std::strchr(copy, '-')) {
        *minus = '\0';
        strip = minus + 1;
    }
    // The '+' is looked for in the strip part of "-S+A", otherwise before the first '-'.
    char *search = lead_minus ? const_cast<char *>(strip) : copy;
    if (char *plus = std::strchr(search, '+')) {
        *plus = '\0';
        add = plus + 1;
    }
    if ((head && !starts_with(number, head)) || (strip && !starts_with(number, strip))) {
        ATA_LOG(3, "CHECK POINT");
        return -1;
    }
    const char *rest = head ? number : strip ? number + std::strlen(strip) : number;
    std::size_t add_len = add ? std::strlen(add) : 0;
    std::size_t rest_len = std::strlen(rest);
    std::size_t limit = number_size < REWRITE_TEXT_SIZE ? number_size : REWRITE_TEXT_SIZE;
    if (add_len + rest_len >= limit) {
        ATA_LOG(2, "action %s not applied to %s: the number would exceed %zu characters", action,
                number, limit - 1);
        return -1;
    }
    char built[REWRITE_TEXT_SIZE];
    if (add_len) std::memcpy(built, add, add_len);
    std::memcpy(built + add_len, rest, rest_len + 1);
    std::memcpy(number, built, add_len + rest_len + 1);
    return 0;
}

// An action beginning with 'x' or 'X' empties the number: 0, else -1.
static int digits_clear_process(char *number, const char *action) {
    if (!is_x(action[0])) return -1;
    number[0] = '\0';
    return 0;
}

// 2 when the action begins with "star_cmd" in any letter case, else -1.
static int star_cmd(char *, const char *action) {
    if (strncasecmp(action, "star_cmd", 8) != 0) return -1;
    ATA_LOG(4, "star cmd");
    return 2;
}

// One rule against the number: as dial_plan_matching for a plan of one rule (the rule is
// read, not changed).
static int apply_dial_rule(char *number, std::size_t number_size, const char *rule) {
    const char *action = rule;
    if (const char *colon = std::strchr(rule, ':')) {
        std::size_t len = std::size_t(colon - rule);
        action = colon + 1;
        if (len >= REWRITE_TEXT_SIZE || std::strlen(action) >= REWRITE_TEXT_SIZE) {
            ATA_LOG(2, "rule %.40s... left out: pattern or action longer than 255 characters",
                    rule);
            return -1;
        }
        char pattern[REWRITE_TEXT_SIZE];
        copy_text(pattern, sizeof pattern, rule, len);
        bool pass = is_literal_pattern(pattern)
                        ? starts_with(number, pattern)
                        : get_matching_prefix(pattern, number, nullptr, 0) >= 1;
        if (!pass) return -1;
    } else if (std::strlen(rule) >= REWRITE_TEXT_SIZE) {
        ATA_LOG(2, "rule %.40s... left out: action longer than 255 characters", rule);
        return -1;
    }
    if (digits_normal_process(number, number_size, action) == 0) return 0;
    if (digits_clear_process(number, action) == 0) return 0;
    if (star_cmd(number, action) == 2) return 2;
    return -1;
}

int dial_plan_matching(char *number, std::size_t number_size, char *plan, const char *chosen_rule) {
    char chosen[COLLECT_RULE_SIZE];
    if (chosen_rule && chosen_rule[0]) {
        copy_text(chosen, sizeof chosen, chosen_rule, std::strlen(chosen_rule));
        plan = chosen;
    }
    if (!plan || !plan[0]) return -1;
    ATA_LOG(4, "dial plan: %s input: %s", plan, number);
    for (char *rule = plan;;) {
        char *bar = std::strchr(rule, '|');
        if (bar) *bar = '\0';
        int r = apply_dial_rule(number, number_size, rule);
        if (r >= 0) return r;
        if (!bar) return -1;
        rule = bar + 1;
    }
}

int match_dial_rule(fxo_channel *ch, const char *digits) {
    char plan[DIGIT_MAP_SIZE];
    get_voip_dial_plan(ch->id, plan);
    if (use_load_digit_map()) {
        std::size_t used = std::strlen(plan);
        plan[used] = '|';
        plan[used + 1] = '\0';
        if (std::size_t left_out =
                append_whole_rules(plan, sizeof plan, d_plan_b, std::strlen(d_plan_b)))
            ATA_LOG(2, "%zu characters of the digit map left out of digit collection", left_out);
    }
    int result = 0;
    if (plan[0]) {
        const char *rule = plan;
        bool exact = false;
        for (const char *bar; !exact && (bar = std::strchr(rule, '|')); rule = bar + 1)
            exact = collect_rule(ch, rule, std::size_t(bar - rule), digits, &result, false);
        // Once a rule without 'x' equalled the digits, the last rule is no longer examined.
        if (!exact && ch->rule_exact == 0)
            collect_rule(ch, rule, std::strlen(rule), digits, &result, true);
    }
    if (std::strcmp(ch->full_rule, ch->prefix_rule) == 0) {
        ch->full_rule[0] = '\0';
        ch->prefix_rule[0] = '\0';
        return result;
    }
    return 0;
}
