// The lines of the real daemon on the simulated board: what start-up makes of each line, the
// agent's login words and the system notifications as other processes see them, DTMF relayed
// onto the line, the LEDs' blinking, the hung-DSP recovery and the end of the daemon after too
// many failed control reads.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "ata_bench.h"
#include "platform/vpdsp.h"

extern char **environ;

namespace e2e {
namespace {

bool is_socket(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string line_socket(int line) {
    return "/tmp/.ippui" + std::to_string(line);
}

std::string status_key(int line) {
    return "STATUS_LINE" + std::to_string(line);
}

// What another process of the device reads from the store: `ata-cfg get KEY`, run as its own
// process. Absent keys (exit status 1) give nullopt; anything else unexpected fails the test.
std::optional<std::string> other_process_get(const std::string &root, const std::string &key) {
    std::string tool = std::string(ATA_BIN_DIR) + "/ata-cfg";
    std::string conf = sim::config_file(root);
    std::vector<std::string> words = {tool, "--config", conf, "get", key};
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    int e = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (e != 0) {
        ::close(out[0]);
        ADD_FAILURE() << "cannot run " << tool << ": " << std::strerror(e);
        return std::nullopt;
    }
    std::string text;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "ata-cfg get " << key << ": " << sim::daemon_child::describe(status);
        return std::nullopt;
    }
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

using Lines = ata_bench;

// ---- creation -----------------------------------------------------------------------------------

struct creation_case {
    const char *name;
    int missing_line;  // control device taken away before start; -1: none
};

class LineCreation : public ata_bench, public ::testing::WithParamInterface<creation_case> {};

// Each line gets its control device opened and set up (line-side DTMF detection, the hook
// relay's pin configured) and its agent socket; a line without a control device is left out
// entirely and the others live.
TEST_P(LineCreation, EveryLineWithAControlDeviceIsServed) {
    const creation_case c = GetParam();
    if (c.missing_line >= 0) {
        board.set_missing({sim::dev_kind::control, c.missing_line});
        ASSERT_TRUE(wait_until([&] {
            return !is_socket(path("/dev/vpdspctl" + std::to_string(c.missing_line)));
        })) << "the board kept the control device";
    }
    // The GPIO monitor starts once every channel exists.
    ASSERT_NO_FATAL_FAILURE(start_polling());
    for (int line = 0; line < sim::NUM_LINES; ++line) {
        SCOPED_TRACE("line " + std::to_string(line));
        bool served = line != c.missing_line;
        EXPECT_EQ(board.ctl_open(line), served);
        EXPECT_EQ(is_socket(path(line_socket(line))), served);
        if (!served) {
            EXPECT_TRUE(board.requests(line).empty()) << "a request reached the missing line";
            continue;
        }
        EXPECT_TRUE(board.dtmf_detect(line)) << "line-side DTMF detection is off";
        uint16_t pin = board.get_wiring(line).hook_pin;
        uint32_t config_word = 1 + (pin & 0xf) * 16 + (pin >> 4) * 256;
        auto configs = board.requests(line, VPDSP_GPIO_CONFIG);
        ASSERT_EQ(configs.size(), 1u);
        EXPECT_EQ(configs[0].word(), config_word);
        EXPECT_EQ(configs[0].result, 0);
    }
    if (c.missing_line >= 0) {
        EXPECT_TRUE(wait_log("/dev/vpdspctl" + std::to_string(c.missing_line) + ":", 1s));
    }
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

INSTANTIATE_TEST_SUITE_P(Devices, LineCreation,
                         ::testing::Values(creation_case{"all_present", -1},
                                           creation_case{"line_2_missing", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- login words and notifications, as other processes see them ---------------------------------

TEST_F(Lines, LoginAndLogoutReachTheStatusKeys) {
    constexpr int line = 5;
    ASSERT_NO_FATAL_FAILURE(start_ready());
    EXPECT_NE(other_process_get(root, status_key(line)), "LOGIN");

    agent_says(line, "SVRD");
    ASSERT_TRUE(wait_until([&] { return other_process_get(root, status_key(line)) == "LOGIN"; }))
        << "STATUS_LINE5 is " << other_process_get(root, status_key(line)).value_or("absent");
    EXPECT_EQ(other_process_get(root, "WD_TIMER"), "1000");
    for (int other = 0; other < sim::NUM_LINES; ++other) {
        if (other == line) continue;
        EXPECT_EQ(other_process_get(root, status_key(other)), std::nullopt) << "line " << other;
    }

    agent_says(line, "RSIP");
    ASSERT_TRUE(wait_until([&] { return other_process_get(root, status_key(line)) == "LOGOUT"; }))
        << "STATUS_LINE5 is " << other_process_get(root, status_key(line)).value_or("absent");
    EXPECT_EQ(other_process_get(root, "WD_TIMER"), "100");
}

class LineDown : public ata_bench, public ::testing::WithParamInterface<const char *> {};

// The network going away takes every configured line down, and only those: with three lines
// the status keys of lines 3 to 7 are never written.
TEST_P(LineDown, NotificationMarksEachConfiguredLineDown) {
    options.telport = 3;
    ASSERT_NO_FATAL_FAILURE(start_ready());
    for (int line = 0; line < 3; ++line) agent_says(line, "SVRD");
    ASSERT_TRUE(wait_until([&] {
        for (int line = 0; line < 3; ++line)
            if (other_process_get(root, status_key(line)) != "LOGIN") return false;
        return true;
    })) << "the lines did not log in";

    notify(GetParam());
    ASSERT_TRUE(wait_until([&] {
        for (int line = 0; line < 3; ++line)
            if (other_process_get(root, status_key(line)) != "DOWN") return false;
        return true;
    })) << "STATUS_LINE0-2: "
        << other_process_get(root, status_key(0)).value_or("absent") << ", "
        << other_process_get(root, status_key(1)).value_or("absent") << ", "
        << other_process_get(root, status_key(2)).value_or("absent");
    EXPECT_EQ(other_process_get(root, "WD_TIMER"), "100");
    for (int line = 3; line < sim::NUM_LINES; ++line)
        EXPECT_EQ(other_process_get(root, status_key(line)), std::nullopt) << "line " << line;
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

INSTANTIATE_TEST_SUITE_P(Words, LineDown,
                         ::testing::Values("NETDOWN", "UNPLUG", "NETDOWN wan link lost"),
                         [](const auto &info) {
                             std::string name = info.param;
                             for (char &ch : name)
                                 if (ch == ' ') ch = '_';
                             return name;
                         });

// ---- DTMF from the agent onto the line ----------------------------------------------------------

// A relayed key belongs to a call, on a seized line. The test closes the line's hook relay
// itself, with the pin write the daemon's hook control sends, so that the exchange has loop
// current and the far end hears what the DSP generates.
void close_relay(sim::board &b, int line) {
    uint16_t pin = b.get_wiring(line).hook_pin;
    uint16_t fields[4] = {uint16_t(pin >> 4), uint16_t(1u << (pin & 15)),
                          uint16_t(1u << (pin & 15)), 0};
    auto r = b.request({sim::dev_kind::control, line}, VPDSP_GPIO_WRITE,
                       reinterpret_cast<uint8_t *>(fields), sizeof fields);
    ASSERT_EQ(r.result, 0) << std::strerror(r.error);
    ASSERT_TRUE(b.off_hook(line));
}

std::vector<uint32_t> dtmf_words(const sim::board &b, int line) {
    std::vector<uint32_t> out;
    for (const auto &r : b.requests(line, VPDSP_GEN_DTMF))
        if (!r.null_arg) out.push_back(r.word());
    return out;
}

TEST_F(Lines, AgentDtmfIsGeneratedOnTheLine) {
    ASSERT_NO_FATAL_FAILURE(start_ready());
    ASSERT_NO_FATAL_FAILURE(close_relay(board, 3));

    agent_says(3, "DTMF 5");
    auto gen = wait_request(3, VPDSP_GEN_DTMF, kDeadline, 0,
                            [](const sim::request_record &r) { return !r.null_arg; });
    ASSERT_TRUE(gen) << daemon.state();
    EXPECT_EQ(gen->word(), 0x8105u);
    EXPECT_EQ(gen->result, 0);
    EXPECT_TRUE(wait_until([&] { return board.dialled(3) == "5"; }))
        << "dialled '" << board.dialled(3) << "'";
}

// Keys that arrive while a digit sounds wait for its end; a key without a DTMF tone is passed
// over instead of holding up the rest.
TEST_F(Lines, AgentDtmfKeysFollowEachOtherInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_ready());
    ASSERT_NO_FATAL_FAILURE(close_relay(board, 0));

    for (const char *word : {"DTMF 1", "DTMF A", "DTMF 0", "DTMF #", "DTMF *"}) agent_says(0, word);
    EXPECT_TRUE(wait_until([&] { return board.dialled(0) == "10#*"; }))
        << "dialled '" << board.dialled(0) << "'";
    EXPECT_EQ(dtmf_words(board, 0), (std::vector<uint32_t>{0x8101, 0x810b, 0x810c, 0x810a}));
}

// ---- LEDs ---------------------------------------------------------------------------------------

struct level_change {
    int64_t time_ms;
    int level;
};

// Level changes of one "/dev/gpio" pin at or after from_ms, from the writes the board recorded.
std::vector<level_change> led_changes(const sim::board &b, uint32_t gpio, int64_t from_ms) {
    std::vector<level_change> out;
    int last = -1;
    for (const auto &r : b.requests(sim::GPIO_LINE, GPIO_REQ_WRITE)) {
        if (r.arg.size() < 5 || r.word() != gpio || r.result != 0) continue;
        int level = r.arg[4];
        if (level != last && last != -1 && r.time_ms >= from_ms) out.push_back({r.time_ms, level});
        last = level;
    }
    return out;
}

// Intervals between consecutive changes, leaving out the first `skip` of them.
std::vector<int64_t> intervals(const std::vector<level_change> &changes, std::size_t skip) {
    std::vector<int64_t> out;
    for (std::size_t i = 1 + skip; i < changes.size(); ++i)
        out.push_back(changes[i].time_ms - changes[i - 1].time_ms);
    return out;
}

void expect_within(const std::vector<int64_t> &v, int64_t lo, int64_t hi, const char *what) {
    ASSERT_FALSE(v.empty()) << what;
    for (int64_t d : v) EXPECT_TRUE(d >= lo && d <= hi) << what << ": toggle after " << d << " ms";
}

// The bounds tell the 100 ms blink from the 1000 ms one and leave room for a loaded machine,
// where a timer fires late and a request reaches the board late.
constexpr int64_t fast_lo = 50, fast_hi = 400, slow_lo = 700, slow_hi = 1600;

// Unregistered lines blink fast; the agent's login slows the line LED of that line alone,
// while its second LED and the other lines keep the fast blink.
TEST_F(Lines, LineLedBlinksFastUntilLoginThenSlowly) {
    ASSERT_EQ(options.telport, 8);
    options.config.emplace_back("LED_BLINKING", "1");
    ASSERT_NO_FATAL_FAILURE(start_ready());
    const sim::wiring w0 = board.get_wiring(0);
    const sim::wiring w1 = board.get_wiring(1);

    int64_t start = board.now();
    ASSERT_TRUE(wait_until([&] { return led_changes(board, w0.led, start).size() >= 6; }))
        << "the line LED does not blink";
    expect_within(intervals(led_changes(board, w0.led, start), 0), fast_lo, fast_hi,
                  "before login");

    agent_says(0, "SVRD");
    // The daemon logs the word before it touches the LEDs, and its LED requests are
    // synchronous: every change the board records from here on comes from the login or after.
    ASSERT_TRUE(wait_log("channel 0: SVRD")) << "the daemon did not read the word";
    int64_t login = board.now();
    ASSERT_TRUE(wait_until([&] { return led_changes(board, w0.led, login).size() >= 4; }))
        << "the line LED stopped blinking";
    // The login's resynchronisation holds every LED dark for two intervals once.
    expect_within(intervals(led_changes(board, w0.led, login), 1), slow_lo, slow_hi, "after login");
    expect_within(intervals(led_changes(board, w0.p_led, login), 2), fast_lo, fast_hi,
                  "second LED");
    expect_within(intervals(led_changes(board, w1.led, login), 2), fast_lo, fast_hi,
                  "line 1's LED");
}

// ---- hung DSP -----------------------------------------------------------------------------------

bool any_request_after(const sim::board &b, int line, unsigned long code, std::size_t from) {
    auto all = b.requests();
    for (std::size_t i = from; i < all.size(); ++i)
        if (all[i].dev.line == line && all[i].code == code && all[i].result == 0) return true;
    return false;
}

// The requests a DSP open sends, on a line's device, at or after request index from.
bool dsp_set_up_again(const sim::board &b, int line, std::size_t from) {
    return b.ctl_open(line) && any_request_after(b, line, VPDSP_DTMF_DETECT, from) &&
           any_request_after(b, line, VPDSP_GPIO_CONFIG, from);
}

// A DSP request that times out means the DSPs hang: both groups are closed and reloaded, and
// each comes back when the device announces that its DSP started again.
TEST_F(Lines, TimedOutRequestReloadsBothDspGroups) {
    options.config.emplace_back("AUTO_RELOAD_COUNT", "30");
    ASSERT_NO_FATAL_FAILURE(start_polling());
    uint64_t gen1 = board.group_generation(1), gen2 = board.group_generation(2);

    std::size_t mark = board.request_count();
    board.fail_next(0, ETIMEDOUT);  // the GPIO monitor's next read of group 1 times out
    auto hung = wait_request(0, VPDSP_GPIO_READ, kDeadline, mark);
    ASSERT_TRUE(hung) << daemon.state();
    EXPECT_EQ(hung->error, ETIMEDOUT);

    auto reloads_started = [&] {
        auto calls = outside_calls();
        auto has = [&](const char *c) {
            return std::find(calls.begin(), calls.end(), c) != calls.end();
        };
        return has("reload_dsp 1") && has("reload_dsp 2");
    };
    ASSERT_TRUE(wait_until(reloads_started)) << "outside programs: " << outside_calls().size();
    EXPECT_TRUE(wait_log("DSP1START")) << "group 1 never announced";
    EXPECT_TRUE(wait_log("DSP2START")) << "group 2 never announced";
    EXPECT_GT(board.group_generation(1), gen1);
    EXPECT_GT(board.group_generation(2), gen2);

    for (int line = 0; line < sim::NUM_LINES; ++line)
        EXPECT_TRUE(wait_until([&] { return dsp_set_up_again(board, line, mark); }))
            << "line " << line << " was not opened again";
    // The monitor reads each group through the new descriptors.
    std::size_t reopened = board.request_count();
    EXPECT_TRUE(wait_request(0, VPDSP_GPIO_READ, kDeadline, reopened,
                             [](const sim::request_record &r) { return r.result == 0; }));
    EXPECT_TRUE(wait_request(4, VPDSP_GPIO_READ, kDeadline, reopened,
                             [](const sim::request_record &r) { return r.result == 0; }));
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

// Without an automatic reload count nothing is reloaded, but a hung DSP still takes both groups
// down; each group's start notice brings back that group alone.
TEST_F(Lines, TimedOutRequestWithoutReloadCountWaitsForTheStartNotices) {
    options.unset.push_back("AUTO_RELOAD_COUNT");
    ASSERT_NO_FATAL_FAILURE(start_polling());

    board.fail_next(0, ETIMEDOUT);
    auto all_closed = [&] {
        for (int line = 0; line < sim::NUM_LINES; ++line)
            if (board.ctl_open(line)) return false;
        return true;
    };
    ASSERT_TRUE(wait_until(all_closed)) << "the control devices stayed open";

    std::size_t mark = board.request_count();
    notify("DSP1START");
    for (int line = 0; line < 4; ++line)
        EXPECT_TRUE(wait_until([&] { return dsp_set_up_again(board, line, mark); }))
            << "line " << line << " was not opened again";
    // The monitor's next read through group 1 comes from a later callback than the notice.
    EXPECT_TRUE(wait_request(0, VPDSP_GPIO_READ, kDeadline, mark,
                             [](const sim::request_record &r) { return r.result == 0; }));
    for (int line = 4; line < sim::NUM_LINES; ++line)
        EXPECT_FALSE(board.ctl_open(line)) << "line " << line << " came back without its notice";

    notify("DSP2START");
    for (int line = 4; line < sim::NUM_LINES; ++line)
        EXPECT_TRUE(wait_until([&] { return dsp_set_up_again(board, line, mark); }))
            << "line " << line << " was not opened again";
    for (const auto &call : outside_calls())
        EXPECT_EQ(call.rfind("reload_dsp", 0), std::string::npos) << call;
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

// ---- lines whose devices go away ---------------------------------------------------------------

// A waiting time that covers the lines' own tries (1 s, then 2 s, 4 s ...) and, should a start
// notice be lost, the 10 s after which a reloaded group is tried without it.
constexpr ms kComeBack = 40s;

bool ok_request(const sim::request_record &r) {
    return r.result == 0;
}

// Records of level 1 in the daemon's output from byte offset from on.
int level1_records(const std::string &log, std::size_t from) {
    int n = 0;
    for (std::size_t at = log.find(" <1> ", from); at != std::string::npos;
         at = log.find(" <1> ", at + 1))
        ++n;
    return n;
}

// A DSP that hangs while the lines are being made: the recovery reloads both groups, and a line
// made while its group is away (here group 2, away for the first 1.5 s) is made all the same and
// joins when its device answers. The line whose set-up hung sends nothing more on the descriptor
// the recovery wrote off.
TEST_F(Lines, AHangWhileTheLinesAreMadeLeavesEveryLineServed) {
    board.reload(2, 1500);
    board.fail_next(2, ETIMEDOUT, VPDSP_DTMF_DETECT);  // line 2's first detection-mode request
    ASSERT_NO_FATAL_FAILURE(start_ready(kComeBack));

    for (int line = 0; line < sim::NUM_LINES; ++line)
        EXPECT_TRUE(wait_until([&] { return dsp_set_up_again(board, line, 0); }, kComeBack))
            << "line " << line << " is not served";

    auto line2 = board.requests(2);
    auto hung = std::find_if(line2.begin(), line2.end(),
                             [](const sim::request_record &r) { return r.error == ETIMEDOUT; });
    ASSERT_NE(hung, line2.end()) << "line 2's set-up never timed out";
    ASSERT_NE(hung + 1, line2.end());
    // The next request on line 2 is the reopened device's first, not the old set-up going on.
    EXPECT_EQ(hung[1].code, VPDSP_TONE_DETECT) << "request 0x" << std::hex << hung[1].code;

    std::size_t mark = board.request_count();
    EXPECT_TRUE(wait_request(0, VPDSP_GPIO_READ, kDeadline, mark, ok_request));
    EXPECT_TRUE(wait_request(4, VPDSP_GPIO_READ, kDeadline, mark, ok_request));
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

// A line whose control device does not open when the start notice comes is tried again until
// it opens; for line 0 the GPIO monitor reads group 1 through it again. The loss is logged once.
TEST_F(Lines, ALineThatDoesNotOpenAtTheStartNoticeJoinsWhenItsDeviceIsBack) {
    ASSERT_NO_FATAL_FAILURE(start_ready());
    ASSERT_TRUE(wait_request(0, VPDSP_GPIO_READ)) << daemon.state();

    board.set_missing({sim::dev_kind::control, 0});
    ASSERT_TRUE(wait_until([&] { return !is_socket(path("/dev/vpdspctl0")); }));
    std::size_t mark = board.request_count();
    std::size_t log_mark = log_size();
    notify("DSP1START");
    ASSERT_TRUE(wait_log("/dev/vpdspctl0:", kDeadline, log_mark)) << daemon.state();
    for (int line = 1; line < 4; ++line)
        EXPECT_TRUE(wait_until([&] { return dsp_set_up_again(board, line, mark); }))
            << "line " << line;
    EXPECT_FALSE(board.ctl_open(0));

    board.set_missing({sim::dev_kind::control, 0}, false);
    EXPECT_TRUE(wait_until([&] { return dsp_set_up_again(board, 0, mark); }, kComeBack))
        << "line 0 never came back";
    std::size_t back = board.request_count();
    EXPECT_TRUE(wait_request(0, VPDSP_GPIO_READ, kDeadline, back, ok_request))
        << "the monitor does not read group 1 again";
    std::string log = daemon_log();
    std::size_t first = log.find("/dev/vpdspctl0:", log_mark);
    EXPECT_EQ(log.find("/dev/vpdspctl0:", first + 1), std::string::npos) << "logged twice";
    EXPECT_NE(log.find("line 0: /dev/vpdspctl0 answers again", log_mark), std::string::npos);
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

// A group that resets without a start notice: every request of its old openings fails with
// ENODEV. The first failure closes the group (one level-1 record, not one every 500 ms) and
// its lines are opened again once the DSP answers.
TEST_F(Lines, AGroupThatResetsWithoutANoticeIsOpenedAgain) {
    ASSERT_NO_FATAL_FAILURE(start_polling(4));

    std::size_t mark = board.request_count();
    std::size_t log_mark = log_size();
    board.reload(2, 1500);
    for (int line = 4; line < sim::NUM_LINES; ++line)
        EXPECT_TRUE(wait_until([&] { return dsp_set_up_again(board, line, mark); }, kComeBack))
            << "line " << line << " was not opened again";
    std::size_t back = board.request_count();
    EXPECT_TRUE(wait_request(4, VPDSP_GPIO_READ, kDeadline, back, ok_request))
        << "the monitor does not read group 2 again";
    EXPECT_EQ(level1_records(daemon_log(), log_mark), 1) << daemon_log().substr(log_mark);
    for (int line = 0; line < 4; ++line) EXPECT_TRUE(board.ctl_open(line)) << "line " << line;
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

// ---- failing control reads ----------------------------------------------------------------------

TEST_F(Lines, The130thFailedControlReadEndsTheDaemonWith255) {
    ASSERT_NO_FATAL_FAILURE(start_polling());

    board.fail_reads(0, 130);
    auto status = wait_exit();
    EXPECT_TRUE(exited_with(status, 255)) << describe(status);
}

// 129 failures are tolerated. A DTMF completion record queued behind them makes the daemon
// start the next queued digit: seeing that digit proves every failure was read.
TEST_F(Lines, TheDaemonSurvives129FailedControlReads) {
    ASSERT_NO_FATAL_FAILURE(start_ready());

    board.fail_reads(0, 129);
    agent_says(0, "DTMF 5");
    agent_says(0, "DTMF 6");
    auto next = wait_request(0, VPDSP_GEN_DTMF, kDeadline, 0,
                             [](const sim::request_record &r) { return r.word() == 0x8106; });
    ASSERT_TRUE(next) << "the completion record was never taken; " << daemon.state();
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

}  // namespace
}  // namespace e2e
