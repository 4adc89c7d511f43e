// The line plans from the configuration: the VoIP plan, the PSTN plan, the H.323 default plan.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "dial_plan/dial_plan_source.h"
#include "dial_plan/digit_map.h"
#include "dial_plan/plan_text.h"
#include "test_env.h"

namespace {

using cfg = std::map<std::string, std::string>;

// Returns the VoIP plan of a line, counted from 0, so that 0 reads the L1_ keys. The buffer is
// filled with '#' first: the plan compares equal only if the call writes it from the start and
// ends it with a zero.
std::string voip_plan(int line) {
    char out[DIAL_PLAN_SIZE];
    std::memset(out, '#', sizeof out);
    get_voip_dial_plan(line, out);
    return out;
}

// As voip_plan, for the other direction. This plan has no star rule, but the H.323 default rules
// may follow the line's own map.
std::string pstn_plan(int line) {
    char out[DIAL_PLAN_SIZE];
    std::memset(out, '#', sizeof out);
    get_pstn_dial_plan(line, out);
    return out;
}

TEST(DialPlanSource, VoipPlanStartsWithTheStarRule) {
    test_env env;
    EXPECT_EQ(voip_plan(0), "*xx:star_cmd|");
    env.set_cfg("L1_V_DIGIT_MAP", "");
    EXPECT_EQ(voip_plan(0), "*xx:star_cmd|");
    env.set_cfg("L1_V_DIGIT_MAP", "9xxx:-9");
    EXPECT_EQ(voip_plan(0), "*xx:star_cmd|9xxx:-9");
    EXPECT_EQ(voip_plan(1), "*xx:star_cmd|") << "line index 1 reads L2_V_DIGIT_MAP";
    EXPECT_FALSE(env.logged("cut"));
}

TEST(DialPlanSource, LinePlansAreCutAt255WithAWarningNamingLineAndKey) {
    test_env env;
    std::string map = "9xxx:-9|" + std::string(300, '1');
    env.set_cfg("L3_V_DIGIT_MAP", map);
    std::string plan = voip_plan(2);
    EXPECT_EQ(plan.size(), 255u);
    // The star rule takes 13 of the 255 characters, which leaves 242 for the map. The PSTN plan
    // below has no such rule and keeps 255. The cut falls wherever the limit is, even inside a
    // rule.
    EXPECT_EQ(plan, ("*xx:star_cmd|" + map).substr(0, 255));
    EXPECT_TRUE(env.logged("line 3: L3_V_DIGIT_MAP is cut after 242 of its 308 characters"));

    env.set_cfg("L3_P_DIGIT_MAP", map);
    EXPECT_EQ(pstn_plan(2), map.substr(0, 255));
    EXPECT_TRUE(env.logged("line 3: L3_P_DIGIT_MAP is cut after 255 of its 308 characters"));
}

struct pstn_case {
    const char *name;
    cfg keys;
    // Counted from 0, while the keys count from 1: the row line_mode passes 1 and reads the
    // H323_LINE2_ keys.
    int line;
    const char *plan;
};

TEST(DialPlanSource, PstnPlanWithTheH323DefaultPlan) {
    const cfg single = {{"ENDPOINT_TYPE", "H323"},
                        {"H323_CONFIG_MODE", "SINGLE_MODE"},
                        {"H323_PHONE_NUM", "5551000"},
                        {"H323_GW_PREFIX", "88"}};
    // Takes the map by value, so single stays unchanged and calls can be nested to change several
    // keys.
    auto with = [](cfg c, const char *key, const char *value) {
        c[key] = value;
        return c;
    };
    // A number or prefix N becomes the rule N:-N|, number before prefix, and an absent or empty
    // key adds none. The line's own map comes first, with a '|' put between only if it does not
    // end in one. In the group row no mode is set and membership needs the value 1, so group 3
    // with yes is left out.
    const pstn_case cases[] = {
        {"single", single, 0, "5551000:-5551000|88:-88|"},
        {"single_map_joined_with_bar", with(single, "L1_P_DIGIT_MAP", "0x.:"), 0,
         "0x.:|5551000:-5551000|88:-88|"},
        {"single_map_ending_in_bar", with(single, "L1_P_DIGIT_MAP", "0x.:|"), 0,
         "0x.:|5551000:-5551000|88:-88|"},
        {"single_empty_prefix", with(single, "H323_GW_PREFIX", ""), 0, "5551000:-5551000|"},
        {"sip", with(single, "ENDPOINT_TYPE", "SIP"), 0, ""},
        {"sip_map_alone", with(with(single, "ENDPOINT_TYPE", "SIP"), "L1_P_DIGIT_MAP", "123:-123|"),
         0, "123:-123|"},
        {"h323_lowercase_is_not_h323", with(single, "ENDPOINT_TYPE", "h323"), 0, ""},
        {"line_mode",
         {{"ENDPOINT_TYPE", "H323"},
          {"H323_CONFIG_MODE", "LINE_MODE"},
          {"H323_LINE2_NUMBER", "200"},
          {"H323_LINE2_GW_PREFIX", "7"},
          {"H323_LINE1_NUMBER", "100"}},
         1,
         "200:-200|7:-7|"},
        {"group_mode_in_group_order",
         {{"ENDPOINT_TYPE", "H323"},
          {"H323_L1_IN_G5", "1"},
          {"H323_L1_IN_G2", "1"},
          {"H323_L1_IN_G3", "yes"},
          {"H323_GROUP2_NUMBER", "22"},
          {"H323_GROUP2_GW_PREFIX", "2"},
          {"H323_GROUP3_NUMBER", "33"},
          {"H323_GROUP5_NUMBER", "55"},
          {"H323_GROUP5_GW_PREFIX", "5"}},
         0,
         "22:-22|2:-2|55:-55|5:-5|"},
    };
    for (const pstn_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Keys set for one row would otherwise still be there for the next.
        test_env env;
        for (auto &[k, v] : c.keys) env.set_cfg(k, v);
        EXPECT_EQ(pstn_plan(c.line), c.plan);
        EXPECT_TRUE(env.logged(std::string("dial_plan=") + c.plan));
        // This line is logged once for each plan, also in the rows that use no prefix.
        EXPECT_EQ(env.count_logged("prefix="), 1);
    }
}

TEST(DialPlanSource, DefaultRulesThatDoNotFitAreLeftOutWhole) {
    test_env env;
    env.set_cfg("ENDPOINT_TYPE", "H323");
    env.set_cfg("H323_CONFIG_MODE", "SINGLE_MODE");
    // Seventy digits make a rule of 143 characters, too long for the default plan. The short
    // prefix rule after it is still added.
    env.set_cfg("H323_PHONE_NUM", std::string(70, '5'));
    env.set_cfg("H323_GW_PREFIX", "88");
    char def[DEFAULT_PLAN_SIZE] = {};
    get_default_dial_plan(0, def);
    EXPECT_STREQ(def, "88:-88|");
    EXPECT_TRUE(env.logged("default plan: the rule of H323_PHONE_NUM left out"));

    // No room beside a long line map: no dangling '|' that would take every number.
    env.set_cfg("H323_PHONE_NUM", "5551000");
    env.set_cfg("L1_P_DIGIT_MAP", std::string(250, '1'));
    EXPECT_EQ(pstn_plan(0), std::string(250, '1'));
    // 237 characters, the '|' and the 17 of the first default rule make exactly 255, so 88:-88| no
    // longer fits. Beside 250 characters even that short rule would have made 258.
    env.set_cfg("L1_P_DIGIT_MAP", std::string(237, '1'));
    EXPECT_EQ(pstn_plan(0), std::string(237, '1') + "|5551000:-5551000|");
    EXPECT_TRUE(env.logged("line 1: default plan 5551000:-5551000|88:-88| left out in part"));
}

TEST(DialPlanSource, LoadedMapGoesInFrontWhileInUse) {
    test_env env;
    env.write_file("/tmp/digit_map", "9,1\n");
    load_digit_map();
    env.set_cfg("L1_P_DIGIT_MAP", "123:-123|");
    char out[DIGIT_MAP_SIZE];
    // No H.323 keys and no VoIP map are set, so the loaded rule is the only difference between the
    // two passes. Both builders must follow the key without another load.
    for (const char *use : {"1", "0"}) {
        SCOPED_TRACE(std::string("USE_LOADED_DIGIT_MAP ") + use);
        env.set_cfg("USE_LOADED_DIGIT_MAP", use);
        bool on = use[0] == '1';
        build_voip_digit_map(0, out);
        EXPECT_STREQ(out, on ? "09x:|*xx:star_cmd|" : "*xx:star_cmd|");
        build_pstn_digit_map(0, out);
        EXPECT_STREQ(out, on ? "09x:|123:-123|" : "123:-123|");
    }
    // The globals outlive env; left set, they would put 09x:| in front of plans in later tests
    // that switch the map on.
    digit_map_loaded = 0;
    d_plan_b[0] = '\0';
}

}  // namespace
