// The dial-state key step: storing a key, trying the rules, dialling on '#'.
#include <gtest/gtest.h>

#include <cstring>

#include "dial_plan/dial_key.h"
#include "fxo/fxo_channel.h"
#include "test_env.h"

namespace {

// The step returns 0 while more keys are needed, 1 when a rule is complete and 2 for '#'. The
// zeroed channel reads the plan of L1.
TEST(DialKey, EachKindOfKey) {
    test_env env;
    env.set_cfg("L1_V_DIGIT_MAP", "1*xx:");
    fxo_channel ch{};
    char digits[128] = {};
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '1'), 0);
    EXPECT_STREQ(ch.prefix_rule, "");
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '*'), 0);
    EXPECT_STREQ(ch.prefix_rule, "") << "'*' is stored untried";
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '2'), 0);
    // With this key the digits are 1*23, which fills both x of 1*xx, so the result turns to 1.
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '3'), 1);
    EXPECT_STREQ(digits, "1*23");
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '#'), 2);
    EXPECT_STREQ(digits, "1*23#");

    // The rule fields are filled by hand so that clearing each of them can be seen.
    std::strcpy(ch.prefix_rule, "1xx");
    std::strcpy(ch.chosen_rule, "1xx:");
    ch.rule_exact = 1;
    clear_dial_rules(&ch);
    EXPECT_STREQ(ch.prefix_rule, "");
    EXPECT_STREQ(ch.chosen_rule, "");
    EXPECT_EQ(ch.rule_exact, 0);
}

// The buffer of five holds four keys and the NUL, so the '*' takes the last free place and both
// later keys are dropped. Neither may write past the end or lose its effect.
TEST(DialKey, KeysBeyondTheBufferAreNotStoredButStillAct) {
    test_env env;
    fxo_channel ch{};
    env.set_cfg("L1_V_DIGIT_MAP", "1xxx:");
    char digits[5] = "123";
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '*'), 0);
    EXPECT_STREQ(digits, "123*");
    // The '*' was stored untried; the dropped 4 tries the rules on what is held.
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '4'), 1);
    EXPECT_STREQ(digits, "123*");
    // Unlike in the test above, the '#' finds no room and is not added to the digits, yet the
    // result is still 2.
    EXPECT_EQ(dial_key_step(&ch, digits, sizeof digits, '#'), 2) << "'#' dials what is held";
    EXPECT_STREQ(digits, "123*");
}

}  // namespace
