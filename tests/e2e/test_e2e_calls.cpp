// Calls through the real daemon on the simulated board, with the agent peer: PSTN calls
// forwarded or dialled to VoIP (with and without the line's password), VoIP calls dialled out
// on the line (paced, early media, "PDIAL", the VoIP caller's password), a busy far end, a line
// unplugged in a call, hold music, eight calls at once, the line check at login, the automatic
// DSP reload, and the release of every line at start-up with the LEDs in step.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ata_bench.h"
#include "fxo_state/call_common.h"
#include "platform/vpdsp.h"

namespace e2e {
namespace {

// A prompt as the daemon plays it: the mu-law bytes of share/au/NAME.au.
std::vector<uint8_t> prompt(const std::string &name) {
    std::ifstream f(std::string(ATA_SOURCE_DIR) + "/share/au/" + name + ".au", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

bool holds(const std::vector<uint8_t> &audio, const std::vector<uint8_t> &part) {
    return !part.empty() &&
           std::search(audio.begin(), audio.end(), part.begin(), part.end()) != audio.end();
}

// The words the daemon sent on a line at indexes from <= i < to of everything the agent
// received (the index wait_agent counts in).
std::vector<std::string> words_from(const sim::agent_peer &agent, int line, std::size_t from,
                                    std::size_t to = SIZE_MAX) {
    std::vector<std::string> out;
    auto all = agent.history();
    for (std::size_t i = from; i < all.size() && i < to; ++i)
        if (all[i].line == line) out.push_back(all[i].text);
    return out;
}

long count_of(const std::vector<std::string> &words, const std::string &word) {
    return std::count(words.begin(), words.end(), word);
}

class Calls : public ata_bench {
  protected:
    // Starts the daemon and logs the given lines in ("SVRD"), waiting until each was read.
    void start_logged_in(const std::vector<int> &lines) {
        ASSERT_NO_FATAL_FAILURE(start_ready());
        for (int line : lines) {
            std::size_t at = log_size();
            agent_says(line, "SVRD");
            ASSERT_TRUE(wait_log("channel " + std::to_string(line) + ": SVRD", kDeadline, at));
        }
    }
    // A ring answered by the daemon: the line is seized and the agent told "hd".
    void ring_answered(int line) {
        std::size_t before = agent->received_count();
        ASSERT_TRUE(board.ring(line)) << "line " << line;
        ASSERT_GE(wait_agent(line, "hd", kDeadline, before), 0) << "line " << line;
        ASSERT_TRUE(wait_until([&] { return board.off_hook(line); })) << "line " << line;
    }
    bool plays(int line, const std::string &name) {
        std::vector<uint8_t> p = prompt(name);
        EXPECT_FALSE(p.empty()) << name;
        return wait_until([&] { return holds(board.audio(line), p); });
    }
    // Waits until the DSP has handed the daemon n more key records of the line than `since`.
    bool keys_taken(int line, int64_t since, int n) {
        return wait_until([&] { return board.records_sent(line, DSP_EV_KEY) >= since + n; });
    }
    void answer_in(int seconds) {
        for (int line = 1; line <= sim::NUM_LINES; ++line)
            options.config.push_back(
                {"O_L" + std::to_string(line) + "_VOIP_ANSWER_T", std::to_string(seconds)});
    }
    void report_line_failures() { options.config.push_back({"SIP_CONFIG_MODE", "SINGLE_MODE"}); }
    void dialled_pstn_call(bool inband);
};

TEST_F(Calls, PstnCallForwardedWithCallerIdConnectsAndEndsByReversal) {
    options.config.push_back({"L1_FW_NUM_TO_VOIP", "5550100"});
    // The default answer delay (4 s) lets the caller ID after the first ring come first.
    ASSERT_NO_FATAL_FAILURE(start_ready());
    agent_says(0, "SVRD");

    sim::ring_spec spec;
    spec.cid = sim::caller_id{};
    spec.cid->format = sim::cid_format::mdmf;
    spec.cid->number = "5551234";
    spec.cid->name = "ALICE";
    ASSERT_TRUE(board.ring(0, spec));
    long rpid = wait_agent(0, "RPID 5551234");
    ASSERT_GE(rpid, 0) << daemon_log();
    long hd = wait_agent(0, "hd", kDeadline, std::size_t(rpid));
    ASSERT_GT(hd, rpid);
    ASSERT_GT(wait_agent(0, "5550100", kDeadline, std::size_t(hd)), hd);
    EXPECT_FALSE(board.off_hook(0));  // forwarded while the line still rings

    agent_says(0, "CONNECTED");
    ASSERT_TRUE(wait_until([&] { return board.off_hook(0); })) << daemon_log();
    // The loop inputs are read every 500 ms: the daemon must have seen the current flow before
    // the caller hangs up, as it always has on a real line.
    std::size_t seized_at = board.request_count();
    auto first = wait_request(0, VPDSP_GPIO_READ, kDeadline, seized_at);
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_request(0, VPDSP_GPIO_READ, kDeadline, board.request_count()));
    std::size_t before = agent->received_count();
    board.far_hangup(0, sim::hangup_mode::reversal);
    EXPECT_GE(wait_agent(0, "hu", kDeadline, before), 0) << daemon_log();
    EXPECT_TRUE(wait_until([&] { return !board.off_hook(0); }));
}

TEST_F(Calls, VoipCallDialsTheConfiguredNumberAtThePacedTimes) {
    options.config.push_back({"L2_FW_NUM_TO_PSTN", "5551234"});
    ASSERT_NO_FATAL_FAILURE(start_ready());
    agent_says(1, "SVRD");
    agent_says(1, "rg");
    ASSERT_GE(wait_agent(1, "hd"), 0) << daemon_log();
    ASSERT_TRUE(wait_until([&] { return board.dialled(1) == "5551234"; }, 20s))
        << "dialled " << board.dialled(1);
    // One tone request per digit (each preceded by a stop request without argument).
    std::vector<int64_t> at;
    for (auto &r : board.requests(1, VPDSP_GEN_DTMF))
        if (!r.null_arg) at.push_back(r.time_ms);
    ASSERT_EQ(at.size(), 7u);
    EXPECT_NEAR(double(at[1] - at[0]), 1000, 150);
    for (std::size_t i = 2; i < at.size(); ++i) EXPECT_NEAR(double(at[i] - at[i - 1]), 200, 150);

    // The far end answers and later hangs up with busy tone: the call ends by itself.
    board.far_answer(1);
    std::size_t before = agent->received_count();
    board.far_hangup(1, sim::hangup_mode::busy);
    EXPECT_GE(wait_agent(1, "hu", kDeadline, before), 0) << daemon_log();
    EXPECT_TRUE(wait_until([&] { return !board.off_hook(1); }));
}

TEST_F(Calls, VoipCallOnALineWithOutgoingCallsDisabledGetsHuOnly) {
    options.config.push_back({"O_L3_DISABLE_OUT", "1"});
    ASSERT_NO_FATAL_FAILURE(start_ready());
    std::size_t before = agent->received_count();
    agent_says(2, "rg");
    ASSERT_GE(wait_agent(2, "hu", kDeadline, before), 0) << daemon_log();
    EXPECT_FALSE(board.off_hook(2));
}

TEST_F(Calls, StartUpReleasesARelayLeftClosed) {
    // A daemon that crashed in a call left line 3's relay closed.
    uint16_t pin = board.get_wiring(3).hook_pin;
    int port = pin >> 4, bit = pin & 15;
    ASSERT_EQ(board.open({sim::dev_kind::control, 3}), 0);
    uint32_t cfg = uint32_t(1 + bit * 16 + port * 256);
    uint8_t cfg_arg[4] = {uint8_t(cfg), uint8_t(cfg >> 8), 0, 0};
    board.request({sim::dev_kind::control, 3}, VPDSP_GPIO_CONFIG, cfg_arg, sizeof cfg_arg);
    uint16_t wr[4] = {uint16_t(port), uint16_t(1 << bit), uint16_t(1 << bit), 0};
    board.request({sim::dev_kind::control, 3}, VPDSP_GPIO_WRITE, reinterpret_cast<uint8_t *>(wr),
                  sizeof wr);
    board.close({sim::dev_kind::control, 3});
    ASSERT_TRUE(board.off_hook(3));

    options.config.push_back({"LED_BLINKING", "1"});
    ASSERT_NO_FATAL_FAILURE(start_ready());
    for (int line = 0; line < sim::NUM_LINES; ++line)
        EXPECT_GE(wait_agent(line, "hu"), 0) << "line " << line;
    EXPECT_TRUE(wait_until([&] { return !board.off_hook(3); })) << daemon_log();

    // Every LED of every line blinks in step from the first interval after the lines were made:
    // the same level at the same moments.
    std::vector<uint32_t> leds;
    for (int line = 0; line < sim::NUM_LINES; ++line) {
        leds.push_back(board.get_wiring(line).led);
        leds.push_back(board.get_wiring(line).p_led);
    }
    // Level changes of one LED from its first write on, as (time, level).
    auto changes = [&](uint32_t gpio) {
        std::vector<std::pair<int64_t, int>> out;
        int last = -1;
        for (const auto &r : board.requests(sim::GPIO_LINE, GPIO_REQ_WRITE)) {
            if (r.arg.size() < 5 || r.word() != gpio || r.result != 0) continue;
            if (r.arg[4] != last) out.push_back({r.time_ms, r.arg[4]});
            last = r.arg[4];
        }
        return out;
    };
    // The last LED made was written first by its own creation; from its second change on, every
    // LED must change with it.
    constexpr std::size_t kChanges = 6;
    ASSERT_TRUE(wait_until([&] {
        for (uint32_t gpio : leds)
            if (changes(gpio).size() < kChanges + 2) return false;
        return true;
    })) << "the LEDs do not blink";
    auto reference = changes(leds.back());
    for (std::size_t k = 1; k <= kChanges; ++k) {
        auto [at, level] = reference[k];
        for (uint32_t gpio : leds) {
            auto c = changes(gpio);
            auto same = std::find_if(c.begin(), c.end(), [&](const auto &x) {
                return x.second == level && x.first >= at - 40 && x.first <= at + 40;
            });
            EXPECT_NE(same, c.end()) << "LED " << gpio << " not at level " << level << " at " << at
                                     << " ms (change " << k << " of LED " << leds.back() << ")";
        }
    }
}

// ---- calls from the PSTN by dialling ------------------------------------------------------------

// The caller dials a VoIP destination: the enter prompt on "dl", a number that completes a rule
// of the line's digit map goes to the agent; in the call each later key reaches the agent as a
// word of its own, unless DTMF travels in-band; "idle" releases the line.
void Calls::dialled_pstn_call(bool inband) {
    answer_in(1);
    if (inband) options.config.push_back({"INBAND_DTMF", "1"});
    ASSERT_NO_FATAL_FAILURE(start_logged_in({0}));
    ASSERT_NO_FATAL_FAILURE(ring_answered(0));

    agent_says(0, "dl");
    ASSERT_TRUE(plays(0, "enter")) << "the enter prompt was not played";
    std::size_t before = agent->received_count();
    board.far_keys(0, "5551000");
    long number = wait_agent(0, "5551000", kDeadline, before);
    ASSERT_GE(number, 0) << daemon_log();
    // The destination's keys went to the agent as the number only.
    EXPECT_EQ(words_from(*agent, 0, before, std::size_t(number)), std::vector<std::string>{});

    // The agent's "CONNECTED" seizes the line (it is already) and is answered with "hd".
    std::size_t connected = agent->received_count();
    agent_says(0, "CONNECTED");
    ASSERT_GE(wait_agent(0, "hd", kDeadline, connected), 0);
    std::size_t in_call = agent->received_count();
    int64_t keys = board.records_sent(0, DSP_EV_KEY);
    std::size_t logged = log_size();
    board.far_keys(0, "42");
    ASSERT_TRUE(keys_taken(0, keys, 2)) << "the DSP did not report the keys";
    // The second key is handled before "idle" is sent: relayed, the agent has it; in-band, the
    // daemon's trace of it is in the log.
    if (inband)
        ASSERT_TRUE(wait_log("key=2", kDeadline, logged)) << daemon_log();
    else
        ASSERT_GE(wait_agent(0, "2", kDeadline, in_call), 0) << daemon_log();
    agent_says(0, "idle");
    long hu = wait_agent(0, "hu", kDeadline, in_call);
    ASSERT_GE(hu, 0) << daemon_log();
    auto words = words_from(*agent, 0, in_call, std::size_t(hu));
    if (inband)
        EXPECT_TRUE(words.empty()) << words.front();
    else
        EXPECT_EQ(words, (std::vector<std::string>{"4", "2"}));
    EXPECT_TRUE(wait_until([&] { return !board.off_hook(0); }));
}

TEST_F(Calls, PstnCallerDialsANumberAndLaterKeysReachTheAgent) {
    dialled_pstn_call(false);
}

TEST_F(Calls, PstnCallerDialsANumberAndLaterKeysStayInBand) {
    dialled_pstn_call(true);
}

// ---- the PSTN caller's password -----------------------------------------------------------------

// Two callers at once: the right password goes on to the enter prompt and dialling, a wrong one
// hears the wrong-password prompt and the line is released 2 s after its "#". No key of either
// password reaches the log.
TEST_F(Calls, PstnPasswordRightGoesOnToDiallingWrongReleasesTwoSecondsLater) {
    answer_in(1);
    options.config.push_back({"L1_FW_TO_VOIP_PASSWD", "4322"});
    options.config.push_back({"L2_FW_TO_VOIP_PASSWD", "4322"});
    ASSERT_NO_FATAL_FAILURE(start_logged_in({0, 1}));
    ring_answered(0);
    ASSERT_NO_FATAL_FAILURE(ring_answered(1));
    for (int line : {0, 1}) agent_says(line, "dl");
    int64_t dl_at = board.now();
    for (int line : {0, 1}) ASSERT_TRUE(plays(line, "passwd")) << "line " << line;
    // The prompt follows 1.5 s of silence (its last byte played at least then).
    EXPECT_GE(board.now() - dl_at, 1500);

    board.far_keys(0, "4322#");
    std::size_t keys_at = agent->received_count();
    int64_t keyed = board.now();
    board.far_keys(1, "4323#");
    ASSERT_TRUE(plays(1, "wrong_pw")) << daemon_log();
    ASSERT_TRUE(wait_until([&] { return !board.off_hook(1); })) << daemon_log();
    // "#" is reported 4 * 160 + 40 ms after the keys began, the release comes 2 s after it.
    int64_t released = board.now() - keyed;
    EXPECT_GE(released, 2500);
    EXPECT_LE(released, 6000);
    EXPECT_GE(wait_agent(1, "hu", kDeadline, keys_at), 0);

    ASSERT_TRUE(plays(0, "enter")) << daemon_log();
    std::size_t before = agent->received_count();
    board.far_keys(0, "5551000");
    ASSERT_GE(wait_agent(0, "5551000", kDeadline, before), 0) << daemon_log();
    EXPECT_TRUE(board.off_hook(0));

    std::string log = daemon_log();
    for (const char *secret : {"key=2", "key=3", "key=4", "4322", "4323"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// ---- calls from VoIP ----------------------------------------------------------------------------

// With early media the agent hears "hd" only when the far end answers; "rg" without a number
// waits for "PDIAL"; the VoIP caller's password: the tone 500 ms after "rg", then the agent's
// "DTMF" keys and "#" decide.
TEST_F(Calls, VoipCallsWithEarlyMediaPdialAndTheVoipCallersPassword) {
    options.config.push_back({"EARLY_MEDIA", "1"});
    options.config.push_back({"L2_FW_NUM_TO_PSTN", "5551234"});
    options.config.push_back({"L4_FW_TO_PSTN_PASSWD", "2468"});
    options.config.push_back({"L4_FW_NUM_TO_PSTN", "5559876"});
    options.config.push_back({"L5_FW_TO_PSTN_PASSWD", "2468"});
    ASSERT_NO_FATAL_FAILURE(start_ready());

    // Early media: dialled, but "hd" only at the answer.
    agent_says(1, "rg");
    ASSERT_TRUE(wait_until([&] { return board.dialled(1) == "5551234"; }, 20s))
        << "dialled " << board.dialled(1);
    EXPECT_EQ(count_of(words_from(*agent, 1, 0), "hd"), 0);
    board.far_answer(1);
    EXPECT_GE(wait_agent(1, "hd"), 0) << daemon_log();

    // No number: the line is seized and waits for the agent's.
    agent_says(2, "rg");
    ASSERT_TRUE(wait_until([&] { return board.off_hook(2); })) << daemon_log();
    EXPECT_EQ(board.dialled(2), "");
    agent_says(2, "PDIAL 5551234");
    EXPECT_TRUE(wait_until([&] { return board.dialled(2) == "5551234"; }, 20s))
        << "dialled " << board.dialled(2);

    // The VoIP caller's password, right on line 4 and wrong on line 5.
    std::size_t mark = board.request_count();
    int64_t rg_at = board.now();
    agent_says(3, "rg");
    agent_says(4, "rg");
    auto is_password_tone = [](const sim::request_record &r) { return r.word() == PASSWORD_TONE; };
    for (int line : {3, 4}) {
        ASSERT_GE(wait_agent(line, "hd"), 0) << "line " << line;
        auto tone = wait_request(line, VPDSP_GEN_TONE, kDeadline, mark, is_password_tone);
        ASSERT_TRUE(tone) << "line " << line << " played no password tone";
        EXPECT_GE(tone->time_ms - rg_at, 450) << "line " << line;
        EXPECT_FALSE(board.off_hook(line)) << "line " << line;
    }
    for (const char *key : {"2", "4", "6", "8", "#"}) agent_says(3, std::string("DTMF ") + key);
    for (const char *key : {"2", "4", "6", "9", "#"}) agent_says(4, std::string("DTMF ") + key);
    EXPECT_TRUE(wait_until([&] { return board.dialled(3) == "5559876"; }, 20s))
        << "dialled " << board.dialled(3);
    EXPECT_TRUE(board.off_hook(3));
    EXPECT_GE(wait_agent(4, "hu"), 0) << daemon_log();
    EXPECT_FALSE(board.off_hook(4));
    EXPECT_EQ(board.dialled(4), "");
    std::string log = daemon_log();
    EXPECT_EQ(log.find("DTMF 8"), std::string::npos);
    EXPECT_EQ(log.find("DTMF 9"), std::string::npos);
}

// ---- a line unplugged in a call -----------------------------------------------------------------

// With line failures reported, a line unplugged in a call gives "hu", "hu", "HWF"; plugged back
// in, a ring proves it works ("HWS") and the call goes on.
TEST_F(Calls, UnpluggedInACallReportsTheFailureAndARingEndsIt) {
    report_line_failures();
    answer_in(1);
    options.config.push_back({"L1_FW_NUM_TO_PSTN", "5551234"});
    ASSERT_NO_FATAL_FAILURE(start_logged_in({0}));
    // The check at login seizes the line for 3 s and finds it working.
    ASSERT_GE(wait_agent(0, "HWS"), 0) << daemon_log();
    ASSERT_TRUE(wait_until([&] { return !board.off_hook(0); }));

    agent_says(0, "rg");
    ASSERT_TRUE(wait_until([&] { return board.dialled(0) == "5551234"; }, 20s));
    board.far_answer(0);
    std::size_t connected = agent->received_count();
    agent_says(0, "CONNECTED");
    ASSERT_GE(wait_agent(0, "hd", kDeadline, connected), 0);

    std::size_t before = agent->received_count();
    board.set_plugged(0, false);
    long hwf = wait_agent(0, "HWF", kDeadline, before);
    ASSERT_GE(hwf, 0) << daemon_log();
    auto words = words_from(*agent, 0, before, std::size_t(hwf) + 1);
    EXPECT_EQ(words, (std::vector<std::string>{"hu", "hu", "HWF"}));
    EXPECT_TRUE(wait_until([&] { return !board.off_hook(0); }));

    board.set_plugged(0, true);
    before = agent->received_count();
    ASSERT_TRUE(board.ring(0));
    long hws = wait_agent(0, "HWS", kDeadline, before);
    ASSERT_GE(hws, 0) << daemon_log();
    EXPECT_GE(wait_agent(0, "hd", kDeadline, std::size_t(hws)), hws);
    EXPECT_TRUE(wait_until([&] { return board.off_hook(0); }));
}

// ---- eight calls at once, hold music
// -------------------------------------------------------------

// Every line in a call from the PSTN at the same time: odd line indexes behind a password. Each
// line plays its own prompts and its agent gets its own number, nothing of another line's; then
// hold music plays on each until "ss", and "idle" releases them all.
TEST_F(Calls, EightCallsAtOnceEachWithItsPromptsDigitsAndHoldMusic) {
    answer_in(1);
    for (int line = 1; line < sim::NUM_LINES; line += 2)
        options.config.push_back({"L" + std::to_string(line + 1) + "_FW_TO_VOIP_PASSWD", "4322"});
    std::vector<int> all;
    for (int line = 0; line < sim::NUM_LINES; ++line) all.push_back(line);
    ASSERT_NO_FATAL_FAILURE(start_logged_in(all));
    for (int line : all) ASSERT_TRUE(board.ring(line)) << line;
    for (int line : all) {
        ASSERT_GE(wait_agent(line, "hd"), 0) << "line " << line;
        ASSERT_TRUE(wait_until([&] { return board.off_hook(line); })) << line;
    }
    for (int line : all) agent_says(line, "dl");
    for (int line = 1; line < sim::NUM_LINES; line += 2) {
        ASSERT_TRUE(plays(line, "passwd")) << "line " << line;
        board.far_keys(line, "4322#");
    }
    std::vector<std::size_t> before(all.size());
    for (int line : all) {
        ASSERT_TRUE(plays(line, "enter")) << "line " << line;
        before[std::size_t(line)] = agent->received_count();
        board.far_keys(line, "555100" + std::to_string(line));
    }
    for (int line : all) {
        std::string number = "555100" + std::to_string(line);
        long at = wait_agent(line, number, kDeadline, before[std::size_t(line)]);
        ASSERT_GE(at, 0) << "line " << line << ": " << daemon_log();
        for (const auto &w : words_from(*agent, line, 0))
            EXPECT_TRUE(w.rfind("555100", 0) != 0 || w == number) << "line " << line << ": " << w;
        std::vector<uint8_t> audio = board.audio(line);
        EXPECT_EQ(holds(audio, prompt("passwd")), line % 2 == 1) << "line " << line;
    }

    for (int line : all) agent_says(line, "CONNECTED");
    for (int line : all) {
        board.clear_audio(line);
        agent_says(line, "music");
    }
    std::vector<uint8_t> music = prompt("music");
    ASSERT_FALSE(music.empty());
    for (int line : all) {
        // Played again and again: twice over, then still playing.
        std::vector<uint8_t> twice = music;
        twice.insert(twice.end(), music.begin(), music.end());
        EXPECT_TRUE(wait_until([&] { return holds(board.audio(line), twice); }, 30s))
            << "line " << line;
        EXPECT_TRUE(board.playing(line)) << "line " << line;
    }
    for (int line : all) agent_says(line, "ss");
    for (int line : all) {
        EXPECT_TRUE(wait_until([&] { return !board.playing(line); })) << "line " << line;
        EXPECT_TRUE(board.off_hook(line)) << "ss does not end the call";
    }
    for (int line : all) agent_says(line, "idle");
    for (int line : all)
        EXPECT_TRUE(wait_until([&] { return !board.off_hook(line); })) << "line " << line;
}

// ---- the line check at login --------------------------------------------------------------------

// A line that fails the check at login is supervised once: another "SVRD" does not test it
// again, an "RSIP" makes the next "SVRD" test it.
TEST_F(Calls, LoginWithAFailedLineTestsItOnceUntilTheNextLogout) {
    report_line_failures();
    board.set_plugged(0, false);
    ASSERT_NO_FATAL_FAILURE(start_ready());
    agent_says(0, "SVRD");
    ASSERT_TRUE(wait_until([&] { return board.off_hook(0); })) << "no line test";
    agent_says(0, "SVRD");  // during the test
    ASSERT_GE(wait_agent(0, "HWF"), 0) << daemon_log();
    ASSERT_TRUE(wait_until([&] { return !board.off_hook(0); }));
    std::size_t after_first = agent->received_count();
    agent_says(0, "SVRD");
    // A test would seize the line 1 s after the login; the supervision's own comes after 300 s.
    EXPECT_FALSE(wait_until([&] { return board.off_hook(0); }, 3s)) << "tested again";
    EXPECT_EQ(count_of(words_from(*agent, 0, 0), "HWF"), 1);

    agent_says(0, "RSIP");
    agent_says(0, "SVRD");
    EXPECT_TRUE(wait_until([&] { return board.off_hook(0); })) << "not tested after the logout";
    EXPECT_GE(wait_agent(0, "HWF", kDeadline, after_first), 0) << daemon_log();
}

// ---- the automatic reload -----------------------------------------------------------------------

// The thirtieth "CONNECTED" of line 1 makes group 1 due for its reload; it is closed and
// "reload_dsp 1" run once every line is idle, and its lines come back with the start notice.
TEST_F(Calls, ThirtyConnectedReloadGroupOneOnceEveryLineIsIdle) {
    ASSERT_EQ(std::find(options.unset.begin(), options.unset.end(), "AUTO_RELOAD_COUNT"),
              options.unset.end());
    ASSERT_NO_FATAL_FAILURE(start_ready());
    agent_says(4, "rg");  // a call on group 2 holds the reload back
    ASSERT_TRUE(wait_until([&] { return board.off_hook(4); })) << daemon_log();
    // Thirty calls on line 1, each connected and released.
    for (int call = 0; call < 30; ++call) {
        SCOPED_TRACE(call);
        agent_says(0, "rg");
        ASSERT_TRUE(wait_until([&] { return board.off_hook(0); })) << daemon_log();
        agent_says(0, "CONNECTED");
        std::size_t before = agent->received_count();
        agent_says(0, "idle");
        ASSERT_GE(wait_agent(0, "hu", kDeadline, before), 0);
        ASSERT_TRUE(wait_until([&] { return !board.off_hook(0); }));
    }
    EXPECT_TRUE(board.ctl_open(0));
    std::size_t words4 = agent->received_count();
    uint64_t generation = board.group_generation(1);
    agent_says(4, "idle");
    ASSERT_GE(wait_agent(4, "hu", kDeadline, words4), 0);

    auto reloads = [&](const std::string &which) {
        auto calls = outside_calls();
        return std::count(calls.begin(), calls.end(), which);
    };
    ASSERT_TRUE(wait_until([&] { return reloads("reload_dsp 1") >= 1; }))
        << "outside programs: " << outside_calls().size();
    EXPECT_TRUE(wait_log("DSP1START")) << "group 1 never announced";
    EXPECT_GT(board.group_generation(1), generation);
    for (int line = 0; line < 4; ++line)
        EXPECT_TRUE(wait_until([&] { return board.ctl_open(line); })) << "line " << line;
    // The reloaded line takes the next call.
    agent_says(0, "rg");
    EXPECT_TRUE(wait_until([&] { return board.off_hook(0); })) << daemon_log();
    EXPECT_EQ(reloads("reload_dsp 1"), 1);
    EXPECT_EQ(reloads("reload_dsp 2"), 0);
}

// ---- where two things meet ------------------------------------------------------------------

// A hung DSP recovered in a connected call leaves the line idle: the next ring is answered. The
// VoIP caller's password keys, heard by the DSP, are taken and never logged. The PSTN caller
// hanging up by a reversal while dialling releases the line. A forward the agent declines while
// the line rings is not offered again.
TEST_F(Calls, FaultsInACallLeaveTheLineReadyForTheNext) {
    answer_in(1);
    options.config.push_back({"AUTO_RELOAD_COUNT", "100"});
    options.config.push_back({"L1_FW_NUM_TO_VOIP", "5551000"});
    options.config.push_back({"L6_FW_TO_PSTN_PASSWD", "4321"});
    options.config.push_back({"L8_FW_NUM_TO_VOIP", "5557000"});
    ASSERT_NO_FATAL_FAILURE(start_logged_in({0, 5, 6, 7}));

    // Line 0: forwarded, connected, then the DSP hangs.
    std::size_t before = agent->received_count();
    ASSERT_TRUE(board.ring(0));
    ASSERT_GE(wait_agent(0, "5551000", kDeadline, before), 0) << daemon_log();
    agent_says(0, "CONNECTED");
    ASSERT_TRUE(wait_until([&] { return board.off_hook(0); })) << daemon_log();
    board.stop_ring(0);
    std::size_t at = log_size();
    board.fail_next(0, ETIMEDOUT, VPDSP_GPIO_READ);
    ASSERT_TRUE(wait_log("DSP1START", kDeadline, at)) << daemon_log();
    ASSERT_TRUE(wait_until([&] { return !board.off_hook(0) && board.ctl_open(0); }));
    ASSERT_TRUE(wait_log("DSP2START", kDeadline, at)) << daemon_log();
    ASSERT_TRUE(wait_until([&] {
        for (int line = 4; line < 8; ++line)
            if (!board.ctl_open(line)) return false;
        return true;
    }));
    before = agent->received_count();
    ASSERT_TRUE(wait_until([&] { return board.ring(0); })) << "the exchange cannot ring line 0";
    EXPECT_GE(wait_agent(0, "5551000", kDeadline, before), 0) << daemon_log();

    // Line 5: the VoIP caller keys the password.
    before = agent->received_count();
    agent_says(5, "rg");
    ASSERT_GE(wait_agent(5, "hd", kDeadline, before), 0);
    ASSERT_TRUE(wait_until([&] { return board.status(5).dtmf_net; })) << daemon_log();
    board.voip_keys(5, "4321#");
    EXPECT_TRUE(wait_until([&] { return board.off_hook(5); })) << daemon_log();
    EXPECT_EQ(daemon_log().find("4321"), std::string::npos);

    // Line 6: the caller hangs up while keying the number.
    ASSERT_NO_FATAL_FAILURE(ring_answered(6));
    board.far_keys(6, "55");
    ASSERT_TRUE(keys_taken(6, 0, 2));
    ASSERT_TRUE(wait_until([&] {
        return board.requests(4, VPDSP_GPIO_READ).size() > 2;  // the loop inputs are read
    }));
    before = agent->received_count();
    board.far_hangup(6, sim::hangup_mode::reversal);
    EXPECT_GE(wait_agent(6, "hu", kDeadline, before), 0) << daemon_log();
    EXPECT_TRUE(wait_until([&] { return !board.off_hook(6); }));

    // Line 7: the agent declines the forward while the line rings.
    before = agent->received_count();
    ASSERT_TRUE(board.ring(7));
    ASSERT_GE(wait_agent(7, "5557000", kDeadline, before), 0) << daemon_log();
    before = agent->received_count();
    agent_says(7, "idle");
    ASSERT_GE(wait_agent(7, "hu", kDeadline, before), 0);
    // Two more ring bursts, each long enough to be answered after 1 s.
    EXPECT_LT(wait_agent(7, "5557000", 13s, before), 0) << "offered again";
}

}  // namespace
}  // namespace e2e
