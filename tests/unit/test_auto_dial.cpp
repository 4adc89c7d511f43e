// The dialler: seizure at once, the pacing of every character, the end of the job, and its
// replacement and cancellation.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "call_line.h"
#include "fxo/auto_dial.h"
#include "fxo/hook.h"
#include "fxo/led.h"
#include "platform/framework.h"

namespace {

class AutoDial : public call_line {
  protected:
    // Steps 100 ms at a time and notes when each character reaches the DSP (ms after the
    // seizure), until the job ends or the limit passes. Returns the end time, -1 if none.
    int64_t run(std::vector<std::pair<char, int64_t>> *seen, int64_t limit_ms = 10000) {
        std::size_t had = 0;
        for (int64_t t = 100; t <= limit_ms; t += 100) {
            fw_advance(100);
            std::string d = dialled();
            for (; had < d.size(); ++had) seen->push_back({d[had], t});
            finish_dtmf();
            if (!ch->dialout) return t;
        }
        return -1;
    }
};

TEST_F(AutoDial, PacingOnEveryLineAndForPauses) {
    struct row {
        int line;
        const char *digits;
        std::vector<std::pair<char, int64_t>> dialled;
        int64_t end_ms;
    };
    // One line per row: a second channel on a line would share its DSP's records.
    const row rows[] = {
        {0, "123", {{'1', 2000}, {'2', 3000}, {'3', 3200}}, 3400},
        {3, "123", {{'1', 4000}, {'2', 5000}, {'3', 5200}}, 5400},
        {7, "9", {{'9', 4000}}, 5000},
        {4, "1,2", {{'1', 2000}, {'2', 4000}}, 4200},
        {1, "5", {{'5', 2000}}, 3000},
        {2, "*0#", {{'*', 2000}, {'0', 3000}, {'#', 3200}}, 3400},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.line) + " " + r.digits);
        make_line(r.line);
        dialout *job = auto_dial_create(ch, r.digits);
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(ch->dialout, job);
        EXPECT_TRUE(seized());
        EXPECT_EQ(ch->in_use, 1);
        EXPECT_TRUE(words().empty());  // the agent is not told by the dialler
        EXPECT_TRUE(env.logged(std::string("dial digit=") + r.digits));
        std::vector<std::pair<char, int64_t>> seen;
        EXPECT_EQ(run(&seen), r.end_ms);
        EXPECT_EQ(seen, r.dialled);
        EXPECT_TRUE(env.logged("dial out completed!"));
        EXPECT_TRUE(seized());  // the job ends; the line stays seized for call control
        fxo_hook_down(ch);
    }
}

TEST_F(AutoDial, SeizureTellsTheLedsAndStartsTheEchoFilterTimer) {
    make_line(0);
    auto_dial_create(ch, "1");
    EXPECT_EQ(fw_timer_remaining_ms(ch->ecfilter_timer), 15000);
    EXPECT_STREQ(ch->gain_state, "cnt");
    EXPECT_GT(tone_detect_requests(), 0);  // busy-tone detection on
    EXPECT_NE(ch->led->machine.state_name, nullptr);
    fxo_hook_down(ch);
}

TEST_F(AutoDial, EmptyNumberLeavesARunningJobAlone) {
    make_line(0);
    dialout *job = auto_dial_create(ch, "55");
    EXPECT_EQ(auto_dial_create(ch, ""), nullptr);
    EXPECT_EQ(auto_dial_create(ch, nullptr), nullptr);
    EXPECT_EQ(ch->dialout, job);
    fxo_hook_down(ch);
    clear_requests();
    EXPECT_EQ(auto_dial_create(ch, ""), nullptr);
    EXPECT_EQ(relay_writes(), 0);  // nothing seized for an empty number
}

TEST_F(AutoDial, NewJobReplacesTheRunningOneFromItsOwnInitialWait) {
    make_line(0);
    auto_dial_create(ch, "11");
    fw_advance(1500);
    env.logs.clear();
    auto_dial_create(ch, "2");
    EXPECT_TRUE(env.logged("dial out completed!"));  // the old job went first
    std::vector<std::pair<char, int64_t>> seen;
    EXPECT_EQ(run(&seen), 3000);
    EXPECT_EQ(seen, (std::vector<std::pair<char, int64_t>>{{'2', 2000}}));
    fxo_hook_down(ch);
}

TEST_F(AutoDial, ReleaseDuringTheInitialWaitDialsNothing) {
    make_line(0);
    auto_dial_create(ch, "123");
    fw_advance(1500);
    fxo_hook_down(ch);
    EXPECT_EQ(ch->dialout, nullptr);
    fw_advance(10000);
    EXPECT_EQ(dialled(), "");
    EXPECT_FALSE(seized());
}

}  // namespace

namespace {

// Jobs one after the other on a line, a long number among them (beyond the line's own storage:
// it gets a copy of its own), each dialled whole and from its own initial wait.
TEST_F(AutoDial, JobsOneAfterTheOtherAndALongNumberDialWhole) {
    make_line(0);
    std::string long_number(300, '5');
    long_number[0] = '1';
    long_number[299] = '9';
    for (const std::string &number : {std::string("12"), long_number, std::string("34")}) {
        SCOPED_TRACE(number.size());
        clear_requests();
        ASSERT_NE(auto_dial_create(ch, number.c_str()), nullptr);
        std::vector<std::pair<char, int64_t>> seen;
        int64_t end = run(&seen, 200000);
        EXPECT_EQ(end, 2000 + 1000 + 200 * int64_t(number.size() - 1));
        std::string got;
        for (auto &[c, t] : seen) got += c;
        EXPECT_EQ(got, number);
        fxo_hook_down(ch);
    }
}

}  // namespace
