// Appending whole rules to a bounded plan.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dial_plan/plan_text.h"

namespace {

TEST(PlanText, OnlyWholeRulesAreAppended) {
    struct {
        const char *dst;
        std::size_t cap;
        const char *src;
        const char *after;
        std::size_t left_out;
    } cases[] = {
        {"ab|", 16, "1xx:|2xx:|", "ab|1xx:|2xx:|", 0},
        {"ab|", 12, "1xx:|2xx:|", "ab|1xx:|", 5},
        {"ab|", 8, "1xx:|2xx:|", "ab|", 10},
        {"ab|", 9, "1xx:|2xx", "ab|1xx:|", 3},
        {"", 4, "123", "123", 0},
        {"", 3, "123", "", 3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " + " + c.src + " in " + std::to_string(c.cap));
        char buf[32];
        std::memset(buf, '#', sizeof buf);
        std::strcpy(buf, c.dst);
        EXPECT_EQ(append_whole_rules(buf, c.cap, c.src, std::strlen(c.src)), c.left_out);
        EXPECT_STREQ(buf, c.after);
        EXPECT_EQ(buf[c.cap], '#') << "nothing written past the buffer";
    }
}

}  // namespace
