// Status on demand: SIGUSR1 through the loop, the report's spacing, the loop's figures and
// the record of each line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent_test_channel.h"
#include "audio/dsp_control.h"
#include "busy_spin.h"
#include "diag/diag_events.h"
#include "fake_driver.h"
#include "fxo/line_status.h"
#include "platform/framework.h"
#include "test_env.h"

namespace {

// Global because the status handler and the log hook are plain functions with no context argument;
// the fixture empties both before each test.
int reports = 0;
std::vector<std::string> records;

void count_report() {
    ++reports;
}

void keep_record(int, const char *, const char *, int, const char *text) {
    records.push_back(text);
}

// Searching backwards from position 0 can match only at the very start, so this counts the records
// that begin with "loop: ".
int figure_records() {
    int n = 0;
    for (const auto &r : records) n += r.rfind("loop: ", 0) == 0;
    return n;
}

struct StatusReport : ::testing::Test {
    test_env env;
    void SetUp() override {
        reports = 0;
        records.clear();
    }
};

TEST_F(StatusReport, Sigusr1IsAnsweredByTheLoopAndNeverHidesSigterm) {
    fw_reset();
    fw_set_log_hook(keep_record);
    char arg0[] = "ata";
    char *argv[] = {arg0, nullptr};
    app_init(1, argv, 0, "ata");
    fw_set_status_handler(count_report);
    // raise returns only after the signal handler has run, so a count still at 0 shows that the
    // report is left to the loop.
    raise(SIGUSR1);
    EXPECT_EQ(reports, 0) << "the handler only notes the signal";
    // A storm that fills the signal pipe, then SIGTERM: the loop must still end.
    fw_timer *storm = create_timer(1, nullptr, [](void *) {
        // A Linux pipe holds 65536 bytes by default, so 70000 signals at one byte each exceed it.
        // The loop cannot drain the pipe while this callback runs, so the signal handler must not
        // block on a full pipe, and SIGTERM must get through all the same.
        for (int i = 0; i < 70000; ++i) raise(SIGUSR1);
        raise(SIGTERM);
    });
    // Ends the loop after 20 s if SIGTERM were lost, so that the test fails instead of hanging.
    fw_timer *deadline = create_timer(20000, nullptr, [](void *) { fw_stop(); });
    start_timer(storm, 1);
    start_timer(deadline, 1);
    EXPECT_EQ(app_run(), 0);
    EXPECT_TRUE(fw_timer_armed(deadline)) << "SIGTERM ended the loop, not the deadline";
    EXPECT_EQ(reports, 1) << "one report at once; the storm's is held back";
    EXPECT_EQ(figure_records(), 1);
    fw_set_log_hook(nullptr);
    fw_reset();
    // Passing no new action makes sigaction only read the current one.
    struct sigaction now {};
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "reset gives the signal back";
}

TEST_F(StatusReport, AStormGivesOneReportNowAndOneWhenTheSpellEnds) {
    fw_set_status_handler(count_report);
    fw_set_log_hook(keep_record);
    fw_request_status();
    EXPECT_EQ(reports, 1);
    // The thousand requests fall inside the 5 s after the first report and merge into a single
    // held one, due at 5000 ms.
    for (int i = 0; i < 1000; ++i) fw_request_status();
    EXPECT_EQ(reports, 1);
    fw_advance(4999);
    EXPECT_EQ(reports, 1);
    fw_advance(1);
    EXPECT_EQ(reports, 2) << "the held report comes 5 s after the last";
    // Twice the spacing, so a further held report would have shown by now.
    fw_advance(10000);
    EXPECT_EQ(reports, 2) << "nothing more was asked";
    fw_request_status();
    EXPECT_EQ(reports, 3) << "a request after a quiet spell is answered at once";
    // Each of the three reports wrote the loop's figures once, the held one included.
    EXPECT_EQ(figure_records(), 3);
}

TEST_F(StatusReport, FiguresCountCallbacksAndNameTheLongest) {
    fw_set_log_hook(keep_record);
    fw_timer *quick = create_timer(
        10, nullptr, [](void *) {}, "quick_one");
    fw_timer *slow = create_timer(
        20, nullptr, [](void *) { busy_for_us(2000); }, "slow_one");
    fw_timer *waiting = create_timer(
        1000, nullptr, [](void *) {}, "waiting_one");
    start_timer(quick, 1);
    start_timer(slow, 1);
    start_timer(waiting, 1);
    // The count runs from the start of the loop, so the test compares against a value taken just
    // before its own timers fire.
    uint64_t before = fw_loop_stats().callbacks;
    // At 30 ms the timers set for 10 and 20 ms have each fired once and are no longer armed; the
    // one set for 1000 ms is still waiting.
    fw_advance(30);
    fw_loop_figures l = fw_loop_stats();
    EXPECT_EQ(l.callbacks - before, 2u);
    EXPECT_STREQ(l.longest.name, "slow_one");
    EXPECT_TRUE(l.longest.timer);
    // Only a lower bound, 2 ms in nanoseconds, since a spin can take longer on a loaded machine.
    EXPECT_GE(l.longest.duration_ns, 2000000);
    EXPECT_EQ(l.timers_armed, 1) << "only waiting_one";
    fw_request_status();
    ASSERT_EQ(figure_records(), 1);
    const std::string &r = records.back();
    EXPECT_EQ(
        r.rfind("loop: " + std::to_string(before + 2) + " callbacks since start, longest ", 0), 0u)
        << r;
    EXPECT_NE(r.find("(timer callback of slow_one), 1 timers armed"), std::string::npos) << r;
    for (fw_timer *t : {quick, slow, waiting}) destroy_timer(t);
}

// A callback that waits is the longest as it ran, not in CPU time: that names the one that
// worked.
TEST_F(StatusReport, TheLongestInCpuTimeIsTheCallbackThatWorkedNotTheOneThatWaited) {
    fw_set_log_hook(keep_record);
    fw_set_cpu_time(true);  // as --cpu-time asks
    // The spin is timed on the thread's CPU clock, so the 1.5 ms are really worked even if the
    // thread is interrupted.
    fw_timer *working = create_timer(
        10, nullptr, [](void *) { busy_for_us(1500, CLOCK_THREAD_CPUTIME_ID); }, "working_one");
    fw_timer *waiting = create_timer(
        20, nullptr,
        [](void *) {
            timespec pause{0, 50 * 1000000};
            nanosleep(&pause, nullptr);  // what the measure must leave out
        },
        "sleeping_one");
    start_timer(working, 1);
    start_timer(waiting, 1);
    fw_advance(30);
    fw_loop_figures l = fw_loop_stats();
    EXPECT_STREQ(l.longest.name, "sleeping_one");
    EXPECT_GE(l.longest.duration_ns, 50000000);
    EXPECT_STREQ(l.longest_cpu.name, "working_one");
    EXPECT_GE(l.longest_cpu.duration_ns, 1500000);
    // The worker's CPU figure stays below the sleeper's elapsed time, which shows that the two
    // rankings are kept apart.
    EXPECT_LT(l.longest_cpu.duration_ns, l.longest.duration_ns);
    fw_request_status();
    ASSERT_EQ(figure_records(), 1);
    // At least the 1.5 ms it spun; an emulated clock may read more.
    const std::string cpu_mark = "; longest in CPU time ";
    std::size_t at = records.back().find(cpu_mark);
    ASSERT_NE(at, std::string::npos) << records.back();
    // atof reads the number right after the mark and stops at the first character that does not
    // belong to it.
    EXPECT_GE(std::atof(records.back().c_str() + at + cpu_mark.size()), 1.5) << records.back();
    EXPECT_NE(records.back().find("(timer callback of working_one)"), std::string::npos)
        << records.back();
    // Over the budget in each of its runs, the one that waited never.
    start_timer(working, 1);
    // The second run of the working timer. Both runs spin for at least 1.5 ms against a budget of
    // 1 ms, hence the count of 2 below.
    fw_advance(30);
    fw_over_budget over[FW_OVER_BUDGET_KINDS];
    // The return value is the number of entries filled in. The sleeper gets none, because its 50
    // ms were spent waiting and not on the CPU.
    ASSERT_EQ(fw_over_budget_callbacks(over, FW_OVER_BUDGET_KINDS), 1);
    EXPECT_STREQ(over[0].name, "working_one");
    EXPECT_TRUE(over[0].timer);
    EXPECT_EQ(over[0].times, 2u);
    EXPECT_GE(over[0].longest_ns, 1500000);
    fw_request_status();
    // The first report went out at 30 ms and this request comes at 60 ms, so it is held until 5030
    // ms. Advancing to 5060 ms passes that point.
    fw_advance(5000);  // a report 5 s after the last
    const std::string over_mark =
        "over budget: timer callback of working_one over 1 ms of CPU 2 times, longest ";
    // Searched for by its opening words, because the same report also writes the loop's figures
    // and the order is not relied on.
    auto record = std::find_if(records.begin(), records.end(),
                               [&](const std::string &r) { return r.rfind(over_mark, 0) == 0; });
    ASSERT_NE(record, records.end());
    EXPECT_GE(std::atof(record->c_str() + over_mark.size()), 1.5) << *record;
    for (fw_timer *t : {working, waiting}) destroy_timer(t);
}

TEST_F(StatusReport, EachLineReportsStateCallRelayTimersAndWords) {
    fake_driver drv;
    agent_test_channel a(0), b(2);
    a.ch->in_use = 1;
    a.ch->login = 1;
    // The same pin number is driven below through the control device; the report has to connect
    // the two to tell the relay's position.
    a.ch->hook_gpio = 0x12;
    a.ch->dsp.ctl_fd = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(a.ch->dsp.ctl_fd, 0);
    ASSERT_EQ(vpdsp_gpio_ctl(a.ch->dsp.ctl_fd, 0x12, 1), 0);
    // Without a control device nothing has driven a relay for this line, and the report must say
    // so instead of claiming open or closed.
    b.ch->dsp.ctl_fd = -1;
    // Neither timer is given a name here, so the words "ecfilter" and "unmute" in the record have
    // to come from the fields that hold them.
    fw_timer *ec = create_timer(15000, nullptr, [](void *) {});
    a.ch->ecfilter_timer = ec;
    start_timer(ec, 1);
    a.ch->dsp.unmute_timer = create_timer(1000, nullptr, [](void *) {});
    start_timer(a.ch->dsp.unmute_timer, 1);

    env.logs.clear();
    fxo_log_status();
    std::vector<std::string> lines;
    for (const auto &r : env.logs)
        if (r.text.rfind("line ", 0) == 0) lines.push_back(r.text);
    ASSERT_EQ(lines.size(), 2u) << "one record per served line, none for line 1";
    std::string state = a.ch->machine.state_name ? a.ch->machine.state_name : "(no state)";
    // Compared only up to "to agent ", which leaves the text after it open.
    EXPECT_EQ(lines[0].rfind("line 0: " + state +
                                 ", in_use 1, login 1, hook relay closed (off "
                                 "hook), timers ecfilter,unmute, to agent ",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[1].find("line 2: "), std::string::npos) << lines[1];
    EXPECT_NE(lines[1].find("in_use 0, login 0, hook relay not driven, timers none"),
              std::string::npos)
        << lines[1];

    // Driving the same pin to 0 must turn the next record from closed to open, so the position is
    // not remembered from the first report.
    ASSERT_EQ(vpdsp_gpio_ctl(a.ch->dsp.ctl_fd, 0x12, 0), 0);
    env.logs.clear();
    fxo_log_status();
    ASSERT_FALSE(env.logs.empty());
    EXPECT_NE(env.logs[0].text.find("hook relay open (on hook)"), std::string::npos)
        << env.logs[0].text;
    dev_close(a.ch->dsp.ctl_fd);
}

TEST_F(StatusReport, TheReportEndsWithEachLinesCounters) {
    static const char idle[] = "FXO IDLE STATE", dial[] = "FXO DIAL STATE";
    for (int line : {0, 3}) diag_state(line, nullptr, idle, nullptr);
    diag_from_agent(3, "SVRD");
    diag_state(3, idle, dial, "PSTNIncoming");
    diag_state(3, dial, idle, "BZ_TONE_DETECTED");
    env.logs.clear();
    fw_request_status();  // the handler start-up installs
    std::vector<std::string> counters;
    for (const auto &r : env.logs)
        if (r.text.find(" counters: ") != std::string::npos) counters.push_back(r.text);
    ASSERT_EQ(counters.size(), 2u) << "one record per line the daemon runs";
    EXPECT_EQ(counters[0].rfind("line 0 counters: calls 0,", 0), 0u) << counters[0];
    // The comma belongs to the match: without it, "calls 1" would also accept 10 or more.
    EXPECT_EQ(counters[1].rfind("line 3 counters: calls 1,", 0), 0u) << counters[1];
    EXPECT_NE(counters[1].find("busy_tone_releases 1"), std::string::npos) << counters[1];
    EXPECT_NE(counters[1].find("agent_logins 1"), std::string::npos) << counters[1];
}

}  // namespace
