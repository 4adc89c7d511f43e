// Checking a plan for rules written wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dial_plan/dial_plan_check.h"

namespace {

struct check_case {
    const char *plan;
    std::vector<std::string> found;  // "rule:character what-prefix"
};

TEST(DialPlanCheck, FindsWhatCanNeverMatchAsWritten) {
    const std::string long_rule = std::string(130, 'x') + ":";
    const check_case cases[] = {
        {"*xx:star_cmd|9xxx:-9|95xxxx:-95|[2-9]xxxxxx|1xxxxxxxxxx|0x.|0x.T|", {}},
        {"[2-9xxx", {"1:1 set without ']'"}},
        {"9xxx|[5-]xx:", {"2:3 range without an end"}},
        {"[24]xx", {"1:1 set is not one range"}},
        {":-9|9xxx", {"1:1 action without its rule"}},
        {":", {"1:1 action without its rule"}},
        {"0x.5", {"1:3 '.' not at the end"}},
        {"9Txx", {"1:2 'T' not at the end"}},
        {"9xxx||95xxxx", {"2:1 empty rule"}},
        {"|", {"1:1 empty rule"}},
        {"", {}},
        {long_rule.c_str(), {"1:128 longer than 127"}},
    };
    for (const check_case &c : cases) {
        SCOPED_TRACE(c.plan);
        rule_problem out[8];
        int n = check_dial_plan(c.plan, out, 8);
        ASSERT_EQ(n, int(c.found.size()));
        for (int i = 0; i < n; ++i) {
            std::string got = std::to_string(out[i].rule) + ":" + std::to_string(out[i].character) +
                              " " + out[i].what;
            EXPECT_EQ(got.rfind(c.found[std::size_t(i)], 0), 0u) << got;
        }
    }
}

TEST(DialPlanCheck, CountsBeyondWhatItWrites) {
    rule_problem out[1];
    EXPECT_EQ(check_dial_plan("[1|[2|[3", out, 1), 3);
    EXPECT_EQ(out[0].rule, 1);
}

}  // namespace
