// Call records from the line states: one per call with direction, numbers and the end cause
// its last event names, its log record, the counters; masked keys in the flight record.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "call_line.h"
#include "diag/call_log.h"
#include "diag/diag_events.h"
#include "diag/flight_recorder.h"
#include "fxo/gpio.h"
#include "fxo/key_events.h"
#include "fxo_state/line_states.h"
#include "platform/framework.h"

namespace {

// CALLS_KEPT is the largest number of records a line can hold, so the vector is sized for that
// first and then cut to the count calls_of returns. The oldest call comes first, so back() is the
// call that has just ended.
std::vector<call_record> records(int line) {
    std::vector<call_record> out(CALLS_KEPT);
    out.resize(calls_of(line, out.data(), out.size()));
    return out;
}

// Works like records(): room for REC_ENTRIES entries, cut to the count rec_history returns, then
// reduced to the texts so that tests can search them with holds() or std::count.
std::vector<std::string> texts(int line) {
    std::vector<rec_entry> h(REC_ENTRIES);
    h.resize(rec_history(line, h.data(), h.size()));
    std::vector<std::string> out;
    for (const auto &e : h) out.push_back(e.text);
    return out;
}

bool holds(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

class CallLog : public call_line {
  protected:
    // The base set-up runs first so that the input levels and the digit map set here are the ones
    // the test starts with. Tests call make_line() themselves, after adding their own settings.
    void SetUp() override {
        call_line::SetUp();
        // Loop current on every line: both inputs low, so a seized line is never lost.
        gpio_state[0] = gpio_state[1] = 0;
        gpio_state2[0] = gpio_state2[1] = 0;
        // Seven keys, the first of them 2 to 9, make a complete number, so the "5551000" and
        // "5550000 + i" dialled below each fit the rule.
        env.set_cfg("L1_V_DIGIT_MAP", "[2-9]xxxxxx");
    }
};

TEST_F(CallLog, EachCallEndsWithTheCauseItsLastEventNames) {
    struct row {
        const char *name;
        std::function<void(CallLog &)> start;  // from idle into a call
        std::function<void(CallLog &)> end;    // back to idle (or line failure)
        call_dir dir;
        end_cause cause;
    };
    auto pstn = [](CallLog &t) { t.emit("PSTNIncoming"); };
    auto pstn_dialled = [](CallLog &t) {
        t.emit("PSTNIncoming");
        t.keys("5551000");
    };
    auto voip = [](CallLog &t) { t.agent_says("rg"); };
    // The helpers capture the word's pointer by value. That works because the rows pass string
    // literals, which outlive the lambdas.
    auto say = [](const char *w) { return [w](CallLog &t) { t.agent_says(w); }; };
    auto ev = [](const char *e) { return [e](CallLog &t) { t.emit(e); }; };
    const row rows[] = {
        {.name = "agent's idle",
         .start = pstn_dialled,
         .end = say("idle"),
         .dir = call_dir::pstn,
         .cause = end_cause::agent_ended},
        {.name = "far end's busy tone",
         .start = voip,
         .end = ev("BZ_TONE_DETECTED"),
         .dir = call_dir::voip,
         .cause = end_cause::far_busy_tone},
        {.name = "reversals",
         .start = pstn_dialled,
         .end =
             [](CallLog &t) {
                 // The agent connects this call before the reversal drops it. No other PSTN row
                 // sends CONNECTED, which is why the answered counter for that direction ends at
                 // 1.
                 t.agent_says("CONNECTED");
                 t.emit("PSTNCallDrop");
             },
         .dir = call_dir::pstn,
         .cause = end_cause::far_reversal},
        {.name = "loop lost",
         .start = voip,
         .end = ev("LineDiscnt"),
         .dir = call_dir::voip,
         .cause = end_cause::loop_lost},
        {.name = "no key in time",
         .start = pstn,
         .end = ev("OnTimedOut"),
         .dir = call_dir::pstn,
         .cause = end_cause::timeout},
        {.name = "loop lost and the line check finds no line",
         .start = voip,
         .end =
             [](CallLog &t) {
                 // The failure has to be switched on before the loop is lost, because the line
                 // check that follows decides between loop_lost, as in the row above, and
                 // unplugged.
                 t.report_failures(true);
                 t.emit("LineDiscnt");
                 EXPECT_EQ(t.state(), "FXO HW FAILE STATE");
                 t.emit("LineCnt");  // plugged back in: supervision ends
                 EXPECT_TRUE(holds(texts(0), "loop back"));
                 // Switched off again so that the remaining rows start on a working line.
                 t.report_failures(false);
             },
         .dir = call_dir::voip,
         .cause = end_cause::unplugged},
        {.name = "the DSP recovered meanwhile",
         .start = pstn,
         .end =
             [](CallLog &t) {
                 // The agent's "idle" alone gives agent_ended, as in the first row. A DSP hang
                 // noted during the call takes precedence over that last event.
                 diag_dsp_hang(t.ch->id);
                 t.agent_says("idle");
             },
         .dir = call_dir::pstn,
         .cause = end_cause::dsp_recovery},
        {.name = "the agent gone meanwhile",
         .start = pstn,
         .end =
             [](CallLog &t) {
                 diag_send_failed(t.ch->id, EAGAIN);  // a slow agent is not a gone one
                 // This error marks the agent as gone, so the time-out that follows is recorded as
                 // agent_gone and not as timeout. The EAGAIN before it is still counted, which
                 // makes two send failures in the totals.
                 diag_send_failed(t.ch->id, ECONNREFUSED);
                 t.emit("OnTimedOut");
             },
         .dir = call_dir::pstn,
         .cause = end_cause::agent_gone},
    };
    make_line(0);
    std::size_t n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        r.start(*this);
        EXPECT_TRUE(calls_active(0));
        r.end(*this);
        auto got = records(0);
        // The count must grow by exactly one per row, so a call recorded twice or not at all stops
        // the test here. It also keeps back() from being used on an empty vector.
        ASSERT_EQ(got.size(), ++n);
        EXPECT_EQ(got.back().dir, r.dir);
        EXPECT_EQ(got.back().cause, r.cause) << end_cause_name(got.back().cause);
        EXPECT_FALSE(calls_active(0));
        words();  // the agent reads what it was sent
    }
    const line_counters &k = *counters_of(0);
    EXPECT_EQ(k.calls[int(call_dir::pstn)][int(end_cause::agent_ended)], 1u);
    EXPECT_EQ(k.calls[int(call_dir::voip)][int(end_cause::far_busy_tone)], 1u);
    EXPECT_EQ(k.busy_tone_releases, 1u);
    EXPECT_EQ(k.answered[int(call_dir::pstn)], 1u);  // the one the agent connected
    EXPECT_EQ(k.dsp_hangs, 1u);
    EXPECT_EQ(k.agent_send_failures, 2u);
}

TEST_F(CallLog, WrongPasswordsOfBothDirectionsEndTheirCalls) {
    // Both passwords are set before make_line() creates the line. The PSTN caller then types 1235
    // against 1234, and the VoIP caller 4322 against 4321, so each is wrong in its last digit
    // alone.
    env.set_cfg("L1_FW_TO_VOIP_PASSWD", "1234");
    env.set_cfg("L1_FW_TO_PSTN_PASSWD", "4321");
    make_line(0);
    emit("PSTNIncoming");
    keys("1235#");
    fw_advance(2000);  // released 2 s after the wrong-password prompt
    agent_says("rg");
    fw_advance(500);
    // A VoIP caller's keys arrive as messages from the agent, one per key, whereas keys() plays
    // them on the telephone line.
    for (const char *k : {"DTMF 4", "DTMF 3", "DTMF 2", "DTMF 2", "DTMF #"}) agent_says(k);
    auto got = records(0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].dir, call_dir::pstn);
    EXPECT_EQ(got[0].cause, end_cause::wrong_password);
    EXPECT_EQ(got[1].dir, call_dir::voip);
    EXPECT_EQ(got[1].cause, end_cause::wrong_password);
    // The VoIP caller's keys are in the record as the log has them.
    auto t = texts(0);
    EXPECT_TRUE(holds(t, "DTMF *"));
    for (const char *clear : {"DTMF 4", "DTMF 3", "DTMF 2", "DTMF #"})
        EXPECT_FALSE(holds(t, clear)) << clear;
}

TEST_F(CallLog, APasswordKeyFromTheLineIsRecordedMasked) {
    env.set_cfg("L1_FW_TO_VOIP_PASSWD", "1234");
    make_line(0);
    emit("PSTNIncoming");
    // Masking depends on the line waiting for a password, so the state is checked before any key
    // is sent. In another state the test would prove nothing.
    ASSERT_EQ(state(), "PSTN AUTH STATE");
    fxo_channel_processKey(ch, 1, 100);
    fxo_channel_processKey(ch, 2, 900);
    auto t = texts(0);
    // Both keys must be present in masked form. Checking merely that the clear digits are absent
    // would also pass if the keys had not been recorded at all.
    EXPECT_EQ(std::count(t.begin(), t.end(), std::string("key *")), 2) << t.size();
    EXPECT_FALSE(holds(t, "key 1"));
    EXPECT_FALSE(holds(t, "key 2"));
}

TEST_F(CallLog, ARecordHoldsTheNumbersAndTimesAndIsLoggedAtLevelThree) {
    env.set_cfg("L1_FW_NUM_TO_PSTN", "5559876");
    make_line(0);
    diag_caller_id(0, "5551234", "ALICE");  // the caller ID before the ring's event
    emit("PSTNIncoming");
    // The dialled digits become the record's number. The VoIP call further down dials nothing, so
    // its number is the configured forwarding number, 5559876.
    keys("5551000");
    fw_advance(1000);
    agent_says("CONNECTED");
    fw_advance(4000);
    agent_says("idle");
    agent_says("rg 6045550199");  // the VoIP caller's number with the ring
    fw_advance(100);
    diag_reversal(0);  // the far end answered, as the loop detector reports it
    emit("LineRvs");
    emit("BZ_TONE_DETECTED");
    auto got = records(0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_STREQ(got[0].number, "5551000");
    EXPECT_STREQ(got[0].caller, "5551234");
    EXPECT_TRUE(got[0].answered);
    // Times are in microseconds while fw_advance takes milliseconds: 1000 ms to the answer gives
    // 1000000, and another 4000 ms to the end gives 5000000, both measured from the start.
    EXPECT_EQ(got[0].answer_us - got[0].start_us, 1000000);
    EXPECT_EQ(got[0].end_us - got[0].start_us, 5000000);
    EXPECT_STREQ(got[1].number, "5559876");
    EXPECT_STREQ(got[1].caller, "6045550199");
    EXPECT_TRUE(got[1].answered);
    int calls_logged = 0;
    for (const log_record &r : env.logs) {
        // rfind with position 0 tests for a prefix, so log lines that merely contain "CALL "
        // further on are not counted.
        if (r.text.rfind("CALL ", 0) != 0) continue;
        ++calls_logged;
        EXPECT_LE(r.level, 3) << r.text;
    }
    EXPECT_EQ(calls_logged, 2);
    EXPECT_TRUE(env.logged("CALL line=0 direction=pstn start="));
    // The duration runs from the start of the call and not from the answer: 1000 + 4000 = 5000 ms,
    // although the parties were connected for 4000 ms.
    EXPECT_TRUE(env.logged("duration_ms=5000 number=5551000 caller=5551234 cause=agent_ended"));
    EXPECT_TRUE(env.logged("number=5559876 caller=6045550199 cause=far_busy_tone"));
}

// The caller ID of a ring that never became a call is nobody's: not the next VoIP call's
// caller, nor that of a later PSTN call whose ring brought no caller ID.
TEST_F(CallLog, ACallerIdWhoseRingEndedWithoutACallGoesToNoLaterCall) {
    make_line(0);
    struct {
        const char *what;
        std::function<void(CallLog &)> next_call;
        call_dir dir;
    } cases[] = {
        {"a VoIP call", [](CallLog &t) { t.agent_says("rg"); }, call_dir::voip},
        {"a PSTN call without caller ID",
         [](CallLog &t) {
             diag_ring(0, true);
             t.emit("PSTNIncoming");
         },
         call_dir::pstn},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the records of the previous case, so that each case can expect exactly one.
        calls_reset();
        diag_ring(0, true);
        diag_caller_id(0, "5551234", "ALICE");  // the caller gives up before the answer delay
        // The two cases differ on purpose. The VoIP call begins while the ring has not yet been
        // reported as over, and the PSTN call follows a ring that has ended, with a new ring of
        // its own.
        if (c.dir == call_dir::pstn) diag_ring(0, false);  // 6 s of quiet end the ringing
        c.next_call(*this);
        agent_says("idle");
        words();
        auto got = records(0);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].dir, c.dir);
        EXPECT_STREQ(got[0].caller, "");
    }
}

TEST_F(CallLog, TheLastSixtyFourCallsAreKept) {
    make_line(0);
    // Seventy calls are six more than are kept, so the numbers ending in 0 to 5 drop out and
    // 5550006 to 5550069 remain, 64 in all. The counter is independent of that limit and still
    // reaches 70.
    for (int i = 0; i < 70; ++i) {
        emit("PSTNIncoming");
        keys(std::to_string(5550000 + i));
        agent_says("idle");
        words();
    }
    auto got = records(0);
    ASSERT_EQ(got.size(), CALLS_KEPT);
    EXPECT_STREQ(got.front().number, "5550006");
    EXPECT_STREQ(got.back().number, "5550069");
    EXPECT_EQ(counters_of(0)->calls[int(call_dir::pstn)][int(end_cause::agent_ended)], 70u);
}

TEST_F(CallLog, WallTimesAreWrittenInUtc) {
    char buf[32];
    // Zero stands for a time that was never set and is written as a dash. In the other value the
    // last six digits, 250000 µs, become the .250 of the text.
    EXPECT_STREQ(format_wall_us(0, buf, sizeof buf), "-");
    EXPECT_STREQ(format_wall_us(1766685601250000, buf, sizeof buf), "2025-12-25T18:00:01.250Z");
}

}  // namespace
