// Thousands of calls over all eight lines, in-process against the simulated board on the
// manual clock: calls both ways with random agent words, keys, far-end answers and hang-ups,
// busy tone, unplugging, DSP time-outs and failing sends. After every call, and at the end,
// each line must be consistent: relay and in_use agree, no dialling job or state timer
// outlives the call, and the line can take the next call. The seed is printed on failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent_end.h"
#include "app/startup.h"
#include "audio/audio_play.h"
#include "board.h"
#include "board_backend.h"
#include "callback/ipp_messages.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "root_setup.h"
#include "test_env.h"

namespace {

constexpr int LINES = 8;
constexpr int STEP_MS = 50;  // board records reach the daemon within one step
constexpr int CALLS = 10000;
constexpr int64_t CALL_LIMIT_MS = 120000;  // a call still going after this is a fault

const char *const WORDS[] = {"dl",       "wt",     "bz",        "rg",     "ss",
                             "idle",     "music",  "CONNECTED", "hd",     "PDIAL 5551234",
                             "PDIAL   ", "DTMF 5", "DTMF #",    "dial 1", "FAIL"};

struct line_run {
    bool in_call = false;
    int64_t started = 0;
    bool detached = false;
    bool seized = false;  // the line was off hook during this call
};

class CallSoak : public ::testing::Test {
  protected:
    test_env env;
    sim::board board;
    std::unique_ptr<simtest::board_backend> backend;
    std::unique_ptr<agent_end> agents[LINES];
    line_run run[LINES];
    std::mt19937 rng;
    int calls = 0;
    int seized_calls = 0;  // calls in which the line was seized
    int64_t now = 0;

    int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); }
    bool chance(int per_mille) { return pick(1000) < per_mille; }

    void SetUp() override {
        sim::wire_board(board);
        for (auto &[k, v] : sim::default_config(LINES)) env.set_cfg(k, v);
        env.unset_cfg("AUTO_RELOAD_COUNT");
        env.set_cfg("ENDPOINT_TYPE", "SIP");
        env.set_cfg("SIP_CONFIG_MODE", "SINGLE_MODE");  // line failures reported
        for (int i = 1; i <= LINES; ++i) {
            std::string n = std::to_string(i);
            env.set_cfg("O_L" + n + "_VOIP_ANSWER_T", "1");
            env.set_cfg("L" + n + "_V_DIGIT_MAP", "555xxxx");
            // Half the lines forward, some ask passwords, one refuses outgoing calls.
            if (i % 2) env.set_cfg("L" + n + "_FW_NUM_TO_PSTN", "5550" + n);
            if (i % 4 == 0) env.set_cfg("L" + n + "_FW_NUM_TO_VOIP", "7000" + n);
            if (i == 3) env.set_cfg("L" + n + "_FW_TO_VOIP_PASSWD", "12");
            if (i == 6) env.set_cfg("L" + n + "_FW_TO_PSTN_PASSWD", "34");
            if (i == 7) env.set_cfg("O_L" + n + "_DISABLE_OUT", "1");
        }
        backend = std::make_unique<simtest::board_backend>(board);
        for (int i = 0; i < LINES; ++i) agents[i] = std::make_unique<agent_end>(env.root(), i);
        coordinator_init();
        audio_dev_init();
        ASSERT_GE(gpio_init(), 0);
        telport = LINES;
        create_channels();
        gpio_monitor_create();
        for (int i = 0; i < LINES; ++i) {
            ASSERT_NE(get_channel_by_id(i), nullptr) << i;
            say(i, "SVRD");
        }
    }
    void TearDown() override {
        for (int i = 0; i < LINES; ++i)
            if (fxo_channel *ch = get_channel_by_id(i)) dsp_stop_music(&ch->dsp);
        coordinator_init();
    }

    void say(int line, const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        process_ipp_info(get_channel_by_id(line), buf.data());
    }

    void step() {
        fw_advance(STEP_MS);
        now += STEP_MS;
        board.advance_to(now);
        backend->pump();
        while (fw_poll_once(0) > 0) {
        }
        for (auto &a : agents)
            if (a) a->take();
    }

    bool idle(const fxo_channel *ch) const { return ch->machine.table == fxo_idle_state; }
    bool hw_fail(const fxo_channel *ch) const { return ch->machine.table == fxo_hw_fail_state; }

    // What must hold on every line at every moment the DSP is there.
    void check_always(int line) {
        fxo_channel *ch = get_channel_by_id(line);
        if (ch->dsp.ctl_fd < 0 || !board.group_up(sim::group_of(line))) return;
        bool relay = board.off_hook(line);
        if (relay != (ch->in_use == 1)) {
            std::string tail;
            for (std::size_t i = env.logs.size() > 40 ? env.logs.size() - 40 : 0;
                 i < env.logs.size(); ++i)
                tail += env.logs[i].func + ": " + env.logs[i].text + "\n";
            FAIL() << "line " << line << " relay " << relay << " in_use " << ch->in_use << " in "
                   << ch->machine.state_name << "\n"
                   << tail;
        }
        if (!ch->dialout) return;
        ASSERT_EQ(ch->in_use, 1) << "dialling on a released line " << line;
    }

    // What must hold once a call has ended.
    void check_after_call(int line) {
        fxo_channel *ch = get_channel_by_id(line);
        SCOPED_TRACE("line " + std::to_string(line));
        ASSERT_EQ(ch->dialout, nullptr);
        ASSERT_EQ(ch->voip_auth, 0);
        ASSERT_EQ(ch->agent_dtmf, 0);
        ASSERT_EQ(ch->dsp.playing, 0);
        ASSERT_EQ(fw_timer_remaining_ms(ch->ecfilter_timer), -1);
        if (idle(ch)) {
            ASSERT_EQ(ch->in_use, 0);
            ASSERT_EQ(fw_timer_remaining_ms(ch->machine.timer), -1);
        } else {
            ASSERT_TRUE(hw_fail(ch));
            ASSERT_GE(fw_timer_remaining_ms(ch->machine.timer), 0);  // supervision always runs
        }
    }

    void start_call(int line) {
        fxo_channel *ch = get_channel_by_id(line);
        if (!hw_fail(ch)) {
            if (!board.status(line).plugged) board.set_plugged(line, true);
        }
        switch (pick(3)) {
            case 0: {
                sim::ring_spec spec;
                spec.max_bursts = 1 + pick(4);
                if (chance(500)) spec.cid = sim::caller_id{};
                if (spec.cid) spec.cid->number = "5551234";
                board.ring(line, spec);
                break;
            }
            case 1:
                say(line, "rg");
                break;
            default:
                board.ring(line);
                break;
        }
        run[line].in_call = true;
        run[line].started = now;
        run[line].seized = false;
    }

    void random_action(int line) {
        fxo_channel *ch = get_channel_by_id(line);
        switch (pick(14)) {
            case 0:
            case 1:
            case 2:
                say(line, WORDS[pick(int(std::size(WORDS)))]);
                break;
            case 3:
                board.far_keys(line, pick(2) ? "5551000" : (pick(2) ? "12#" : "34#"));
                break;
            case 4:
                board.far_answer(line);
                break;
            case 5: {
                const sim::hangup_mode modes[] = {sim::hangup_mode::reversal,
                                                  sim::hangup_mode::busy,
                                                  sim::hangup_mode::reversal_busy};
                board.far_hangup(line, modes[pick(3)]);
                break;
            }
            case 6:
                if (chance(200)) board.set_plugged(line, false);
                break;
            case 7:
                if (chance(50)) board.fail_next(line, ETIMEDOUT);  // a hung DSP
                break;
            case 8:
                if (chance(100) && !run[line].detached) {  // the agent's socket goes away
                    agents[line].reset();
                    run[line].detached = true;
                }
                break;
            case 9:
                say(line, "DTMF " + std::string(1, "0123456789*#"[pick(12)]));
                break;
            default:
                (void)ch;
                break;
        }
    }

    // Brings back what the random actions took away, so the call can end and the next start.
    void restore(int line) {
        if (run[line].detached) {
            agents[line] = std::make_unique<agent_end>(env.root(), line);
            run[line].detached = false;
            say(line, "SVRD");
        }
        if (!board.status(line).plugged) board.set_plugged(line, true);
        for (int g = 1; g <= 2; ++g) {
            fxo_channel *first = get_channel_by_id(g == 1 ? 0 : 4);
            if (first && first->dsp.ctl_fd < 0) {
                std::string notice = g == 1 ? "DSP1START" : "DSP2START";
                std::vector<char> buf(notice.begin(), notice.end());
                buf.push_back('\0');
                process_ipin_info(buf.data());
            }
        }
    }
};

TEST_F(CallSoak, TenThousandCallsLeaveEveryLineConsistent) {
    uint32_t seed = std::random_device{}();
    if (const char *s = std::getenv("ATA_SOAK_SEED")) seed = uint32_t(std::strtoul(s, nullptr, 0));
    rng.seed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ATA_SOAK_SEED to repeat)");

    while (calls < CALLS) {
        for (int line = 0; line < LINES; ++line) {
            fxo_channel *ch = get_channel_by_id(line);
            line_run &r = run[line];
            if (!r.in_call) {
                if ((idle(ch) || hw_fail(ch)) && chance(200)) start_call(line);
                continue;
            }
            int64_t age = now - r.started;
            if (age > 200 && (idle(ch) || hw_fail(ch)) &&
                board.call(line) != sim::call_state::ringing) {
                // The call is over: the line must be ready for the next one.
                restore(line);
                if (!idle(ch) && !hw_fail(ch)) continue;
                ASSERT_NO_FATAL_FAILURE(check_after_call(line));
                r.in_call = false;
                ++calls;
                seized_calls += r.seized;
                continue;
            }
            if (age > CALL_LIMIT_MS) {
                FAIL() << "line " << line << " still in " << ch->machine.state_name << " after "
                       << age << " ms";
            }
            if (age > CALL_LIMIT_MS / 4) {
                // Long enough: everybody hangs up.
                restore(line);
                say(line, "idle");
                board.stop_ring(line);
                board.far_hangup(line, sim::hangup_mode::busy);
            } else if (chance(150)) {
                random_action(line);
            }
        }
        step();
        for (int line = 0; line < LINES; ++line) {
            ASSERT_NO_FATAL_FAILURE(check_always(line));
            run[line].seized = run[line].seized || board.off_hook(line);
        }
    }

    // Everybody hangs up and the lines settle.
    for (int line = 0; line < LINES; ++line) {
        restore(line);
        say(line, "idle");
        board.stop_ring(line);
        board.far_hangup(line, sim::hangup_mode::busy);
    }
    for (int i = 0; i < 20000 / STEP_MS; ++i) step();
    for (int line = 0; line < LINES; ++line) {
        fxo_channel *ch = get_channel_by_id(line);
        SCOPED_TRACE("line " + std::to_string(line));
        EXPECT_TRUE(idle(ch) || hw_fail(ch)) << ch->machine.state_name;
        EXPECT_NO_FATAL_FAILURE(check_after_call(line));
    }
    // The calls did something: most seized their line.
    EXPECT_GT(seized_calls, CALLS / 3);
    std::printf("%d calls (%d seized the line) in %lld s of line time, seed %u\n", calls,
                seized_calls, (long long)(now / 1000), seed);
}

}  // namespace
