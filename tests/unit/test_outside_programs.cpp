#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_driver.h"
#include "fxo/dsp_recovery.h"
#include "fxo/fxo_channel.h"
#include "fxo/line_gain.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "test_env.h"
#include "utils/outside_programs.h"

namespace {

constexpr const char *kLogVar = "ATA_TEST_PROGRAM_LOG";

// The programs the daemon starts are this test binary under another name: before main runs,
// a copy started as "set_gain" or "reload_dsp" appends its whole argument list, argv[0]
// included, as one line to the file named in the environment, and ends. A copy started as
// "report_signals" appends whether it started with signals blocked and the dispositions of
// SIGPIPE and SIGCHLD instead.
__attribute__((constructor)) void act_as_outside_program() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::stringstream ss(cmdline);
    for (std::string a; std::getline(ss, a, '\0');) args.push_back(a);
    if (args.empty() || (args[0] != "set_gain" && args[0] != "reload_dsp" &&
                         args[0] != "report_signals" && args[0] != "report_priority"))
        return;
    std::string line;
    if (args[0] == "report_priority") {
        errno = 0;
        line = "nice=" + std::to_string(getpriority(PRIO_PROCESS, 0));
    } else if (args[0] == "report_signals") {
        sigset_t blocked;
        sigprocmask(SIG_SETMASK, nullptr, &blocked);
        line = sigisemptyset(&blocked) ? "none blocked" : "some blocked";
        for (int sig : {SIGPIPE, SIGCHLD}) {
            struct sigaction sa {};
            sigaction(sig, nullptr, &sa);
            line += std::string(line.empty() ? "" : " ") +
                    (sig == SIGPIPE ? "SIGPIPE=" : "SIGCHLD=") +
                    (sa.sa_handler == SIG_DFL   ? "default"
                     : sa.sa_handler == SIG_IGN ? "ignored"
                                                : "caught");
        }
    } else {
        for (auto &a : args) line += (line.empty() ? "" : " ") + a;
    }
    line += "\n";
    if (const char *log = std::getenv(kLogVar)) {
        int f = open(log, O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (f >= 0 && write(f, line.data(), line.size()) < 0) _exit(2);
    }
    _exit(0);
}

class OutsideProgramsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        log_path = env.path("/tmp/programs.log");
        setenv(kLogVar, log_path.c_str(), 1);
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        for (const char *p : {"/usr/bin/set_gain", "/usr/bin/reload_dsp"})
            std::filesystem::create_symlink(self, env.path(p));
    }
    void TearDown() override { unsetenv(kLogVar); }

    // Waits for every child started so far and returns their argument lists, sorted. The
    // children run in parallel, so only the set of lines is fixed, not their order.
    std::vector<std::string> finished_programs(int *started = nullptr, int *nonzero = nullptr) {
        EXPECT_TRUE(spawn_wait_launched(10000)) << "the launcher did not start every program";
        int n = 0, bad = 0, status;
        while (waitpid(-1, &status, 0) > 0) {
            ++n;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
        }
        EXPECT_EQ(errno, ECHILD);
        if (started) *started = n;
        if (nonzero) *nonzero = bad;
        std::vector<std::string> lines;
        std::ifstream in(log_path);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::sort(lines.begin(), lines.end());
        std::filesystem::remove(log_path);
        return lines;
    }

    test_env env;
    std::string log_path;
};

using lines = std::vector<std::string>;

TEST_F(OutsideProgramsTest, SetGainStartsTheProgramOnlyWhenTheSetChanges) {
    fxo_channel ch{};
    ch.id = 3;
    struct {
        std::vector<const char *> sets;
        lines expected;
    } cases[] = {
        {{"cnt", "cnt"}, {"set_gain 3 cnt"}},
        {{"idle", "cnt", "idle"}, {"set_gain 3 cnt", "set_gain 3 idle", "set_gain 3 idle"}},
        {{"idle"}, {}},  // already "idle" from the case before
        {{"ecfilter", "ecfilter", "cnt"}, {"set_gain 3 cnt", "set_gain 3 ecfilter"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.sets.size());
        for (const char *s : c.sets) set_gain(&ch, s);
        int started = 0;
        EXPECT_EQ(finished_programs(&started), c.expected);
        EXPECT_EQ(started, int(c.expected.size()));
    }
    EXPECT_STREQ(ch.gain_state, "cnt");
    EXPECT_TRUE(env.logged("channel=3 state=cnt"));
}

TEST_F(OutsideProgramsTest, SetGainOnAMissingProgramStillRemembersTheSet) {
    std::filesystem::remove(env.path("/usr/bin/set_gain"));
    fxo_channel ch{};
    ch.id = 0;
    set_gain(&ch, "idle");
    int started = 0, nonzero = 0;
    EXPECT_EQ(finished_programs(&started, &nonzero), lines{});
    EXPECT_EQ(started, 1);  // the child ran and ended at once with status 0
    EXPECT_EQ(nonzero, 0);
    EXPECT_STREQ(ch.gain_state, "idle");
    set_gain(&ch, "idle");
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // not started again
}

TEST_F(OutsideProgramsTest, ReloadDspOnlyWithAnAutomaticReloadCount) {
    struct {
        const char *count;  // null: absent
        lines expected;
    } cases[] = {
        {nullptr, {}},
        {"0", {}},
        {"-4", {}},
        {"5", {"reload_dsp 1", "reload_dsp 2"}},
        {"30", {"reload_dsp 1", "reload_dsp 2"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.count ? c.count : "(absent)");
        if (c.count) env.set_cfg("AUTO_RELOAD_COUNT", c.count);
        reload_dsp(1);
        reload_dsp(2);
        EXPECT_EQ(finished_programs(), c.expected);
    }
}

TEST_F(OutsideProgramsTest, SpawnDetachedResolvesThePathUnderTheRoot) {
    char arg0[] = "set_gain", arg1[] = "from", arg2[] = "root";
    char *const argv[] = {arg0, arg1, arg2, nullptr};
    EXPECT_EQ(spawn_detached("/usr/bin/set_gain", argv), 0);  // handed to the launcher
    int started = 0, nonzero = 0;
    EXPECT_EQ(finished_programs(&started, &nonzero), lines{"set_gain from root"});
    EXPECT_EQ(started, 1);
    EXPECT_EQ(nonzero, 0);
}

// A burst of starts handed to the launcher all run; one whose arguments do not fit a request is
// started by the caller itself, and runs all the same.
TEST_F(OutsideProgramsTest, SpawnDetachedRunsABurstAndLongArgumentsAllTheSame) {
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        std::string n = std::to_string(i);
        char arg0[] = "set_gain";
        char *const argv[] = {arg0, n.data(), nullptr};
        EXPECT_EQ(spawn_detached("/usr/bin/set_gain", argv), 0);
        expected.push_back("set_gain " + n);
    }
    std::sort(expected.begin(), expected.end());
    int started = 0;
    EXPECT_EQ(finished_programs(&started), expected);
    EXPECT_EQ(started, 40);

    std::string long_arg(100, 'x');
    char arg0[] = "set_gain";
    char *const argv[] = {arg0, long_arg.data(), nullptr};
    EXPECT_GT(spawn_detached("/usr/bin/set_gain", argv), 0);  // started by the caller
    EXPECT_EQ(finished_programs(), lines{"set_gain " + long_arg});
}

// Inside a callback of the loop the starts wait for the end of the turn (a seizure's set_gain
// goes out after the turn's board requests); outside one they are handed over at once.
TEST_F(OutsideProgramsTest, StartsAskedInALoopTurnAreHandedOverAtItsEnd) {
    fxo_channel ch{};
    ch.id = 2;
    set_gain(&ch, "idle");
    EXPECT_EQ(spawn_waiting(), 0) << "no callback runs: at once";
    EXPECT_EQ(finished_programs(), lines{"set_gain 2 idle"});

    struct turn {
        fxo_channel *ch;
        int waiting_in_turn = -1;
    } t{&ch};
    fw_timer *timer = create_timer(0, &t, [](void *arg) {
        auto *tt = static_cast<turn *>(arg);
        set_gain(tt->ch, "cnt");
        set_gain(tt->ch, "ecfilter");
        char arg0[] = "reload_dsp", arg1[] = "1";
        char *const argv[] = {arg0, arg1, nullptr};
        spawn_detached("/usr/bin/reload_dsp", argv);
        tt->waiting_in_turn = spawn_waiting();
    });
    start_timer(timer, 1);
    fw_advance(0);
    EXPECT_EQ(t.waiting_in_turn, 3);
    EXPECT_EQ(spawn_waiting(), 0);
    EXPECT_EQ(finished_programs(),
              (lines{"reload_dsp 1", "set_gain 2 cnt", "set_gain 2 ecfilter"}));
    destroy_timer(timer);
}

// The programs (and the launcher) run nicer than the daemon, so that a program being loaded
// does not take a single CPU from the loop.
TEST_F(OutsideProgramsTest, ProgramsRunAtALowerPriorityThanTheDaemon) {
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    env.path("/usr/bin/report_priority"));
    errno = 0;
    int own = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    char arg0[] = "report_priority";
    char *const argv[] = {arg0, nullptr};
    spawn_detached("/usr/bin/report_priority", argv);
    EXPECT_EQ(finished_programs(), lines{"nice=" + std::to_string(std::min(own + 10, 19))});
    errno = 0;
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own) << "the daemon's own thread keeps its priority";
}

TEST_F(OutsideProgramsTest, ChildrenStartWithSigpipeAndSigchldAtTheirDefaults) {
    // The daemon ignores both and the launcher blocks every signal; a child inherits neither.
    std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                    env.path("/usr/bin/report_signals"));
    struct sigaction ign = {}, old_pipe = {}, old_chld = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    sigaction(SIGCHLD, &ign, &old_chld);
    char arg0[] = "report_signals";
    char *const argv[] = {arg0, nullptr};
    EXPECT_EQ(spawn_detached("/usr/bin/report_signals", argv), 0);
    EXPECT_TRUE(spawn_wait_launched(10000));
    // With SIGCHLD ignored the child is reaped by the kernel: waitpid returns once it ended.
    waitpid(-1, nullptr, 0);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGCHLD, &old_chld, nullptr);
    EXPECT_EQ(finished_programs(), lines{"none blocked SIGPIPE=default SIGCHLD=default"});
}

class DspReloadTest : public OutsideProgramsTest {
  protected:
    void SetUp() override {
        OutsideProgramsTest::SetUp();
        env.set_cfg("AUTO_RELOAD_COUNT", "30");
        for (int i = 0; i < 8; ++i) {
            ch[i] = fxo_channel{};
            ch[i].id = i;
            ch[i].dsp.ctl_fd = -1;
            ASSERT_EQ(open_dsp(&ch[i], 0), 0);
            register_channel(i, &ch[i]);
        }
    }
    bool group_open(int group) {
        bool all = true;
        for (int line = group == 2 ? 4 : 0, end = line + 4; line < end; ++line)
            all = all && driver.is_open("/dev/vpdspctl" + std::to_string(line));
        return all;
    }
    fake_driver driver;
    fxo_channel ch[8];
};

TEST_F(DspReloadTest, ReloadsOnlyUsedUpGroupsAndOnlyWhenEveryLineIsIdle) {
    struct {
        const char *name;
        std::vector<int> used_up;  // lines whose countdown reached 0
        int busy_line;             // -1: all idle
        const char *count;
        lines expected;
        // The busy line is in a VoIP caller's password dialogue, on hook, instead of seized.
        bool dialogue = false;
    } cases[] = {
        {"group 1 used up", {1}, -1, "30", {"reload_dsp 1"}},
        {"both used up", {2, 7}, -1, "30", {"reload_dsp 1", "reload_dsp 2"}},
        {"group 2 used up", {5}, -1, "30", {"reload_dsp 2"}},
        {"a line in a call", {1}, 2, "30", {}},
        {"a call on the other group", {1}, 6, "30", {}},
        {"a password dialogue on hook", {1}, 2, "30", {}, true},
        {"a password dialogue on the other group", {1}, 5, "30", {}, true},
        {"nothing used up", {}, -1, "30", {}},
        {"automatic reload off", {1, 5}, -1, "0", {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        env.set_cfg("AUTO_RELOAD_COUNT", c.count);
        for (int i = 0; i < 8; ++i) {
            if (ch[i].dsp.ctl_fd < 0) open_dsp(&ch[i], 1);
            ch[i].reload_countdown = 3;
            ch[i].in_use = 0;
            ch[i].voip_auth = 0;
            ch[i].state_in_call = 0;
        }
        for (int line : c.used_up) ch[line].reload_countdown = 0;
        if (c.busy_line >= 0 && c.dialogue) {
            ch[c.busy_line].voip_auth = 1;
            ch[c.busy_line].state_in_call = 1;  // as "VOIP AUTH STATE" sets it
        } else if (c.busy_line >= 0) {
            ch[c.busy_line].in_use = 1;
        }

        dsp_reload();

        lines got = finished_programs();
        EXPECT_EQ(got, c.expected);
        for (int group : {1, 2}) {
            bool reloaded =
                std::count(got.begin(), got.end(), "reload_dsp " + std::to_string(group)) > 0;
            EXPECT_EQ(group_open(group), !reloaded) << "group " << group;
        }
    }
}

}  // namespace
