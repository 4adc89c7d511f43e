// Dial-plan matching: the worked examples key by key, the three pattern tests, and rewriting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dial_plan/dial_key.h"
#include "dial_plan/dial_plan_match.h"
#include "dial_plan/dial_rewrite.h"
#include "dial_plan/digit_map.h"
#include "fxo/fxo_channel.h"
#include "test_env.h"

namespace {

// Drives the matching and the rewriting from tables. A number is fed in key by key, either
// straight to match_dial_rule or through dial_key_step, while the channel carries the state from
// key to key: prefix_rule is the rule whose fixed part has been dialled, chosen_rule the one that
// completed the number, and rule_exact marks a plain number that was equalled. rewrite_voip_number
// then applies chosen_rule, or the whole plan if there is none, and clears both the choice and the
// mark. Further tables test the three pattern functions and dial_plan_matching by themselves,
// without a channel.
enum class keyed { direct, handlers };

// One row is a whole dialling, from the first key to the number that is sent. The expected results
// are written for the direct way, with one digit for each key: 0 goes on, 1 is a completed number
// and 2 is one completed by a rule ending in '.' or T.
struct collect_case {
    const char *name;
    const char *map;  // "L1_V_DIGIT_MAP"; null: absent
    const char *keys;
    keyed how;                 // match_dial_rule after every key, or the dial-state key step
    const char *results;       // match result after each key
    const char *prefix_trace;  // prefix_rule after each key, joined by ','; null: not checked
    const char *chosen;        // chosen_rule after the last key
    // Set to 1 by a rule of plain digits that equals the number, as 911 does. It does not complete
    // the number, so the match result stays 0.
    int rule_exact;
    // 0 when a rule took the number, 2 for a star command and -1 when no rule took it. With 2 and
    // -1 the digits stay as they were dialled.
    int rewrite;  // what the dial-out's rewriting returns
    const char *sent;
};

// In strip9 the first key makes 9xxx the prefix_rule; at 9123 the rule is full, moves to
// chosen_rule together with its action -9, and 123 is sent. A rule without ':' still matches
// during dialling, but the rewriting reads it as a bare action: in dot_completes 0x. completes 05,
// yet 05 does not begin with the text "0x.", so the result is -1. In range_set_outside the result
// is -1 because the map does not end in '|' and so has no empty last rule to take the number.
const collect_case collect_cases[] = {
    {.name = "strip9",
     .map = "9xxx:-9|95xxxx:-95",
     .keys = "9123",
     .how = keyed::direct,
     .results = "0001",
     .prefix_trace = "9xxx,9xxx,9xxx,",
     .chosen = "9xxx:-9",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = "123"},
    // At 9512 the rule 9xxx matches fully but is not prefix_rule: the dialling goes on.
    {.name = "strip95",
     .map = "9xxx:-9|95xxxx:-95",
     .keys = "951234",
     .how = keyed::direct,
     .results = "000001",
     .prefix_trace = "9xxx,95xxxx,95xxxx,95xxxx,95xxxx,",
     .chosen = "95xxxx:-95",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = "1234"},
    {.name = "same_fixed_part_later_wins",
     .map = "9xxx:|9xxxxx:",
     .keys = "912345",
     .how = keyed::direct,
     .results = "000001",
     .prefix_trace = nullptr,
     .chosen = "9xxxxx:",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = "912345"},
    {.name = "same_fixed_part_other_order",
     .map = "9xxxxx:|9xxx:",
     .keys = "9123",
     .how = keyed::direct,
     .results = "0001",
     .prefix_trace = nullptr,
     .chosen = "9xxx:",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = "9123"},
    {.name = "star_code_direct",
     .map = nullptr,
     .keys = "*01",
     .how = keyed::direct,
     .results = "001",
     .prefix_trace = "*xx,*xx,",
     .chosen = "*xx:star_cmd",
     .rule_exact = 0,
     .rewrite = 2,
     .sent = "*01"},
    // The key handlers store '*' untried, so *xx never becomes prefix_rule: the number still
    // completes, with no chosen rule, and the whole plan finds the star command.
    {.name = "star_code_keyed",
     .map = nullptr,
     .keys = "*01",
     .how = keyed::handlers,
     .results = "001",
     .prefix_trace = ",,",
     .chosen = "",
     .rule_exact = 0,
     .rewrite = 2,
     .sent = "*01"},
    {.name = "no_fixed_part",
     .map = "xxxx:",
     .keys = "1234",
     .how = keyed::direct,
     .results = "0001",
     .prefix_trace = ",,,",
     .chosen = "",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = "1234"},
    {.name = "fixed_number_waits_for_timeout",
     .map = "911|",
     .keys = "911",
     .how = keyed::direct,
     .results = "000",
     .prefix_trace = ",,",
     .chosen = "",
     .rule_exact = 1,
     .rewrite = 0,
     .sent = "911"},
    {.name = "dot_completes",
     .map = "0x.",
     .keys = "05",
     .how = keyed::direct,
     .results = "02",
     .prefix_trace = "0x.,",
     .chosen = "0x.",
     .rule_exact = 0,
     .rewrite = -1,
     .sent = "05"},
    {.name = "range_set",
     .map = "[2-9]xxx:",
     .keys = "2345",
     .how = keyed::direct,
     .results = "0001",
     .prefix_trace = "[2-9]xxx,[2-9]xxx,[2-9]xxx,",
     .chosen = "[2-9]xxx:",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = "2345"},
    {.name = "range_set_outside",
     .map = "[2-9]xxx:",
     .keys = "1234",
     .how = keyed::direct,
     .results = "0000",
     .prefix_trace = ",,,",
     .chosen = "",
     .rule_exact = 0,
     .rewrite = -1,
     .sent = "1234"},
    {.name = "final_t",
     .map = "9xxT:-9",
     .keys = "912",
     .how = keyed::direct,
     .results = "002",
     .prefix_trace = nullptr,
     .chosen = "9xxT:-9",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = "12"},
    // A '*' inside a rule: with the key step the rule is tried only from the next digit on.
    {.name = "star_inside_rule_direct",
     .map = "9*xx:-9*",
     .keys = "9*12",
     .how = keyed::direct,
     .results = "0001",
     .prefix_trace = ",9*xx,9*xx,",
     .chosen = "9*xx:-9*",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = "12"},
    {.name = "star_inside_rule_keyed",
     .map = "9*xx:-9*",
     .keys = "9*12",
     .how = keyed::handlers,
     .results = "0001",
     .prefix_trace = ",,,",
     .chosen = "",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = "12"},
    {.name = "clearing_action",
     .map = "9xxx:x",
     .keys = "9123",
     .how = keyed::direct,
     .results = "0001",
     .prefix_trace = nullptr,
     .chosen = "9xxx:x",
     .rule_exact = 0,
     .rewrite = 0,
     .sent = ""},
};

class DialPlanMatch : public ::testing::Test {
  protected:
    // Line index 0 is the one configured by the L1_ keys, which the tests below set.
    void SetUp() override { ch.id = 0; }
    test_env env;
    fxo_channel ch{};
};

TEST_F(DialPlanMatch, WorkedExamplesKeyByKey) {
    for (const collect_case &c : collect_cases) {
        // Rows without '*' must come out the same whichever way the keys arrive.
        for (keyed how : {keyed::direct, keyed::handlers}) {
            if (std::strchr(c.keys, '*') && how != c.how) continue;
            SCOPED_TRACE(std::string(c.name) + (how == keyed::direct ? " direct" : " keyed"));
            if (c.map)
                env.set_cfg("L1_V_DIGIT_MAP", c.map);
            else
                env.unset_cfg("L1_V_DIGIT_MAP");
            // All rows share one channel, so rule state left by the row before must be gone before
            // the first key.
            clear_dial_rules(&ch);
            char digits[128] = {};
            std::string results, trace;
            for (const char *k = c.keys; *k; ++k) {
                int r;
                if (how == keyed::direct) {
                    // match_dial_rule expects the new key to be in the number already, while
                    // dial_key_step appends it itself. The buffer starts as zeros, so writing at
                    // its current length keeps it terminated.
                    digits[std::strlen(digits)] = *k;
                    r = match_dial_rule(&ch, digits);
                } else {
                    r = dial_key_step(&ch, digits, sizeof digits, *k);
                }
                results += char('0' + r);
                // The comma is written even when prefix_rule is empty, so each key keeps its
                // place: four keys without a prefix rule give ",,,". A completed number also
                // leaves the last place empty.
                trace += std::string(k == c.keys ? "" : ",") + ch.prefix_rule;
            }
            std::string expected = c.results;
            // The key step reports any completed number as 1.
            if (how == keyed::handlers)
                for (char &e : expected) e = e == '0' ? '0' : '1';
            EXPECT_EQ(results, expected);
            if (c.prefix_trace) {
                EXPECT_EQ(trace, c.prefix_trace);
            }
            EXPECT_STREQ(ch.chosen_rule, c.chosen);
            EXPECT_EQ(ch.rule_exact, c.rule_exact);

            // The rewriting gets the very buffer and channel that the matching left, so an error
            // in the choice of a rule also shows in the number sent.
            EXPECT_EQ(rewrite_voip_number(&ch, digits, sizeof digits), c.rewrite);
            EXPECT_STREQ(digits, c.sent);
            // The choice must be emptied whatever the rewriting returned, -1 and 2 included, or
            // the next number would be rewritten by this one's rule.
            EXPECT_STREQ(ch.chosen_rule, "");
            EXPECT_EQ(ch.rule_exact, 0);
        }
    }
}

// The second key makes 95xxxx the prefix_rule. At the fourth, 9xxx fits the whole of 9512, but as
// it is not prefix_rule the step returns 0 and full_rule stays empty; the log line is the only
// trace of the match. This is what lets a longer rule finish although a shorter one fits on the
// way.
TEST_F(DialPlanMatch, FullMatchWithoutPrefixRuleIsLoggedButDoesNotEndTheDialling) {
    env.set_cfg("L1_V_DIGIT_MAP", "9xxx:-9|95xxxx:-95");
    char digits[128] = {};
    for (char k : std::string("951")) EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, k), 0);
    EXPECT_FALSE(env.logged("Matched success!"));
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '2'), 0);
    EXPECT_EQ(env.count_logged("Matched success!"), 1);
    EXPECT_STREQ(ch.prefix_rule, "95xxxx");
    EXPECT_STREQ(ch.full_rule, "");
}

TEST_F(DialPlanMatch, ExactRuleStopsExaminingTheLastRule) {
    // Once 911 equalled the digits, the last rule (a wildcard rule) is never tried again.
    env.set_cfg("L1_V_DIGIT_MAP", "911|9xxxx:");
    char digits[128] = {};
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '9'), 0);
    EXPECT_STREQ(ch.prefix_rule, "9xxxx");
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '1'), 0);
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '1'), 0);
    EXPECT_EQ(ch.rule_exact, 1);
    // The exact match also drops 9xxxx, which had been prefix_rule since the first key.
    EXPECT_STREQ(ch.prefix_rule, "");
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '2'), 0);
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '3'), 0) << "9xxxx may not complete";
    // Digits are still stored after an exact match; only the matching is restricted.
    EXPECT_STREQ(digits, "91123");
}

TEST_F(DialPlanMatch, LoadedMapTakesPartWhileSwitchedOn) {
    env.write_file("/tmp/digit_map", "9,3\n");
    load_digit_map();
    env.set_cfg("L1_V_DIGIT_MAP", "1xxx:");
    // The map is loaded once and the key alone switches it. With 1 its rule 09xxx: completes 09123
    // at the fifth key; with 0 only *xx and 1xxx: remain, and neither fits a number that starts
    // with 0.
    for (const char *use : {"1", "0"}) {
        SCOPED_TRACE(std::string("USE_LOADED_DIGIT_MAP ") + use);
        env.set_cfg("USE_LOADED_DIGIT_MAP", use);
        clear_dial_rules(&ch);
        char digits[128] = {};
        std::string results;
        for (char k : std::string("09123"))
            results += char('0' + dial_key_step(&ch, digits, sizeof digits, k));
        EXPECT_EQ(results, use[0] == '1' ? "00001" : "00000");
        EXPECT_STREQ(ch.chosen_rule, use[0] == '1' ? "09xxx:" : "");
    }
    // The map and its flag are globals that outlive the fixture, so they are reset for the tests
    // that follow.
    digit_map_loaded = 0;
    d_plan_b[0] = '\0';
}

struct pattern_case {
    const char *pattern;
    const char *digits;
    // The pattern must cover the whole number: 1 if it does, 2 if it does so by way of a final '.'
    // or T. 9115 is one digit too long for 911 and gives 0.
    int full;    // match_pattern
    // Same values as full, except that a pattern without x also takes a longer number: 911 accepts
    // 9115, and the empty pattern accepts anything.
    int dial;    // get_matching_prefix
    // 1 when the digits are just the part before the first x, so 95xxxx takes 95 but neither 9 nor
    // 951. Without an x, digits beyond the pattern do no harm here either.
    int prefix;  // matched_prefix
};

TEST(DialPlanPatterns, ThreeTests) {
    // The x in 0x. needs a digit and the dot allows more, so 0 is too short while 05 and 05123
    // both match. A final T stands for no digit: xxT takes 12 but not 123. An unclosed set
    // swallows the rest of its pattern, so [2-9xxx tests a single digit and refuses 55.
    const pattern_case cases[] = {
        {.pattern = "95xxxx", .digits = "95", .full = 0, .dial = 0, .prefix = 1},
        {.pattern = "95xxxx", .digits = "9", .full = 0, .dial = 0, .prefix = 0},
        {.pattern = "95xxxx", .digits = "951", .full = 0, .dial = 0, .prefix = 0},
        {.pattern = "95xxxx", .digits = "951234", .full = 1, .dial = 1, .prefix = 0},
        {.pattern = "95xxxx", .digits = "9512345", .full = 0, .dial = 0, .prefix = 0},
        {.pattern = "911", .digits = "911", .full = 1, .dial = 1, .prefix = 1},
        {.pattern = "911",
         .digits = "9115",
         .full = 0,
         .dial = 1,
         .prefix = 1},  // a pattern without x matches the number's beginning
        {.pattern = "911", .digits = "91", .full = 0, .dial = 0, .prefix = 0},
        {.pattern = "0x.", .digits = "0", .full = 0, .dial = 0, .prefix = 1},
        {.pattern = "0x.", .digits = "05", .full = 2, .dial = 2, .prefix = 0},
        {.pattern = "0x.", .digits = "05123", .full = 2, .dial = 2, .prefix = 0},
        {.pattern = "0x.T", .digits = "05", .full = 2, .dial = 2, .prefix = 0},
        {.pattern = "xxT", .digits = "12", .full = 2, .dial = 2, .prefix = 0},
        {.pattern = "xxT", .digits = "123", .full = 0, .dial = 0, .prefix = 0},
        {.pattern = "XxX", .digits = "123", .full = 1, .dial = 1, .prefix = 0},
        {.pattern = "[2-9]xxx", .digits = "2", .full = 0, .dial = 0, .prefix = 1},
        {.pattern = "[2-9]xxx", .digits = "2345", .full = 1, .dial = 1, .prefix = 0},
        {.pattern = "[2-9]xxx", .digits = "1234", .full = 0, .dial = 0, .prefix = 0},
        {.pattern = "[9-2]x",
         .digits = "55",
         .full = 1,
         .dial = 1,
         .prefix = 0},  // a range in either order
        {.pattern = "[-5]x",
         .digits = "35",
         .full = 1,
         .dial = 1,
         .prefix = 0},  // a leading '-' starts from code 1
        {.pattern = "[24]x", .digits = "45", .full = 1, .dial = 1, .prefix = 0},
        {.pattern = "[24]x",
         .digits = "4",
         .full = 0,
         .dial = 0,
         .prefix = 0},  // the prefix test takes only a range of numbers
        {.pattern = "[2-9]11", .digits = "211", .full = 1, .dial = 1, .prefix = 1},
        {.pattern = "[2-9]11", .digits = "2115", .full = 0, .dial = 1, .prefix = 1},
        {.pattern = "[2-9xxx",
         .digits = "5",
         .full = 1,
         .dial = 1,
         .prefix = 0},  // a set without ']' ends at the end of the pattern
        {.pattern = "[2-9xxx", .digits = "55", .full = 0, .dial = 0, .prefix = 0},
        {.pattern = "[5-]x", .digits = "5", .full = 0, .dial = 0, .prefix = 0},
        {.pattern = "*xx", .digits = "*", .full = 0, .dial = 0, .prefix = 1},
        {.pattern = "*xx", .digits = "*01", .full = 1, .dial = 1, .prefix = 0},
        {.pattern = "", .digits = "1", .full = 0, .dial = 1, .prefix = 1},
        {.pattern = "x", .digits = "", .full = 0, .dial = 0, .prefix = 1},
    };
    for (const pattern_case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.digits);
        EXPECT_EQ(match_pattern(c.pattern, c.digits), c.full);
        // The longest number in the table has seven digits and just fits with its zero. What is
        // copied is left to the next test.
        char out[8] = "none";
        EXPECT_EQ(get_matching_prefix(c.pattern, c.digits, out, sizeof out), c.dial);
        EXPECT_EQ(matched_prefix(c.pattern, c.digits), c.prefix);
    }
}

// The word "none" shows whether the buffer was written. The match by '.' copies the number, cut to
// seven characters and the zero; the match by T also returns 2 but leaves the buffer alone, so a
// caller cannot tell from the result whether the text is new.
TEST(DialPlanPatterns, DialTimeTestCopiesTheDigitsExceptForAFinalT) {
    char out[8] = "none";
    EXPECT_EQ(get_matching_prefix("0x.", "0512345678", out, sizeof out), 2);
    EXPECT_STREQ(out, "0512345") << "cut to the buffer";
    std::strcpy(out, "none");
    EXPECT_EQ(get_matching_prefix("xxT", "12", out, sizeof out), 2);
    EXPECT_STREQ(out, "none");
}

// One call of dial_plan_matching without a chosen rule, so the whole plan is searched.
struct rewrite_case {
    // Rules stand between '|' and are tried from left to right. A '|' at the end adds an empty
    // last rule that takes any number unchanged, whereas an empty plan has no rule at all and
    // gives -1.
    const char *plan;
    const char *number;
    int result;
    const char *after;
    bool check_point;  // a failed prefix check is logged
    // The capacity the rewriter is told; the real array stays at 128 bytes. With 8, +12345 before
    // 12 makes seven characters and the zero, which fits, but +123456 would need nine bytes.
    std::size_t size = 128;
};

TEST(DialPlanRewrite, ActionsAndPlans) {
    // A rule is pattern:action, or an action alone. '-' strips a literal beginning and '+' puts
    // digits in front, in either order: -0+49 turns 0301234 into 301234 and then 49301234. An
    // action that starts with digits only checks them: 03+9 turns 0301 into 90301, and a '-' in
    // such a rule is compared but strips nothing. x empties the number. The log line is expected
    // for x and star_cmd too, although these return 0 and 2.
    const rewrite_case cases[] = {
        {.plan = "123:-123|",
         .number = "12345678",
         .result = 0,
         .after = "45678",
         .check_point = false},
        {.plan = "123:-123|",
         .number = "999",
         .result = 0,
         .after = "999",
         .check_point = false},  // the empty last rule takes it
        {.plan = "+00", .number = "4930", .result = 0, .after = "004930", .check_point = false},
        {.plan = "-0+49",
         .number = "0301234",
         .result = 0,
         .after = "49301234",
         .check_point = false},
        {.plan = "-0", .number = "1234", .result = -1, .after = "1234", .check_point = true},
        {.plan = "+49-0", .number = "0301", .result = 0, .after = "49301", .check_point = false},
        {.plan = "03+9", .number = "0301", .result = 0, .after = "90301", .check_point = false},
        {.plan = "03-0",
         .number = "0301",
         .result = 0,
         .after = "0301",
         .check_point = false},  // a head never strips
        {.plan = "03-1", .number = "0301", .result = -1, .after = "0301", .check_point = true},
        {.plan = "03+9-0", .number = "0301", .result = 0, .after = "90301", .check_point = false},
        {.plan = "0-3+1",
         .number = "0301",
         .result = -1,
         .after = "0301",
         .check_point = true},  // the strip part is "3+1" literally
        {.plan = "0-0+1", .number = "0+15", .result = 0, .after = "0+15", .check_point = false},
        {.plan = "x", .number = "1234", .result = 0, .after = "", .check_point = true},
        {.plan = "X9", .number = "1234", .result = 0, .after = "", .check_point = true},
        {.plan = "", .number = "1234", .result = -1, .after = "1234", .check_point = false},
        {.plan = "|", .number = "1234", .result = 0, .after = "1234", .check_point = false},
        {.plan = "*xx:star_cmd|",
         .number = "*01",
         .result = 2,
         .after = "*01",
         .check_point = true},
        {.plan = "*xx:STAR_CMD_SOMETHING",
         .number = "*05",
         .result = 2,
         .after = "*05",
         .check_point = true},
        {.plan = "*xx:star_cmd|",
         .number = "1234",
         .result = 0,
         .after = "1234",
         .check_point = false},
        {.plan = "9xxx:-9|xxxx:+1",
         .number = "5123",
         .result = 0,
         .after = "15123",
         .check_point = false},
        {.plan = "9xxx:-9|xxxx:+1",
         .number = "9123",
         .result = 0,
         .after = "123",
         .check_point = false},
        {.plan = "88:-88",
         .number = "880301234",
         .result = 0,
         .after = "0301234",
         .check_point = false},
        {.plan = "5551000:-5551000|88:-88|",
         .number = "880301234",
         .result = 0,
         .after = "0301234",
         .check_point = false},
        {.plan = "[2-9]11:", .number = "2115", .result = 0, .after = "2115", .check_point = false},
        {.plan = "0x.:", .number = "0512", .result = 0, .after = "0512", .check_point = false},
        {.plan = "0x.T:-0", .number = "0512", .result = 0, .after = "512", .check_point = false},
        {.plan = "9x:-9", .number = "9123", .result = -1, .after = "9123", .check_point = false},
        {.plan = ":-9", .number = "912", .result = 0, .after = "12", .check_point = false},
        // A rewritten number that would not fit is not made: the next rule takes the number.
        {.plan = "+123456|",
         .number = "12",
         .result = 0,
         .after = "12",
         .check_point = false,
         .size = 8},
        {.plan = "+12345|",
         .number = "12",
         .result = 0,
         .after = "1234512",
         .check_point = false,
         .size = 8},
    };
    for (const rewrite_case &c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " / " + c.number);
        // A new environment for each row keeps a CHECK POINT logged by an earlier row from
        // counting for this one.
        test_env env;
        char number[128];
        std::snprintf(number, sizeof number, "%s", c.number);
        // The plan is handed over in a writable array, so the text from the table is copied first.
        char plan[256];
        std::snprintf(plan, sizeof plan, "%s", c.plan);
        EXPECT_EQ(dial_plan_matching(number, c.size, plan, ""), c.result);
        EXPECT_STREQ(number, c.after);
        EXPECT_EQ(env.logged("CHECK POINT"), c.check_point);
    }
}

TEST(DialPlanRewrite, ChosenRuleAloneIsApplied) {
    test_env env;
    char number[128] = "95123";
    char plan[] = "9xxxx:-9|95xxx:-95";
    // Searching the whole plan would stop at 9xxxx:-9 and leave 5123. The chosen rule takes the
    // place of the plan, and the log names it alone.
    EXPECT_EQ(dial_plan_matching(number, sizeof number, plan, "95xxx:-95"), 0);
    EXPECT_STREQ(number, "123");
    EXPECT_TRUE(env.logged("dial plan: 95xxx:-95 input: 95123"));
}

TEST(DialPlanRewrite, OverlongRulesAreLeftOutWhole) {
    test_env env;
    std::string action = "+" + std::string(300, '1');
    std::string plan_text = "xxxx:" + action + "|xxxx:+2";
    // 512 bytes would hold the 304 digits the first rule would make, so only the length of the
    // rule can be the reason it is passed over. Had it been cut instead, the number would begin
    // with a run of ones.
    char number[512] = "1234";
    std::string plan = plan_text;
    EXPECT_EQ(dial_plan_matching(number, sizeof number, plan.data(), ""), 0);
    EXPECT_STREQ(number, "21234");
    EXPECT_TRUE(env.logged("longer than 255 characters"));
}

}  // namespace
