// Checking a plan for rules written wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dial_plan/dial_plan_check.h"

namespace {

// plan is a plain pointer, so the text behind it, such as long_rule, has to outlive the case.
struct check_case {
    const char *plan;
    std::vector<std::string> found;  // "rule:character what-prefix"
};

// Rules and characters are both counted from 1 here: in "0x.5" the dot is character 3 of rule 1.
TEST(DialPlanCheck, FindsWhatCanNeverMatchAsWritten) {
    // 130 x and the colon make 131 characters. The report points at 128, the first one beyond the
    // limit of 127.
    const std::string long_rule = std::string(130, 'x') + ":";
    // A '|' at the very end does not open another rule, so the first plan has no fault, and "|"
    // alone has one empty rule, not two. An empty plan has no rules and nothing to report.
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
        // This has to stop the test on a mismatch, because the loop below uses n to index both
        // found and out.
        ASSERT_EQ(n, int(c.found.size()));
        for (int i = 0; i < n; ++i) {
            std::string got = std::to_string(out[i].rule) + ":" + std::to_string(out[i].character) +
                              " " + out[i].what;
            // Only the start is compared, so the rest of a message can be reworded without
            // touching the table.
            EXPECT_EQ(got.rfind(c.found[std::size_t(i)], 0), 0u) << got;
        }
    }
}

// The one reading of the rules both checks word: every fault of every rule, in order, with
// where it is (ata-cfg reports a rule's first fault that keeps it from ever matching).
TEST(DialPlanCheck, OneReadingFindsEveryFaultOfEveryRuleInOrder) {
    using k = rule_fault_kind;
    // Here at counts from 0, unlike the character of check_dial_plan: the dot in "1]y.5T9" is at
    // 3. Faults come in the order they are found, not by position, so in "[2y]x" the bad character
    // at 2 precedes the fault of the whole set, which is placed at its bracket, 0.
    struct row {
        const char *plan;
        std::vector<std::string> found;  // "rule:at kind"
    } rows[] = {
        {"[2-9]xx|0x.T|*xx:star_cmd", {}},
        {"[]1", {"1:0 empty_set", "1:0 not_a_range"}},
        {"[5-]x", {"1:0 range_without_end"}},
        {"[2y]x", {"1:2 set_char_not_a_key", "1:0 not_a_range"}},
        {"1]y.5T9", {"1:1 close", "1:2 char", "1:3 dot", "1:5 t"}},
        {"9||:x|[12", {"2:0 empty_rule", "3:0 action", "4:0 unclosed"}},
    };
    // The switch has no default, so a compiler that warns about unhandled enumerators can point
    // out a new kind. The "?" after it is for a value outside the list.
    auto name = [](k kind) -> std::string {
        switch (kind) {
            case k::empty_rule:
                return "empty_rule";
            case k::action_without_pattern:
                return "action";
            case k::unclosed_set:
                return "unclosed";
            case k::empty_set:
                return "empty_set";
            case k::range_without_end:
                return "range_without_end";
            case k::set_char_not_a_key:
                return "set_char_not_a_key";
            case k::set_not_a_range:
                return "not_a_range";
            case k::close_without_open:
                return "close";
            case k::dot_not_at_end:
                return "dot";
            case k::t_not_at_end:
                return "t";
            case k::char_not_a_key:
                return "char";
            case k::too_long_to_collect:
                return "long_collect";
            case k::too_long_to_rewrite:
                return "long_rewrite";
        }
        return "?";
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.plan);
        // The callback captures nothing and reaches its state only through ctx, so the list and
        // the naming function travel together in this struct.
        struct seen {
            std::vector<std::string> faults;
            decltype(name) &name_of;
        } got{{}, name};
        scan_dial_plan(
            r.plan, std::string(r.plan).size(),
            [](void *ctx, const rule_fault &f) {
                auto &g = *static_cast<seen *>(ctx);
                g.faults.push_back(std::to_string(f.rule) + ":" + std::to_string(f.at) + " " +
                                   g.name_of(f.kind));
            },
            &got);
        EXPECT_EQ(got.faults, r.found);
    }
    // A plan is read to its given length, not to a NUL.
    struct counted {
        int n = 0;
    } c;
    // Length 2 covers just "[1", one unclosed set. Reading on to the NUL would find a second one
    // in "[2".
    scan_dial_plan(
        "[1|[2", 2, [](void *ctx, const rule_fault &) { ++static_cast<counted *>(ctx)->n; }, &c);
    EXPECT_EQ(c.n, 1);
}

// The return value is the number of faults found, not the number written: three here, with room
// for one. A caller must therefore limit its loop to the size of its own array.
TEST(DialPlanCheck, CountsBeyondWhatItWrites) {
    rule_problem out[1];
    EXPECT_EQ(check_dial_plan("[1|[2|[3", out, 1), 3);
    EXPECT_EQ(out[0].rule, 1);
}

}  // namespace
