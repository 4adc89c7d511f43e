// Appending whole rules to a bounded plan.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "dial_plan/plan_text.h"

namespace {

// Checks that append_whole_rules adds only rules that fit complete, and that it returns how many
// source characters it left out. The capacity includes the terminating zero: ab| and 1xx:| need
// nine bytes, so with eight nothing is added.
TEST(PlanText, OnlyWholeRulesAreAppended) {
    struct {
        const char *dst;
        std::size_t cap;
        const char *src;
        const char *after;
        std::size_t left_out;
    } cases[] = {
        {.dst = "ab|", .cap = 16, .src = "1xx:|2xx:|", .after = "ab|1xx:|2xx:|", .left_out = 0},
        {.dst = "ab|", .cap = 12, .src = "1xx:|2xx:|", .after = "ab|1xx:|", .left_out = 5},
        {.dst = "ab|", .cap = 8, .src = "1xx:|2xx:|", .after = "ab|", .left_out = 10},
        {.dst = "ab|", .cap = 9, .src = "1xx:|2xx", .after = "ab|1xx:|", .left_out = 3},
        {.dst = "", .cap = 4, .src = "123", .after = "123", .left_out = 0},
        {.dst = "", .cap = 3, .src = "123", .after = "", .left_out = 3},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.dst) + " + " + c.src + " in " + std::to_string(c.cap));
        char buf[32];
        // The fill makes a write at buf[cap] visible; the array is larger than any cap here, so
        // reading there stays in bounds.
        std::memset(buf, '#', sizeof buf);
        std::strcpy(buf, c.dst);
        EXPECT_EQ(append_whole_rules(buf, c.cap, c.src, std::strlen(c.src)), c.left_out);
        EXPECT_STREQ(buf, c.after);
        EXPECT_EQ(buf[c.cap], '#') << "nothing written past the buffer";
    }
}

}  // namespace
