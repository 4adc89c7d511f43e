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

enum class keyed { direct, handlers };

struct collect_case {
    const char *name;
    const char *map;  // "L1_V_DIGIT_MAP"; null: absent
    const char *keys;
    keyed how;                 // match_dial_rule after every key, or the dial-state key step
    const char *results;       // match result after each key
    const char *prefix_trace;  // prefix_rule after each key, joined by ','; null: not checked
    const char *chosen;        // chosen_rule after the last key
    int rule_exact;
    int rewrite;  // what the dial-out's rewriting returns
    const char *sent;
};

const collect_case collect_cases[] = {
    {"strip9", "9xxx:-9|95xxxx:-95", "9123", keyed::direct, "0001", "9xxx,9xxx,9xxx,", "9xxx:-9", 0,
     0, "123"},
    // At 9512 the rule 9xxx matches fully but is not prefix_rule: the dialling goes on.
    {"strip95", "9xxx:-9|95xxxx:-95", "951234", keyed::direct, "000001",
     "9xxx,95xxxx,95xxxx,95xxxx,95xxxx,", "95xxxx:-95", 0, 0, "1234"},
    {"same_fixed_part_later_wins", "9xxx:|9xxxxx:", "912345", keyed::direct, "000001", nullptr,
     "9xxxxx:", 0, 0, "912345"},
    {"same_fixed_part_other_order", "9xxxxx:|9xxx:", "9123", keyed::direct, "0001", nullptr,
     "9xxx:", 0, 0, "9123"},
    {"star_code_direct", nullptr, "*01", keyed::direct, "001", "*xx,*xx,", "*xx:star_cmd", 0, 2,
     "*01"},
    // The key handlers store '*' untried, so *xx never becomes prefix_rule: the number still
    // completes, with no chosen rule, and the whole plan finds the star command.
    {"star_code_keyed", nullptr, "*01", keyed::handlers, "001", ",,", "", 0, 2, "*01"},
    {"no_fixed_part", "xxxx:", "1234", keyed::direct, "0001", ",,,", "", 0, 0, "1234"},
    {"fixed_number_waits_for_timeout", "911|", "911", keyed::direct, "000", ",,", "", 1, 0, "911"},
    {"dot_completes", "0x.", "05", keyed::direct, "02", "0x.,", "0x.", 0, -1, "05"},
    {"range_set", "[2-9]xxx:", "2345", keyed::direct, "0001", "[2-9]xxx,[2-9]xxx,[2-9]xxx,",
     "[2-9]xxx:", 0, 0, "2345"},
    {"range_set_outside", "[2-9]xxx:", "1234", keyed::direct, "0000", ",,,", "", 0, -1, "1234"},
    {"final_t", "9xxT:-9", "912", keyed::direct, "002", nullptr, "9xxT:-9", 0, 0, "12"},
    // A '*' inside a rule: with the key step the rule is tried only from the next digit on.
    {"star_inside_rule_direct", "9*xx:-9*", "9*12", keyed::direct, "0001", ",9*xx,9*xx,",
     "9*xx:-9*", 0, 0, "12"},
    {"star_inside_rule_keyed", "9*xx:-9*", "9*12", keyed::handlers, "0001", ",,,", "", 0, 0, "12"},
    {"clearing_action", "9xxx:x", "9123", keyed::direct, "0001", nullptr, "9xxx:x", 0, 0, ""},
};

class DialPlanMatch : public ::testing::Test {
  protected:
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
            clear_dial_rules(&ch);
            char digits[128] = {};
            std::string results, trace;
            for (const char *k = c.keys; *k; ++k) {
                int r;
                if (how == keyed::direct) {
                    digits[std::strlen(digits)] = *k;
                    r = match_dial_rule(&ch, digits);
                } else {
                    r = dial_key_step(&ch, digits, sizeof digits, *k);
                }
                results += char('0' + r);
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

            EXPECT_EQ(rewrite_voip_number(&ch, digits, sizeof digits), c.rewrite);
            EXPECT_STREQ(digits, c.sent);
            EXPECT_STREQ(ch.chosen_rule, "");
            EXPECT_EQ(ch.rule_exact, 0);
        }
    }
}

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
    EXPECT_STREQ(ch.prefix_rule, "");
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '2'), 0);
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '3'), 0) << "9xxxx may not complete";
    EXPECT_STREQ(digits, "91123");
}

TEST_F(DialPlanMatch, LoadedMapTakesPartWhileSwitchedOn) {
    env.write_file("/tmp/digit_map", "9,3\n");
    load_digit_map();
    env.set_cfg("L1_V_DIGIT_MAP", "1xxx:");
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
    digit_map_loaded = 0;
    d_plan_b[0] = '\0';
}

struct pattern_case {
    const char *pattern;
    const char *digits;
    int full;    // match_pattern
    int dial;    // get_matching_prefix
    int prefix;  // matched_prefix
};

TEST(DialPlanPatterns, ThreeTests) {
    const pattern_case cases[] = {
        {"95xxxx", "95", 0, 0, 1},
        {"95xxxx", "9", 0, 0, 0},
        {"95xxxx", "951", 0, 0, 0},
        {"95xxxx", "951234", 1, 1, 0},
        {"95xxxx", "9512345", 0, 0, 0},
        {"911", "911", 1, 1, 1},
        {"911", "9115", 0, 1, 1},  // a pattern without x matches the number's beginning
        {"911", "91", 0, 0, 0},
        {"0x.", "0", 0, 0, 1},
        {"0x.", "05", 2, 2, 0},
        {"0x.", "05123", 2, 2, 0},
        {"0x.T", "05", 2, 2, 0},
        {"xxT", "12", 2, 2, 0},
        {"xxT", "123", 0, 0, 0},
        {"XxX", "123", 1, 1, 0},
        {"[2-9]xxx", "2", 0, 0, 1},
        {"[2-9]xxx", "2345", 1, 1, 0},
        {"[2-9]xxx", "1234", 0, 0, 0},
        {"[9-2]x", "55", 1, 1, 0},  // a range in either order
        {"[-5]x", "35", 1, 1, 0},   // a leading '-' starts from code 1
        {"[24]x", "45", 1, 1, 0},
        {"[24]x", "4", 0, 0, 0},  // the prefix test takes only a range of numbers
        {"[2-9]11", "211", 1, 1, 1},
        {"[2-9]11", "2115", 0, 1, 1},
        {"[2-9xxx", "5", 1, 1, 0},  // a set without ']' ends at the end of the pattern
        {"[2-9xxx", "55", 0, 0, 0},
        {"[5-]x", "5", 0, 0, 0},
        {"*xx", "*", 0, 0, 1},
        {"*xx", "*01", 1, 1, 0},
        {"", "1", 0, 1, 1},
        {"x", "", 0, 0, 1},
    };
    for (const pattern_case &c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.digits);
        EXPECT_EQ(match_pattern(c.pattern, c.digits), c.full);
        char out[8] = "none";
        EXPECT_EQ(get_matching_prefix(c.pattern, c.digits, out, sizeof out), c.dial);
        EXPECT_EQ(matched_prefix(c.pattern, c.digits), c.prefix);
    }
}

TEST(DialPlanPatterns, DialTimeTestCopiesTheDigitsExceptForAFinalT) {
    char out[8] = "none";
    EXPECT_EQ(get_matching_prefix("0x.", "0512345678", out, sizeof out), 2);
    EXPECT_STREQ(out, "0512345") << "cut to the buffer";
    std::strcpy(out, "none");
    EXPECT_EQ(get_matching_prefix("xxT", "12", out, sizeof out), 2);
    EXPECT_STREQ(out, "none");
}

struct rewrite_case {
    const char *plan;
    const char *number;
    int result;
    const char *after;
    bool check_point;  // a failed prefix check is logged
    std::size_t size = 128;
};

TEST(DialPlanRewrite, ActionsAndPlans) {
    const rewrite_case cases[] = {
        {"123:-123|", "12345678", 0, "45678", false},
        {"123:-123|", "999", 0, "999", false},  // the empty last rule takes it
        {"+00", "4930", 0, "004930", false},
        {"-0+49", "0301234", 0, "49301234", false},
        {"-0", "1234", -1, "1234", true},
        {"+49-0", "0301", 0, "49301", false},
        {"03+9", "0301", 0, "90301", false},
        {"03-0", "0301", 0, "0301", false},  // a head never strips
        {"03-1", "0301", -1, "0301", true},
        {"03+9-0", "0301", 0, "90301", false},
        {"0-3+1", "0301", -1, "0301", true},  // the strip part is "3+1" literally
        {"0-0+1", "0+15", 0, "0+15", false},
        {"x", "1234", 0, "", true},
        {"X9", "1234", 0, "", true},
        {"", "1234", -1, "1234", false},
        {"|", "1234", 0, "1234", false},
        {"*xx:star_cmd|", "*01", 2, "*01", true},
        {"*xx:STAR_CMD_SOMETHING", "*05", 2, "*05", true},
        {"*xx:star_cmd|", "1234", 0, "1234", false},
        {"9xxx:-9|xxxx:+1", "5123", 0, "15123", false},
        {"9xxx:-9|xxxx:+1", "9123", 0, "123", false},
        {"88:-88", "880301234", 0, "0301234", false},
        {"5551000:-5551000|88:-88|", "880301234", 0, "0301234", false},
        {"[2-9]11:", "2115", 0, "2115", false},
        {"0x.:", "0512", 0, "0512", false},
        {"0x.T:-0", "0512", 0, "512", false},
        {"9x:-9", "9123", -1, "9123", false},
        {":-9", "912", 0, "12", false},
        // A rewritten number that would not fit is not made: the next rule takes the number.
        {"+123456|", "12", 0, "12", false, 8},
        {"+12345|", "12", 0, "1234512", false, 8},
    };
    for (const rewrite_case &c : cases) {
        SCOPED_TRACE(std::string(c.plan) + " / " + c.number);
        test_env env;
        char number[128];
        std::snprintf(number, sizeof number, "%s", c.number);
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
    EXPECT_EQ(dial_plan_matching(number, sizeof number, plan, "95xxx:-95"), 0);
    EXPECT_STREQ(number, "123");
    EXPECT_TRUE(env.logged("dial plan: 95xxx:-95 input: 95123"));
}

TEST(DialPlanRewrite, OverlongRulesAreLeftOutWhole) {
    test_env env;
    std::string action = "+" + std::string(300, '1');
    std::string plan_text = "xxxx:" + action + "|xxxx:+2";
    char number[512] = "1234";
    std::string plan = plan_text;
    EXPECT_EQ(dial_plan_matching(number, sizeof number, plan.data(), ""), 0);
    EXPECT_STREQ(number, "21234");
    EXPECT_TRUE(env.logged("longer than 255 characters"));
}

}  // namespace
