// A finished number rewritten in each direction by the line's plans.
#include <gtest/gtest.h>

#include <cstring>

#include "dial_plan/dial_rewrite.h"
#include "dial_plan/digit_map.h"
#include "fxo/fxo_channel.h"
#include "test_env.h"

namespace {

// Runs finished numbers through the rewriting of each direction and checks the return value, the
// text changed in place and the rule state left in the channel. The PSTN side builds its plan from
// the H.323 keys and must ignore a chosen rule, while the VoIP side applies the chosen rule alone
// if there is one and otherwise the whole plan, loaded map first. Both leave chosen_rule empty, so
// it is set again before a call that needs it.
TEST(DialRewrite, PdialNumberThroughTheH323DefaultPlan) {
    test_env env;
    env.set_cfg("ENDPOINT_TYPE", "H323");
    env.set_cfg("H323_CONFIG_MODE", "SINGLE_MODE");
    env.set_cfg("H323_PHONE_NUM", "5551000");
    env.set_cfg("H323_GW_PREFIX", "88");
    fxo_channel ch{};
    std::strcpy(ch.chosen_rule, "9xxx:-9");  // left from an earlier dialling: not used
    ch.rule_exact = 1;
    char number[128] = "880301234";
    EXPECT_EQ(rewrite_pstn_number(&ch, number, sizeof number), 0);
    EXPECT_STREQ(number, "0301234");
    EXPECT_STREQ(ch.chosen_rule, "");
    EXPECT_EQ(ch.rule_exact, 0);

    // The keys give the plan 5551000:-5551000|88:-88|, so the first rule strips seven digits here.
    std::strcpy(number, "5551000123");
    rewrite_pstn_number(&ch, number, sizeof number);
    EXPECT_STREQ(number, "123");
    std::strcpy(number, "0301234");
    EXPECT_EQ(rewrite_pstn_number(&ch, number, sizeof number), 0) << "the empty last rule";
    EXPECT_STREQ(number, "0301234");
}

TEST(DialRewrite, VoipNumberByTheChosenRuleOrTheWholePlanWithTheMap) {
    test_env env;
    env.set_cfg("L1_V_DIGIT_MAP", "9xxx:-9");
    env.write_file("/tmp/digit_map", "9,3\n");
    load_digit_map();
    env.set_cfg("USE_LOADED_DIGIT_MAP", "1");
    fxo_channel ch{};
    char number[128] = "09123";
    EXPECT_EQ(rewrite_voip_number(&ch, number, sizeof number), 0);
    EXPECT_STREQ(number, "09123") << "the loaded rule 09xxx: comes first";
    EXPECT_TRUE(env.logged("dial plan: 09xxx:|*xx:star_cmd|9xxx:-9 input: 09123"));

    std::strcpy(ch.chosen_rule, "9xxx:-9");
    std::strcpy(number, "9123");
    EXPECT_EQ(rewrite_voip_number(&ch, number, sizeof number), 0);
    EXPECT_STREQ(number, "123");
    EXPECT_STREQ(ch.chosen_rule, "");
    // The loaded map outlives env, so it is emptied for the tests that follow.
    digit_map_loaded = 0;
    d_plan_b[0] = '\0';
}

}  // namespace
