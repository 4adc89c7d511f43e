// Thousands of calls over all eight lines, in-process against the simulated board on the
// manual clock: calls both ways with random agent words, keys, far-end answers and hang-ups,
// busy tone, unplugging, DSP time-outs and failing sends; and the faults where two things
// meet: a hung DSP recovered or a group reloaded in the middle of a call, the line test at
// login with a ring, keys from the VoIP side, the PSTN caller hanging up by a reversal while
// dialling, the agent declining a forwarded call while the line rings. After every call, and
// at the end, each line must be consistent: relay and in_use agree, no dialling job or state
// timer outlives the call; and after a fault the next call on the line, each way, completes.
// The seed is printed on failure.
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
#include "fxo/loop_detect.h"
#include "fxo/registry.h"
#include "fxo/ring_detect.h"
#include "fxo_state/line_states.h"
#include "lines_in_process.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "root_setup.h"
#include "test_env.h"

namespace {

constexpr int CALLS = 10000;
constexpr int64_t CALL_LIMIT_MS = 120000;  // a call still going after this is a fault

const char *const WORDS[] = {"dl",       "wt",     "bz",        "rg",     "ss",
                             "idle",     "music",  "CONNECTED", "hd",     "PDIAL 5551234",
                             "PDIAL   ", "DTMF 5", "DTMF #",    "dial 1", "FAIL"};

// Keys the VoIP caller presses that are no password of any line: never to be seen in the log.
constexpr const char *VOIP_SECRET = "97531";
constexpr int64_t VOIP_ANSWER_MS = 3000;   // "rg" to "hd"
constexpr int64_t PSTN_ANSWER_MS = 10000;  // the first ring to "hd"
// The PSTN caller's reversal releases the line within this (polls of 200 ms, confirmation).
constexpr int64_t REVERSAL_RELEASE_MS = 2000;

enum call_kind { FROM_VOIP, FROM_PSTN };

struct line_run {
    bool in_call = false;
    int64_t started = 0;
    bool detached = false;
    bool seized = false;  // the line was off hook during this call
    call_kind kind = FROM_VOIP;
    // A call that must complete: the first after a fault, each way. No random action touches
    // it before the agent has its answer.
    bool probe = false;
    bool answered = false;
    int probes = 0;                // bit 0: one from VoIP is owed, bit 1: one from the PSTN
    bool may_fail = false;         // the line was unplugged: "HWF" may come
    bool declined = false;         // the agent said "idle" to the forward while the line rang
    int64_t hangup_deadline = -1;  // the PSTN caller's reversal must release the line by then
    int64_t seized_at = -1;
    bool far_reversed = false;  // the far end reversed the polarity in this seizure
    int64_t ended_at = 0;       // the last call ended then
    bool end_now = false;       // its DSP was opened again: the call is over
};

class CallSoak : public simtest::lines_in_process<> {
  protected:
    line_run run[LINES];
    std::mt19937 rng;
    int calls = 0;
    int seized_calls = 0;      // calls in which the line was seized
    int64_t notice_at = -1;    // the hung DSP's groups announce themselves again then
    std::size_t log_seen = 0;  // log records checked so far
    int faults = 0;            // fault events applied
    int probes_done = 0;

    int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); }
    bool chance(int per_mille) { return pick(1000) < per_mille; }

    void SetUp() override {
        configure();
        env.set_cfg("ENDPOINT_TYPE", "SIP");
        env.set_cfg("SIP_CONFIG_MODE", "SINGLE_MODE");  // line failures reported
        for (int i = 1; i <= LINES; ++i) {
            std::string n = std::to_string(i);
            // Beside the shared keys: some lines forward to VoIP, one refuses outgoing calls.
            if (i % 4 == 0) env.set_cfg("L" + n + "_FW_NUM_TO_VOIP", "7000" + n);
            if (i == 7) env.set_cfg("O_L" + n + "_DISABLE_OUT", "1");
        }
        ASSERT_NO_FATAL_FAILURE(start_lines());
    }

    void notice(int group) {
        lines_in_process::notice(group == 1 ? "DSP1START" : "DSP2START");
        // The group's other lines are opened one per loop turn.
        for (int i = 0; i < 4; ++i) {
            fw_advance(0);
            while (fw_poll_once(0) > 0) {
            }
        }
        // A line whose DSP was opened again is back at rest, as it was made: its call is over.
        for (int line = 0; line < LINES; ++line) {
            fxo_channel *ch = get_channel_by_id(line);
            if (sim::group_of(line) != group || ch->dsp.ctl_fd < 0 || !run[line].in_call) continue;
            if (!idle(ch) && !hw_fail(ch))
                ADD_FAILURE() << "line " << line << " still in " << ch->machine.state_name
                              << " (in_use " << ch->in_use << ") after its DSP was opened again\n"
                              << log_tail();
            run[line].end_now = true;
        }
    }

    std::string forward_number(int line) const { return "7000" + std::to_string(line + 1); }
    bool forwards(int line) const { return (line + 1) % 4 == 0; }
    bool refuses_voip(int line) const { return line + 1 == 7; }

    std::string log_tail() const {
        std::string tail;
        for (std::size_t i = env.logs.size() > 400 ? env.logs.size() - 400 : 0; i < env.logs.size();
             ++i)
            tail += env.logs[i].func + ": " + env.logs[i].text + "\n";
        return tail;
    }

    std::string board_tail(int line) const {
        std::string out;
        auto notes = board.notes_of(line);
        for (std::size_t i = notes.size() > 30 ? notes.size() - 30 : 0; i < notes.size(); ++i)
            out += std::to_string(notes[i].time_ms) + " " + notes[i].text + "\n";
        return out;
    }

    // What the agent heard on a line during its call.
    void heard(int line, const std::string &word) {
        line_run &r = run[line];
        if (!r.in_call) return;
        fxo_channel *ch = get_channel_by_id(line);
        if (word == "hd" || (word == "hu" && r.kind == FROM_VOIP && refuses_voip(line)))
            r.answered = true;
        if (word == "HWF" && !r.may_fail)
            ADD_FAILURE() << "line " << line << " reported failed (HWF) in "
                          << ch->machine.state_name << " though it never lost its loop\n"
                          << log_tail() << board_tail(line);
        if (r.declined && word == forward_number(line))
            ADD_FAILURE() << "line " << line << ": the forward declined with idle was offered "
                          << "again while the line rang\n"
                          << log_tail();
    }

    void step() {
        advance();
        for (int i = 0; i < LINES; ++i)
            if (agents[i])
                for (const std::string &w : agents[i]->take()) heard(i, w);
        for (; log_seen < env.logs.size(); ++log_seen)
            if (env.logs[log_seen].text.find(VOIP_SECRET) != std::string::npos)
                ADD_FAILURE() << "the VoIP caller's keys in the log: " << env.logs[log_seen].func
                              << ": " << env.logs[log_seen].text;
    }

    bool idle(const fxo_channel *ch) const { return ch->machine.table == fxo_idle_state; }
    bool hw_fail(const fxo_channel *ch) const { return ch->machine.table == fxo_hw_fail_state; }

    // What must hold on every line at every moment the DSP is there.
    void check_always(int line) {
        fxo_channel *ch = get_channel_by_id(line);
        if (ch->dsp.ctl_fd < 0 || !board.group_up(sim::group_of(line))) return;
        bool relay = board.off_hook(line);
        if (relay != (ch->in_use == 1)) {
            FAIL() << "line " << line << " relay " << relay << " in_use " << ch->in_use << " in "
                   << ch->machine.state_name << "\n"
                   << log_tail();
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
        line_run &r = run[line];
        if (!hw_fail(ch)) {
            if (!board.status(line).plugged) board.set_plugged(line, true);
        }
        r.probe = false;
        int variant = pick(4);
        // A new caller rings once the ringing before has ended for the ring detector; until
        // then its rings belong to the call before.
        bool ring_quiet =
            !ch->ring_detect || fw_timer_remaining_ms(ch->ring_detect->release_timer) < 0;
        if (r.probes) {
            // The call owed: a failed line takes a ring first (it proves the line works).
            bool pstn = hw_fail(ch) || !(r.probes & 1);
            if (!pstn && board.off_hook(line)) return;
            if (pstn && !ring_quiet) return;
            r.probe = true;
            variant = pstn ? 2 : 1;
        }
        if (variant != 1 && !ring_quiet) return;
        switch (variant) {
            case 0: {
                sim::ring_spec spec;
                spec.max_bursts = 1 + pick(4);
                if (chance(500)) spec.cid = sim::caller_id{};
                if (spec.cid) spec.cid->number = "5551234";
                if (!board.ring(line, spec)) return;
                r.kind = FROM_PSTN;
                break;
            }
            case 1:
                say(line, "rg");
                r.kind = FROM_VOIP;
                break;
            default:
                if (!board.ring(line)) return;
                r.kind = FROM_PSTN;
                // The agent logs the line out and in again: the login's line test seizes the
                // line a second later, while the call rings.
                // Not within a second and a half of the last call: a release by the far end's
                // reversal leaves the detector polling the on-hook line for that long, and its
                // "LineDiscnt" would fail the test (see the notes of this soak).
                if (variant == 3 && idle(ch) && now - r.ended_at > 1500) {
                    say(line, "RSIP");
                    say(line, "SVRD");
                    ++faults;
                }
                break;
        }
        r.in_call = true;
        // Begun while the DSP is away: the line reads no current, and a line test running
        // meanwhile (a failed line's) may report it failed at once.
        if (ch->dsp.ctl_fd < 0) r.may_fail = true;
        r.started = now;
        r.seized = false;
        r.answered = false;
        r.declined = false;
        r.end_now = false;
        r.hangup_deadline = -1;
        if (r.probe) r.probes &= r.kind == FROM_VOIP ? ~1 : ~2;
    }

    // A fault hit the line's call: the next call each way must complete.
    void owe_probes(int line) {
        if (run[line].in_call) run[line].probes = 3;
    }

    // The loop detector watches the line. A "PDIAL" on a call forwarded while the line rang
    // seizes it through the dialler alone, which leaves polling off (see the notes of this
    // soak): such a call is not watched for the caller's reversal.
    bool polled(int line) const {
        const loop_detect *det = get_channel_by_id(line)->loop_detector;
        return fw_timer_remaining_ms(det->poll_timer) >= 0 ||
               fw_timer_remaining_ms(det->confirm_timer) >= 0;
    }

    // The PSTN caller hangs up by a reversal while the line is seized for the call from the
    // PSTN: the line must be released soon, whatever the state of the call.
    void reversal_hangup(int line) {
        fxo_channel *ch = get_channel_by_id(line);
        line_run &r = run[line];
        if (board.call(line) == sim::call_state::far_gone) return;
        // Watched while the caller keys a number or a password, or a star code was served; a
        // reversal earlier in the seizure (the far end's answer to digits dialled on the line)
        // would make this one the undoing of that.
        const state_entry *t = ch->machine.table;
        bool keying = t == fxo_dial_state || t == fxo_dial2_state || t == pstn_auth_state ||
                      t == star_cmd_state;
        bool watched = keying && !r.far_reversed && board.off_hook(line) &&
                       board.status(line).plugged && ch->pstn_call && ch->in_use == 1 &&
                       r.seized_at >= 0 && now - r.seized_at > 1000 && ch->dsp.ctl_fd >= 0 &&
                       board.group_up(sim::group_of(line)) && notice_at < 0 && polled(line);
        if (board.off_hook(line)) r.far_reversed = true;
        board.far_hangup(line, sim::hangup_mode::reversal);
        if (watched && r.hangup_deadline < 0) r.hangup_deadline = now + REVERSAL_RELEASE_MS;
    }

    void random_action(int line) {
        fxo_channel *ch = get_channel_by_id(line);
        line_run &r = run[line];
        switch (pick(19)) {
            case 0:
            case 1:
            case 2:
                say(line, WORDS[pick(int(std::size(WORDS)))]);
                break;
            case 3:
                board.far_keys(line, pick(2) ? "5551000" : (pick(2) ? "12#" : "34#"));
                break;
            case 4:
                if (board.off_hook(line)) r.far_reversed = true;
                board.far_answer(line);
                break;
            case 5: {
                const sim::hangup_mode modes[] = {sim::hangup_mode::reversal,
                                                  sim::hangup_mode::busy,
                                                  sim::hangup_mode::reversal_busy};
                sim::hangup_mode mode = modes[pick(3)];
                // The far end hangs up once: a second reversal would undo the first.
                if (board.call(line) == sim::call_state::far_gone) break;
                if (mode == sim::hangup_mode::reversal)
                    reversal_hangup(line);
                else
                    board.far_hangup(line, mode);
                if (mode == sim::hangup_mode::reversal_busy && board.off_hook(line))
                    r.far_reversed = true;
                break;
            }
            case 6:
                if (chance(200)) {
                    board.set_plugged(line, false);
                    r.may_fail = true;
                    r.hangup_deadline = -1;
                }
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
            case 10:
                // A hung DSP, seen by the GPIO monitor's next read; the groups come back a
                // little later, in the middle of whatever the lines do.
                if (chance(150) && notice_at < 0) {
                    board.fail_next(line < 4 ? 0 : 4, ETIMEDOUT, VPDSP_GPIO_READ);
                    notice_at = now + 1000 + pick(3000);
                    for (int i = 0; i < LINES; ++i) owe_probes(i), run[i].hangup_deadline = -1;
                    ++faults;
                }
                break;
            case 11:
                // The group is reloaded and announces itself again while it is open.
                if (chance(150) && ch->dsp.ctl_fd >= 0) {
                    int group = sim::group_of(line);
                    for (int i = 0; i < LINES; ++i)
                        if (sim::group_of(i) == group) owe_probes(i), run[i].hangup_deadline = -1;
                    notice(group);
                    ++faults;
                }
                break;
            case 12:
                // The VoIP caller's keys: a password attempt, or keys no line knows.
                board.voip_keys(line, pick(2) ? std::string(VOIP_SECRET) + "#" : "34#");
                ++faults;
                break;
            case 13:
                reversal_hangup(line);
                ++faults;
                break;
            case 14:
                // The agent declines the call forwarded to it while the line still rings.
                if (ch->in_use == 2 && board.call(line) == sim::call_state::ringing) {
                    say(line, "idle");
                    r.declined = true;
                    ++faults;
                }
                break;
            default:
                (void)ch;
                break;
        }
    }

    void end_call(int line) {
        fxo_channel *ch = get_channel_by_id(line);
        line_run &r = run[line];
        ASSERT_NO_FATAL_FAILURE(check_after_call(line));
        r.in_call = false;
        ++calls;
        seized_calls += r.seized;
        probes_done += r.probe;
        r.ended_at = now;
        if (idle(ch)) r.may_fail = false;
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
            if (first && first->dsp.ctl_fd < 0) notice(g);
        }
    }
};

TEST_F(CallSoak, TenThousandCallsLeaveEveryLineConsistent) {
    uint32_t seed = std::random_device{}();
    if (const char *s = std::getenv("ATA_SOAK_SEED")) seed = uint32_t(std::strtoul(s, nullptr, 0));
    rng.seed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ATA_SOAK_SEED to repeat)");

    while (calls < CALLS) {
        if (notice_at >= 0 && now >= notice_at) {
            for (int g = 1; g <= 2; ++g)
                if (get_channel_by_id(g == 1 ? 0 : 4)->dsp.ctl_fd < 0) notice(g);
            notice_at = -1;
        }
        for (int line = 0; line < LINES; ++line) {
            fxo_channel *ch = get_channel_by_id(line);
            line_run &r = run[line];
            if (!r.in_call) {
                if ((idle(ch) || hw_fail(ch)) && (r.probes || chance(200))) start_call(line);
                continue;
            }
            if (r.end_now) {
                r.end_now = false;
                board.stop_ring(line);
                restore(line);
                ASSERT_NO_FATAL_FAILURE(end_call(line));
                continue;
            }
            int64_t age = now - r.started;
            if (age > 200 && (idle(ch) || hw_fail(ch)) &&
                board.call(line) != sim::call_state::ringing) {
                // The call is over: the line must be ready for the next one.
                restore(line);
                if (!idle(ch) && !hw_fail(ch)) continue;
                ASSERT_NO_FATAL_FAILURE(end_call(line));
                continue;
            }
            if (r.probe && !r.answered &&
                age > (r.kind == FROM_VOIP ? VOIP_ANSWER_MS : PSTN_ANSWER_MS)) {
                FAIL() << "line " << line << ": the next call "
                       << (r.kind == FROM_VOIP ? "from VoIP" : "from the PSTN")
                       << " after a fault got no answer in " << age << " ms; the line is in "
                       << ch->machine.state_name << ", in_use " << ch->in_use << "\n"
                       << log_tail();
            }
            if (r.hangup_deadline >= 0 && now > r.hangup_deadline) {
                if (board.off_hook(line) && !hw_fail(ch))
                    FAIL() << "line " << line << " still seized in " << ch->machine.state_name
                           << " " << REVERSAL_RELEASE_MS
                           << " ms after the PSTN caller hung up by a reversal\n"
                           << log_tail() << board_tail(line) << "DEBUG pstn_call " << ch->pstn_call
                           << " in_use " << ch->in_use << " rev " << ch->loop_detector->reversals
                           << " last " << ch->loop_detector->last_n << ch->loop_detector->last_p
                           << " poll " << fw_timer_remaining_ms(ch->loop_detector->poll_timer)
                           << " confirm " << fw_timer_remaining_ms(ch->loop_detector->confirm_timer)
                           << " fd " << ch->dsp.ctl_fd << " open " << ch->loop_detector->open_count;
                r.hangup_deadline = -1;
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
            } else if ((!r.probe || r.answered) && chance(150)) {
                random_action(line);
            }
        }
        step();
        ASSERT_FALSE(HasFailure());
        for (int line = 0; line < LINES; ++line) {
            ASSERT_NO_FATAL_FAILURE(check_always(line));
            run[line].seized = run[line].seized || board.off_hook(line);
            if (get_channel_by_id(line)->dsp.ctl_fd < 0 && run[line].in_call) {
                // While the DSP is away its loop inputs read as no current: the line may be
                // reported failed, and the call is hit by the fault.
                run[line].may_fail = true;
                run[line].hangup_deadline = -1;
                owe_probes(line);
            }
            if (!board.off_hook(line))
                run[line].seized_at = -1, run[line].far_reversed = false;
            else if (run[line].seized_at < 0)
                run[line].seized_at = now;
        }
    }

    // Everybody hangs up and the lines settle.
    for (int line = 0; line < LINES; ++line) {
        restore(line);
        say(line, "idle");
        board.stop_ring(line);
        board.far_hangup(line, sim::hangup_mode::busy);
    }
    // A hung DSP armed before may still strike now, with its lines' calls not ended yet.
    for (int i = 0; i < 20000 / STEP_MS; ++i) {
        step();
        for (int line = 0; line < LINES; ++line)
            if (get_channel_by_id(line)->dsp.ctl_fd < 0 && run[line].in_call)
                run[line].may_fail = true;
    }
    for (int line = 0; line < LINES; ++line) {
        fxo_channel *ch = get_channel_by_id(line);
        SCOPED_TRACE("line " + std::to_string(line));
        EXPECT_TRUE(idle(ch) || hw_fail(ch)) << ch->machine.state_name;
        EXPECT_NO_FATAL_FAILURE(check_after_call(line));
    }
    // The calls did something: most seized their line, and the faults were met.
    EXPECT_GT(seized_calls, CALLS / 3);
    EXPECT_GT(probes_done, 100);
    std::printf(
        "%d calls (%d seized the line), %d faults, %d calls after a fault, in %lld s of "
        "line time, seed %u\n",
        calls, seized_calls, faults, probes_done, (long long)(now / 1000), seed);
}

}  // namespace
