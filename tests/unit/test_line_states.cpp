// The line states, one test per state over its rows: each row starts from a line brought into
// the state by real events, emits the row's event and checks where the line went (state, its
// timer), what the agent heard and whether the line is seized.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "call_line.h"
#include "cid/cid_receive.h"
#include "fxo/auto_dial.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/hook.h"
#include "fxo/key_events.h"
#include "fxo/ring_detect.h"
#include "fxo_state/call_common.h"
#include "fxo_state/line_states.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

namespace {

// What fw_timer_remaining_ms() and timeout_left() give for a timer that is not running. It cannot
// be mistaken for a time left, which is never below 0.
constexpr int64_t NONE = -1;

// Runs tables of rows against one line. A test makes the line once and hands run_rows() a way into
// the state and the rows; the same line then serves row after row, so whatever a row changes
// outside the call has to be put back by that row.
class LineStates : public call_line {
  public:
    // One event and what must hold after it. The rows are written with designated initializers, so
    // they have to name the fields in this order. Fields left out take their defaults: no data, no
    // words expected, line not seized.
    struct row {
        const char *what;
        // After entering the state, before the event.
        std::function<void(LineStates &)> prep = nullptr;
        // Emitted after prep. The names must be those of the state's table, since an event that is
        // not listed changes nothing.
        const char *event;
        const char *data = nullptr;
        const state_entry *table;  // afterwards
        // Compared exactly, which works because the clock moves only when a test advances it: a
        // timer just started still has its full time left.
        int64_t timeout_ms;        // afterwards, NONE: no timer
        // Looked at only when a timer is expected, so a row with NONE can leave it out.
        const char *timeout_event = nullptr;
        // All that the agent is told from prep onwards, in order. Words caused by prep count too,
        // unless prep takes them itself with words().
        std::vector<std::string> words;
        bool seized = false;
        std::function<void(LineStates &)> check = nullptr;  // more to look at, may be null
    };

    // A row that releases the line: "FXO IDLE STATE" afterwards, no timer, on hook.
    static row released(const char *what, const char *event, const char *data,
                        std::vector<std::string> words,
                        std::function<void(LineStates &)> check = nullptr) {
        // The seized field is left at its default of false, and the idle table makes run_rows()
        // add its own checks that nothing of the call is left.
        return {.what = what,
                .event = event,
                .data = data,
                .table = fxo_idle_state,
                .timeout_ms = NONE,
                .words = std::move(words),
                .check = std::move(check)};
    }

    // A row after which the line is still in a call: "FXO CALLING STATE", no timer, seized.
    static row in_call(const char *what, const char *event, const char *data,
                       std::vector<std::string> words,
                       std::function<void(LineStates &)> check = nullptr) {
        // There is no prep here, so this serves only events that need nothing beyond the entered
        // state. Rows with a prep or a timer are written out in full.
        return {.what = what,
                .event = event,
                .data = data,
                .table = fxo_calling_state,
                .timeout_ms = NONE,
                .words = std::move(words),
                .seized = true,
                .check = std::move(check)};
    }

    // Back to an idle line that can take the next call, as after any release.
    void reset_line() {
        // Ends whatever the row before left behind: music, the password dialogue, the seizure and
        // the state with its timer. Configuration values and passwords are not touched, so a row
        // that sets one has to undo it in its check.
        dsp_stop_music(&ch->dsp);
        end_voip_auth(ch);
        fxo_hook_down(ch);
        enter_idle(ch);
        // The ringing of the call before has ended: a declined forward is forgotten.
        if (ch->ring_detect) pstn_ring_stopped(ch->ring_detect);
        // The idle row for an agent that is not logged in sets this to 0 and does not put it back,
        // so it is restored here for the rows after it.
        ch->login = 1;
        // Reading the words also removes them. What the reset itself told the agent and the driver
        // is thrown away here, so it is not counted for the next row.
        words();
        clear_requests();
    }

    // For each row: reset the line, enter the state, forget what that produced, apply prep, emit
    // the event, then compare. The order matters, because the words and driver requests must be
    // emptied after enter and before the event for the row to see only its own.
    void run_rows(const std::function<void(LineStates &)> &enter, const std::vector<row> &rows) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.event) + ": " + r.what);
            reset_line();
            enter(*this);
            words();
            clear_requests();
            // Runs after the emptying above, so a prep that causes words must either take them or
            // have them listed in the row.
            if (r.prep) r.prep(*this);
            emit(r.event, r.data);
            EXPECT_EQ(table(), r.table) << state();
            EXPECT_EQ(timeout_left(), r.timeout_ms);
            if (r.timeout_ms != NONE) {
                EXPECT_EQ(timeout_event(), r.timeout_event);
            }
            EXPECT_EQ(words(), r.words);
            EXPECT_EQ(seized(), r.seized);
            // in_use has to be exactly 1 for a seized line. A call forwarded while the line still
            // rings has 2 and is not seized, so 2 == 1 gives false and agrees with seized = false.
            EXPECT_EQ(ch->in_use == 1, r.seized);
            // Holds for every row that ends idle, whichever event released the line: no number
            // being dialled, no echo canceller timer, no password dialogue, no sound playing.
            if (r.table == fxo_idle_state) {
                // Nothing of the call outlives it.
                EXPECT_EQ(ch->dialout, nullptr);
                EXPECT_EQ(fw_timer_remaining_ms(ch->ecfilter_timer), NONE);
                EXPECT_EQ(ch->voip_auth, 0);
                EXPECT_EQ(ch->agent_dtmf, 0);
                EXPECT_EQ(ch->dsp.playing, 0);
            }
            // Comes last because a check may take the recorded tones or undo the row's
            // configuration, which the comparisons above must not be affected by.
            if (r.check) r.check(*this);
        }
    }

    // Writes the collected keys directly, without key events. No timer is restarted and no
    // dialling rule is tried, so a row can start just before the key that matters. The text is cut
    // at 127 characters.
    void set_digits(const char *d) { std::snprintf(ch->machine.digits, 128, "%s", d); }
    // The slot owns a heap string, so the old one is freed and the new one is a copy. A null pw
    // leaves the line without a password. The new text must not lie in the old string, which is
    // gone before the copy is made.
    void replace_password(char **slot, const char *pw) {
        std::free(*slot);
        *slot = pw ? strdup(pw) : nullptr;
    }
};

// What most releases tell the agent. The rows with HU2 instead are those where two of these words
// are expected, such as a lost line.
const std::vector<std::string> HU = {"hu"};
const std::vector<std::string> HU2 = {"hu", "hu"};
const std::vector<std::string> NOTHING = {};

// A caller-ID record as the caller-ID receiver delivers it.
cid_info caller(const char *number) {
    // The braces zero all other fields, and a number too long for the field is cut.
    cid_info c{};
    std::snprintf(c.number, sizeof c.number, "%s", number);
    return c;
}

// Events on a line at rest, and how the configuration decides where each leads. A ring goes to
// dialling, to a forwarded call or to the password dialogue. A call from the VoIP side goes to a
// call, to the password dialogue or is refused.
TEST_F(LineStates, IdleRows) {
    make_line(0);
    // The rows keep only its address, cast to the char pointer that emit() takes. It is a record
    // and not text, and it has to outlive the rows that point to it.
    static cid_info cid = caller("5551234");
    // Nothing to do, because reset_line() already leaves the line idle.
    auto enter = [](LineStates &) {};
    // The order of the rows does not matter as long as each one undoes what it set. The forward
    // number, for example, is set in prep and removed in check; left in place, it would turn the
    // next plain ring into a forwarded call.
    run_rows(enter,
             {
                 {.what = "no forward number: answered for dialling",
                  .event = "PSTNIncoming",
                  .table = fxo_dial_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = {"hd"},
                  .seized = true},
                 {.what = "agent not logged in: failure prompt, agent not told",
                  .prep = [](LineStates &t) { t.ch->login = 0; },
                  .event = "PSTNIncoming",
                  .table = fxo_dial_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_EQ(t.prompt(), "login_fail"); }},
                 {.what = "forward number: sent while the line rings",
                  .prep = [](LineStates &t) { t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000"); },
                  .event = "PSTNIncoming",
                  .table = fxo_calling_state,
                  .timeout_ms = 60000,
                  .timeout_event = "OnTimedOut",
                  .words = {"hd", "5551000"},
                  .check =
                      [](LineStates &t) {
                          // The line is taken but not seized, since the call is offered while it
                          // still rings. The value becomes 1 only when the line itself is taken
                          // off hook.
                          EXPECT_EQ(t.ch->in_use, 2);
                          EXPECT_EQ(t.ch->predefined_dialled, 1);
                          t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
                      }},
                 {.what = "PSTN password: answered, password dialogue",
                  .prep = [](LineStates &t) { t.replace_password(&t.ch->voip_passwd, "1234"); },
                  .event = "PSTNIncoming",
                  .table = pstn_auth_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = {"hd"},
                  .seized = true,
                  .check = [](LineStates &t) { t.replace_password(&t.ch->voip_passwd, nullptr); }},
                 {.what = "caller ID then forward: the number first",
                  .prep = [](LineStates &t) { t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000"); },
                  .event = "CIDReceived",
                  .data = reinterpret_cast<const char *>(&cid),
                  .table = fxo_calling_state,
                  .timeout_ms = 60000,
                  .timeout_event = "OnTimedOut",
                  .words = {"RPID 5551234", "hd", "5551000"},
                  .check =
                      [](LineStates &t) {
                          EXPECT_EQ(t.ch->cid_number, nullptr);  // sent once, then forgotten
                          // No ring is fed in this test, so the 6000 ms left on this timer come
                          // from handling the events alone.
                          EXPECT_EQ(fw_timer_remaining_ms(t.ch->ring_detect->release_timer), 6000);
                          t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
                      }},
                 {.what = "caller ID, dialling: kept for the dial-out",
                  .event = "CIDReceived",
                  .data = reinterpret_cast<const char *>(&cid),
                  .table = fxo_dial_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = {"hd"},
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_STREQ(t.ch->cid_number, "5551234"); }},
                 {.what = "VoIP call with a configured number: seized and dialled",
                  .prep = [](LineStates &t) { t.env.set_cfg("L1_FW_NUM_TO_PSTN", "5551234"); },
                  .event = "IPPINFO_RG",
                  .data = "",
                  .table = fxo_calling_state,
                  .timeout_ms = NONE,
                  .words = {"hd"},
                  .seized = true,
                  .check =
                      [](LineStates &t) {
                          // The next line reads through the pointer, so a null has to stop here.
                          // This leaves only the check function; the rows after it still run.
                          ASSERT_NE(t.ch->dialout, nullptr);
                          EXPECT_STREQ(t.ch->dialout->digits, "5551234");
                          t.env.unset_cfg("L1_FW_NUM_TO_PSTN");
                      }},
                 in_call("VoIP call without a number: seized, waits for PDIAL", "IPPINFO_RG", "",
                         {"hd"}, [](LineStates &t) { EXPECT_EQ(t.ch->dialout, nullptr); }),
                 {.what = "outgoing calls disabled: refused",
                  .prep = [](LineStates &t) { t.env.set_cfg("O_L1_DISABLE_OUT", "1"); },
                  .event = "IPPINFO_RG",
                  .data = "",
                  .table = fxo_idle_state,
                  .timeout_ms = NONE,
                  .words = HU,
                  .check = [](LineStates &t) { t.env.unset_cfg("O_L1_DISABLE_OUT"); }},
                 {.what = "VoIP password: answered towards VoIP, line on hook",
                  .prep = [](LineStates &t) { t.replace_password(&t.ch->pstn_passwd, "4321"); },
                  .event = "IPPINFO_RG",
                  .data = "",
                  .table = voip_auth_state,
                  .timeout_ms = 500,
                  .timeout_event = "VoIPAuthToneStart",
                  .words = {"hd"},
                  .check =
                      [](LineStates &t) {
                          EXPECT_EQ(t.ch->voip_auth, 1);
                          // Removed again, since every later "IPPINFO_RG" would otherwise open the
                          // password dialogue.
                          t.replace_password(&t.ch->pstn_passwd, nullptr);
                      }},
                 released("busy tone on an idle line", "BZ_TONE_DETECTED", nullptr, HU),
             });
    // Not listed: dropped.
    for (const char *e : {"UNPLUG", "PLUG", "IPPINFO_HD", "IPPINFO_CNT", "LineDiscnt"}) {
        SCOPED_TRACE(e);
        // emit() gives -1 for an event that the current table does not list. The line is still
        // idle from the last row, the busy tone, and has to stay so through all five.
        EXPECT_EQ(emit(e, ""), -1);
        EXPECT_EQ(table(), fxo_idle_state);
    }
}

// Rows of a line that has been given up and is tested from time to time. Each row gets there by a
// real loss of current during an answered call, so the way into the state is checked once more for
// every row.
TEST_F(LineStates, HwFailRows) {
    // Without this a lost line is only released to idle, as the "line lost" rows of the other
    // states show, and the failure state is never entered.
    report_failures(true);
    make_line(0);
    static cid_info cid = caller("5551234");
    // Lost in a call: "hu" twice, "HWF", then the first test 60 s later.
    auto enter = [](LineStates &t) {
        // The ring is needed first: the loss of current is listed in the states of a call, not in
        // the idle state, where it is dropped.
        t.emit("PSTNIncoming");
        t.emit("LineDiscnt");
        // Taking the words here also keeps them out of the row's own list. "hd" is the answered
        // ring, and the rest comes from the loss.
        EXPECT_EQ(t.words(), (std::vector<std::string>{"hd", "hu", "hu", "HWF"}));
        EXPECT_EQ(t.table(), fxo_hw_fail_state);
        EXPECT_EQ(t.timeout_left(), 60000);
        EXPECT_EQ(t.timeout_event(), "SelfDet");
    };
    // Two rows show that a ring or a caller ID ends the failure: "HWS" is sent first and the call
    // is then handled as on an idle line. The others are the test itself, its good end by
    // "LineCnt" after 3 s, and its bad end by "LineDiscnt", after which the next try comes 300 s
    // later instead of the first 60 s.
    run_rows(enter, {
                        {.what = "a ring proves the line works",
                         .event = "PSTNIncoming",
                         .table = fxo_dial_state,
                         .timeout_ms = 15000,
                         .timeout_event = "OnTimedOut",
                         .words = {"HWS", "hd"},
                         .seized = true},
                        {.what = "caller ID proves it too",
                         .event = "CIDReceived",
                         .data = reinterpret_cast<const char *>(&cid),
                         .table = fxo_dial_state,
                         .timeout_ms = 15000,
                         .timeout_event = "OnTimedOut",
                         .words = {"HWS", "hd"},
                         .seized = true},
                        {.what = "the test: seized for 3 s",
                         .event = "SelfDet",
                         .table = fxo_hw_fail_state,
                         .timeout_ms = 3000,
                         .timeout_event = "LineCnt",
                         .words = NOTHING,
                         .seized = true},
                        released("a test without loss of current", "LineCnt", nullptr, {"HWS"}),
                        {.what = "still failed: next test in 300 s",
                         .event = "LineDiscnt",
                         .table = fxo_hw_fail_state,
                         .timeout_ms = 300000,
                         .timeout_event = "SelfDet",
                         .words = {"HWF"}},
                    });
}

// Follows the same cycle as the rows above, but lets timers and loop polls produce the events: one
// test that finds the line dead, then one that finds it working.
TEST_F(LineStates, HwFailSupervisionRunsOnTheClock) {
    report_failures(true);
    make_line(0);
    emit("PSTNIncoming");
    emit("LineDiscnt");
    words();
    // Both loop inputs on bit 0 of the state word: high is a dead line, low carries current.
    fw_advance(60000 - 1);
    // One millisecond before the 60 s are over, so that a test starting too early is noticed.
    EXPECT_FALSE(seized());
    fw_advance(1);
    EXPECT_TRUE(seized());
    EXPECT_EQ(timeout_event(), "LineCnt");
    // Five polls in 1000 ms make 200 ms for each. The loss is found well before the 3 s timer of
    // the test runs out, so "LineDiscnt" ends the test and not "LineCnt".
    fw_advance(1000);  // five polls without current
    EXPECT_EQ(words(), (std::vector<std::string>{"HWF"}));
    EXPECT_FALSE(seized());
    // Exactly the full time, because the failure was found at the last moment of the 1000 ms just
    // passed.
    EXPECT_EQ(timeout_left(), 300000);

    // Only bit 0 is cleared. It is changed before the next test starts, so each poll of that test
    // sees current.
    gpio_state[0] = 0xfe;  // plugged back in: current flows once seized
    fw_advance(300000);
    EXPECT_TRUE(seized());
    // With current flowing no poll reports a loss, so the 3 s timer runs out and its "LineCnt"
    // declares the line good.
    fw_advance(3000);
    EXPECT_EQ(words(), (std::vector<std::string>{"HWS"}));
    EXPECT_EQ(table(), fxo_idle_state);
    EXPECT_FALSE(seized());
    EXPECT_EQ(timeout_left(), NONE);
}

// A PSTN caller who must key a password before anything is dialled. The digits are set directly
// where a row needs some already keyed, so each row shows one decision.
TEST_F(LineStates, PstnAuthRows) {
    // Set before the line is made. The tests that change the password later do so on the channel
    // itself, through replace_password().
    env.set_cfg("L1_FW_TO_VOIP_PASSWD", "1234");
    make_line(0);
    auto enter = [](LineStates &t) { t.emit("PSTNIncoming"); };
    // Makes a prep function for the given keys. The pointer is captured, not the text, which is
    // fine for string literals because they last for the whole run.
    auto keyed = [](const char *d) { return [d](LineStates &t) { t.set_digits(d); }; };
    auto digits_are = [](const char *d) {
        return [d](LineStates &t) { EXPECT_STREQ(t.ch->machine.digits, d); };
    };
    // The timeout has two meanings: with nothing keyed the call is released, while "12" without a
    // "#" is judged as a wrong password. A wrong password does not release the line at once: the
    // prompt is played and "AuthFail" follows 2 s later. The whole text is compared, so with
    // "1234" set both "1235" and the prefix "123" are refused.
    run_rows(enter,
             {
                 released("no dial tone, nothing keyed: released", "OnTimedOut", nullptr, HU2),
                 {.what = "keys but no '#': taken as a wrong password",
                  .prep = keyed("12"),
                  .event = "OnTimedOut",
                  .table = pstn_auth_state,
                  .timeout_ms = 2000,
                  .timeout_event = "AuthFail",
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_EQ(t.prompt(), "wrong_pw"); }},
                 {.what = "a digit: collected, 15 s again",
                  .prep = keyed("1"),
                  .event = "DTMFKeyPress",
                  .data = "2",
                  .table = pstn_auth_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true,
                  .check = digits_are("12")},
                 {.what = "a star: collected",
                  .event = "StarKeyPress",
                  .data = "*",
                  .table = pstn_auth_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true,
                  .check = digits_are("*")},
                 {.what = "right password: enter prompt, dialling",
                  .prep = keyed("1234"),
                  .event = "PoundKeyPress",
                  .data = "#",
                  .table = fxo_dial_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true,
                  .check =
                      [](LineStates &t) {
                          EXPECT_EQ(t.prompt(), "enter");
                          // The password must not stay in front of the number that the caller keys
                          // next, since both are collected in the same place.
                          EXPECT_STREQ(t.ch->machine.digits, "");
                      }},
                 {.what = "right password with a forward number: forwarded, waits for CONNECTED",
                  .prep =
                      [](LineStates &t) {
                          // Together with the "#" of the event this is the right password. The
                          // forward number is set only now, after the ring was answered; set
                          // earlier, it would not be this row's doing.
                          t.set_digits("1234");
                          t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
                      },
                  .event = "PoundKeyPress",
                  .data = "#",
                  .table = fxo_calling_state,
                  .timeout_ms = 60000,
                  .timeout_event = "OnTimedOut",
                  .words = {"hd", "5551000"},
                  .seized = true,
                  .check =
                      [](LineStates &t) {
                          // The caller was already answered for the password, so the line stays
                          // seized while the forwarded call waits. A call forwarded from a ringing
                          // line has 2 here.
                          EXPECT_EQ(t.ch->in_use, 1);
                          t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
                      }},
                 {.what = "wrong password: prompt, released 2 s later",
                  .prep = keyed("1235"),
                  .event = "PoundKeyPress",
                  .data = "#",
                  .table = pstn_auth_state,
                  .timeout_ms = 2000,
                  .timeout_event = "AuthFail",
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_EQ(t.prompt(), "wrong_pw"); }},
                 {.what = "a prefix of the password is wrong",
                  .prep = keyed("123"),
                  .event = "PoundKeyPress",
                  .data = "#",
                  .table = pstn_auth_state,
                  .timeout_ms = 2000,
                  .timeout_event = "AuthFail",
                  .words = NOTHING,
                  .seized = true},
                 released("VoIP busy", "IPPINFO_BZ_TONE", "", HU),
                 released("agent idle", "IPPINFO_IDLE", "", HU),
                 {.what = "dial tone: 1.5 s of silence",
                  .event = "IPPINFO_DL_TONE",
                  .data = "",
                  .table = pstn_auth_state,
                  .timeout_ms = 1500,
                  .timeout_event = "PSTNAuth",
                  .words = NOTHING,
                  .seized = true},
                 released("busy tone", "BZ_TONE_DETECTED", nullptr, HU),
                 released("line lost", "LineDiscnt", nullptr, HU2),
                 {.what = "password prompt",
                  .event = "PSTNAuth",
                  .table = pstn_auth_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_EQ(t.prompt(), "passwd"); }},
                 released("after a wrong password", "AuthFail", nullptr, HU),
             });
}

TEST_F(LineStates, PasswordKeysAreNeverLogged) {
    // Digits that occur in no other number of this test, so a hit in the log can only come from
    // the keys.
    env.set_cfg("L1_FW_TO_VOIP_PASSWD", "9731");
    make_line(0);
    emit("PSTNIncoming");
    keys("9731#");
    for (const log_record &r : env.logs)
        EXPECT_EQ(r.text.find("9731"), std::string::npos) << r.text;
    // Shows that the keys really arrived and were accepted. Without this the search through the
    // log would also succeed if no key had been handled at all.
    EXPECT_EQ(table(), fxo_dial_state);
}

// What the lines read instead of the state: each state change says whether the line is at
// rest, in a call, and whether its keys are a password; from the opposite flags each time.
TEST_F(LineStates, EachStateTellsTheLinesWhetherItIsAtRestInACallOrCollectingAPassword) {
    make_line(0);
    // The failure state is neither at rest nor in a call, so the two flags are not each other's
    // opposite. Two entries share the name FXO_DIAL_STATE with different tables and must give the
    // same flags.
    struct {
        const char *name;
        const state_entry *table;
        int idle, in_call, secret;
    } rows[] = {
        {.name = FXO_IDLE_STATE, .table = fxo_idle_state, .idle = 1, .in_call = 0, .secret = 0},
        {.name = FXO_HW_FAIL_STATE,
         .table = fxo_hw_fail_state,
         .idle = 0,
         .in_call = 0,
         .secret = 0},
        {.name = PSTN_AUTH_STATE, .table = pstn_auth_state, .idle = 0, .in_call = 1, .secret = 1},
        {.name = FXO_DIAL_STATE, .table = fxo_dial_state, .idle = 0, .in_call = 1, .secret = 0},
        {.name = FXO_DIAL_STATE, .table = fxo_dial2_state, .idle = 0, .in_call = 1, .secret = 0},
        {.name = STAR_CMD_STATE, .table = star_cmd_state, .idle = 0, .in_call = 1, .secret = 0},
        {.name = VOIP_AUTH_STATE, .table = voip_auth_state, .idle = 0, .in_call = 1, .secret = 1},
        {.name = FXO_CALLING_STATE,
         .table = fxo_calling_state,
         .idle = 0,
         .in_call = 1,
         .secret = 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Each flag starts at the wrong value, so one that enter_state() forgot to write would
        // fail instead of passing by what was left from the entry before.
        ch->state_idle = !r.idle;
        ch->state_in_call = !r.in_call;
        ch->keys_secret = !r.secret;
        // Called directly, with no events, so only the change of state is looked at. No timer is
        // started.
        enter_state(ch, r.name, r.table, NO_TIMEOUT, 0);
        EXPECT_EQ(ch->state_idle, r.idle);
        EXPECT_EQ(ch->state_in_call, r.in_call);
        // The two functions must give the same answer as the stored flags, since both are ways of
        // asking about the same state.
        EXPECT_EQ(in_call_state(ch), r.in_call == 1);
        EXPECT_EQ(ch->keys_secret, r.secret);
        EXPECT_EQ(collecting_password(ch), r.secret == 1);
    }
    // The last entry left the line in the calling state with no call behind it, so it is put back
    // to rest.
    enter_idle(ch);
}

// A PSTN caller keying a number: what is collected, when it counts as complete and which timer
// runs meanwhile.
TEST_F(LineStates, DialRows) {
    // Three fixed digits and four of any value. "555100" has only six digits and still waits; the
    // "0" makes it seven, and the number is sent at once without waiting for the timeout.
    env.set_cfg("L1_V_DIGIT_MAP", "555xxxx");
    make_line(0);
    auto enter = [](LineStates &t) { t.emit("PSTNIncoming"); };
    auto keyed = [](const char *d) { return [d](LineStates &t) { t.set_digits(d); }; };
    // The caller has 15 s for the first key and 5 s after each further one. A timeout dials what
    // was keyed, or releases the call if there is nothing. "#" also ends the number and is sent
    // along with it, so "77" becomes "77#". The star code is recognized on its last digit: "*0"
    // and then "1" lead to the star state, and the agent is told nothing. The tones do not change
    // the state or the 15 s.
    run_rows(enter,
             {
                 released("15 s without a key: released", "OnTimedOut", nullptr, HU),
                 {.what = "5 s after the last key: what was keyed is dialled",
                  .prep = keyed("12"),
                  .event = "OnTimedOut",
                  .table = fxo_calling_state,
                  .timeout_ms = NONE,
                  .words = {"12"},
                  .seized = true},
                 {.what = "a digit that completes nothing: 5 s more",
                  .event = "DTMFKeyPress",
                  .data = "5",
                  .table = fxo_dial_state,
                  .timeout_ms = 5000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_STREQ(t.ch->machine.digits, "5"); }},
                 {.what = "the digit that completes a rule: dialled",
                  .prep = keyed("555100"),
                  .event = "DTMFKeyPress",
                  .data = "0",
                  .table = fxo_calling_state,
                  .timeout_ms = NONE,
                  .words = {"5551000"},
                  .seized = true},
                 {.what = "a star code served here",
                  .prep = keyed("*0"),
                  .event = "DTMFKeyPress",
                  .data = "1",
                  .table = star_cmd_state,
                  .timeout_ms = 60000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true},
                 {.what = "a star: stored without trying the rules",
                  .event = "StarKeyPress",
                  .data = "*",
                  .table = fxo_dial_state,
                  .timeout_ms = 5000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true},
                 {.what = "'#' dials at once, itself included",
                  .prep = keyed("77"),
                  .event = "PoundKeyPress",
                  .data = "#",
                  .table = fxo_calling_state,
                  .timeout_ms = 60000,
                  .timeout_event = "OnTimedOut",
                  .words = {"77#"},
                  .seized = true},
                 {.what = "dial tone plays the enter prompt",
                  .event = "IPPINFO_DL_TONE",
                  .data = "",
                  .table = fxo_dial_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_EQ(t.prompt(), "enter"); }},
                 {.what = "waiting tone",
                  .event = "IPPINFO_WT_TONE",
                  .data = "",
                  .table = fxo_dial_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_EQ(t.tones(), std::vector<uint32_t>{2}); }},
                 released("VoIP busy", "IPPINFO_BZ_TONE", "", HU),
                 released("agent idle", "IPPINFO_IDLE", "", HU),
                 {.what = "stop signal",
                  .event = "IPPINFO_SS",
                  .data = "",
                  .table = fxo_dial_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_EQ(t.tones(), std::vector<uint32_t>{0}); }},
                 released("busy tone", "BZ_TONE_DETECTED", nullptr, HU),
                 released("line lost", "LineDiscnt", nullptr, HU2),
             });
}

// The state reached when a forwarded call meets a busy VoIP side. The caller is then answered and
// may key another destination, so the forward number stays set for the whole test.
TEST_F(LineStates, Dial2RowsAfterTheVoipSideWasBusy) {
    env.set_cfg("L1_V_DIGIT_MAP", "555xxxx");
    env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
    make_line(0);
    // The forward is refused while the line rings: answered, the caller keys a destination.
    auto enter = [](LineStates &t) {
        t.emit("PSTNIncoming");
        EXPECT_EQ(t.words(), (std::vector<std::string>{"hd", "5551000"}));
        // The same busy event that releases other calls leads here because the call was a forward
        // from a ringing line. The "hu" ends the refused call, and the "hd" belongs to the line
        // being answered now.
        t.emit("IPPINFO_BZ_TONE", "");
        EXPECT_EQ(t.words(), (std::vector<std::string>{"hu", "hd"}));
    };
    // The agent's idle word must be ignored here, with the timer still at its full 15 s. After the
    // first digit the line is in the ordinary dial state, where the same word does release it. A
    // second busy releases the call instead of offering yet another destination, even though the
    // forward number is still configured.
    run_rows(enter, {
                        {.what = "agent idle is not listed",
                         .event = "IPPINFO_IDLE",
                         .data = "",
                         .table = fxo_dial2_state,
                         .timeout_ms = 15000,
                         .timeout_event = "OnTimedOut",
                         .words = NOTHING,
                         .seized = true},
                        {.what = "the first digit moves to the full table",
                         .event = "DTMFKeyPress",
                         .data = "5",
                         .table = fxo_dial_state,
                         .timeout_ms = 5000,
                         .timeout_event = "OnTimedOut",
                         .words = NOTHING,
                         .seized = true},
                        released("15 s without keys end the call", "OnTimedOut", nullptr, HU),
                        released("VoIP busy again: released", "IPPINFO_BZ_TONE", "", HU),
                        released("busy tone", "BZ_TONE_DETECTED", nullptr, HU),
                    });
}

// Every row here is a way out of the state, so each must leave the line fully released. The
// caller's hang-up by a reversal is checked in the LineFaults tests.
TEST_F(LineStates, StarCmdRows) {
    make_line(0);
    auto enter = [](LineStates &t) {
        // Real keys this time, one after another, so the code is put together from a star and two
        // digits as a caller would key it.
        t.emit("PSTNIncoming");
        t.keys("*01");
        EXPECT_EQ(t.table(), star_cmd_state);
    };
    // The line stays seized while the code is being served, and the 60 s timeout is what frees it
    // if neither side ends the call.
    run_rows(enter, {
                        released("VoIP busy", "IPPINFO_BZ_TONE", "", HU),
                        released("agent idle", "IPPINFO_IDLE", "", HU),
                        released("busy tone", "BZ_TONE_DETECTED", nullptr, HU),
                        released("line lost", "LineDiscnt", nullptr, HU2),
                        released("nobody ended it: released after 60 s", "OnTimedOut", nullptr, HU),
                    });
}

// A call from the VoIP side that must key a password before it may use the line. The line stays on
// hook meanwhile, so the rows that remain in this state expect no seizure.
TEST_F(LineStates, VoipAuthRows) {
    env.set_cfg("L1_FW_TO_PSTN_PASSWD", "4321");
    env.set_cfg("L1_FW_NUM_TO_PSTN", "5551234");
    make_line(0);
    // The password set above turns this event into the dialogue. It begins with 500 ms before the
    // password tone, the time a row sees if its event changes nothing.
    auto enter = [](LineStates &t) { t.emit("IPPINFO_RG", ""); };
    auto keyed = [](const char *d) { return [d](LineStates &t) { t.set_digits(d); }; };
    // Checked wherever the dialogue ends, both by a right password and by a release, because keys
    // from the VoIP side must no longer be collected afterwards.
    auto auth_over = [](LineStates &t) {
        EXPECT_EQ(t.ch->voip_auth, 0);
        EXPECT_EQ(t.ch->agent_dtmf, 0);
    };
    // Unlike on the PSTN side, a wrong password ends the call at once, and a "#" with nothing
    // before it counts as wrong. The agent's "PDIAL" leaves the dialogue and dials its own number,
    // 5559876, and not the configured 5551234. With blanks only there is no number, so the state
    // and the 500 ms stay as they were.
    run_rows(enter,
             {
                 {.what = "a digit",
                  .prep = keyed("4"),
                  .event = "DTMFKeyPress",
                  .data = "3",
                  .table = voip_auth_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .check =
                      [](LineStates &t) {
                          // The "4" set beforehand and the "3" of the event. The key also silences
                          // the tone, which is the single request expected below.
                          EXPECT_STREQ(t.ch->machine.digits, "43");
                          EXPECT_EQ(t.tones(), std::vector<uint32_t>{TONE_OFF});
                      }},
                 {.what = "a star",
                  .event = "StarKeyPress",
                  .data = "*",
                  .table = voip_auth_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING},
                 {.what = "right password: seized and dialled",
                  .prep = keyed("4321"),
                  .event = "PoundKeyPress",
                  .data = "#",
                  .table = fxo_calling_state,
                  .timeout_ms = NONE,
                  .words = {"hd"},
                  .seized = true,
                  .check =
                      [auth_over](LineStates &t) {
                          auth_over(t);
                          ASSERT_NE(t.ch->dialout, nullptr);
                          // The configured number is used, since the call brought none of its own.
                          // The keyed password must not end up here.
                          EXPECT_STREQ(t.ch->dialout->digits, "5551234");
                      }},
                 {.what = "wrong password: refused, no second try",
                  .prep = keyed("4322"),
                  .event = "PoundKeyPress",
                  .data = "#",
                  .table = fxo_idle_state,
                  .timeout_ms = NONE,
                  .words = HU,
                  .check = auth_over},
                 released("'#' first: empty is wrong", "PoundKeyPress", "#", HU),
                 released("VoIP busy", "IPPINFO_BZ_TONE", "", HU, auth_over),
                 released("agent idle", "IPPINFO_IDLE", "", HU, auth_over),
                 {.what = "500 ms later the password tone",
                  .event = "VoIPAuthToneStart",
                  .table = voip_auth_state,
                  .timeout_ms = 15000,
                  .timeout_event = "OnTimedOut",
                  .words = NOTHING,
                  .check =
                      [](LineStates &t) {
                          // Both requests count and in this order: whatever is playing is switched
                          // off first, then the password tone starts.
                          EXPECT_EQ(t.tones(), (std::vector<uint32_t>{TONE_OFF, PASSWORD_TONE}));
                          EXPECT_EQ(t.decode_mode(), 1);
                      }},
                 released("15 s without keys", "OnTimedOut", nullptr, HU, auth_over),
                 released("busy tone", "BZ_TONE_DETECTED", nullptr, HU, auth_over),
                 in_call("PDIAL dials at once", "PDIAL", " 5559876", {"hd"},
                         [auth_over](LineStates &t) {
                             auth_over(t);
                             ASSERT_NE(t.ch->dialout, nullptr);
                             // The blank in front of the number has been removed.
                             EXPECT_STREQ(t.ch->dialout->digits, "5559876");
                         }),
                 {.what = "PDIAL with blanks only changes nothing",
                  .event = "PDIAL",
                  .data = "   ",
                  .table = voip_auth_state,
                  .timeout_ms = 500,
                  .timeout_event = "VoIPAuthToneStart",
                  .words = NOTHING},
             });
}

// Rows of a running call. Most start from a VoIP call that has seized the line and has no number
// yet; some first replace it with a forwarded PSTN call, because the same event then means
// something else.
TEST_F(LineStates, CallingRows) {
    make_line(0);
    auto enter = [](LineStates &t) { t.emit("IPPINFO_RG", ""); };
    // Swaps the entered call for a forward that still waits for the VoIP side. The reset is needed
    // because the calling state does not list "PSTNIncoming". The number is configured only while
    // the ring is handled, so it has no effect on later rows, and the words are taken so that the
    // row's list starts at its event.
    auto forwarded = [](LineStates &t) {
        t.reset_line();
        t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
        t.emit("PSTNIncoming");
        t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
        t.words();
    };
    // Many events do different things depending on how the call began. When the ringing stops, a
    // seized call goes on but an unanswered forward is released. "IPPINFO_CNT" seizes the line of
    // a forward, while a VoIP call has it already; both then wait 2 s for the echo canceller. A
    // reversal is the far end's answer in a VoIP call and the caller's hang-up in a PSTN call. A
    // busy tone, the agent's idle word and a lost line end the call.
    run_rows(enter,
             {
                 in_call("a digit goes to the agent", "DTMFKeyPress", "5", {"5"}),
                 in_call("a star", "StarKeyPress", "*", {"*"}),
                 in_call("a pound", "PoundKeyPress", "#", {"#"}),
                 {.what = "in-band DTMF: no message",
                  .prep =
                      [](LineStates &t) {
                          // Both values are needed for this row. Its check removes only the
                          // second, so the endpoint type stays at "SIP" for the rows that follow.
                          t.env.set_cfg("ENDPOINT_TYPE", "SIP");
                          t.env.set_cfg("INBAND_DTMF", "1");
                      },
                  .event = "DTMFKeyPress",
                  .data = "5",
                  .table = fxo_calling_state,
                  .timeout_ms = NONE,
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { t.env.unset_cfg("INBAND_DTMF"); }},
                 {.what = "60 s unanswered forward",
                  .prep = forwarded,
                  .event = "OnTimedOut",
                  .table = fxo_idle_state,
                  .timeout_ms = NONE,
                  .words = HU},
                 {.what = "VoIP busy, music stops too",
                  .prep = [](LineStates &t) { t.emit("IPPINFO_MUSIC", ""); },
                  .event = "IPPINFO_BZ_TONE",
                  .data = "",
                  .table = fxo_idle_state,
                  .timeout_ms = NONE,
                  .words = HU},
                 released("agent idle", "IPPINFO_IDLE", "", HU),
                 {.what = "stop signal ends music",
                  .prep = [](LineStates &t) { t.emit("IPPINFO_MUSIC", ""); },
                  .event = "IPPINFO_SS",
                  .data = "",
                  .table = fxo_calling_state,
                  .timeout_ms = NONE,
                  .words = NOTHING,
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_EQ(t.prompt(), ""); }},
                 in_call("waiting tone", "IPPINFO_WT_TONE", "", NOTHING,
                         [](LineStates &t) { EXPECT_EQ(t.tones(), std::vector<uint32_t>{2}); }),
                 released("busy tone", "BZ_TONE_DETECTED", nullptr, HU),
                 {.what = "connected: echo canceller 2 s later",
                  .event = "IPPINFO_CNT",
                  .data = "",
                  .table = fxo_calling_state,
                  .timeout_ms = 2000,
                  .timeout_event = "OnSetEC",
                  .words = {"hd"},
                  .seized = true,
                  .check = [](LineStates &t) { EXPECT_STREQ(t.ch->gain_state, "cnt"); }},
                 {.what = "connected forward: seized now",
                  .prep = forwarded,
                  .event = "IPPINFO_CNT",
                  .data = "",
                  .table = fxo_calling_state,
                  .timeout_ms = 2000,
                  .timeout_event = "OnSetEC",
                  .words = {"hd"},
                  .seized = true},
                 in_call("ringing stopped in a seized call: nothing", "PSTNReleaseCall", nullptr,
                         NOTHING),
                 {.what = "caller gave up on an unanswered forward",
                  .prep = forwarded,
                  .event = "PSTNReleaseCall",
                  .table = fxo_idle_state,
                  .timeout_ms = NONE,
                  .words = HU,
                  .check = [](LineStates &t) { EXPECT_EQ(t.ch->predefined_dialled, 0); }},
                 released("line lost", "LineDiscnt", nullptr, HU2),
                 {.what = "line lost with failures reported",
                  .prep = [](LineStates &t) { t.report_failures(true); },
                  .event = "LineDiscnt",
                  .table = fxo_hw_fail_state,
                  .timeout_ms = 60000,
                  .timeout_event = "SelfDet",
                  .words = {"hu", "hu", "HWF"},
                  .check = [](LineStates &t) { t.report_failures(false); }},
                 released("far end hung up", "PSTNCallDrop", nullptr, HU2),
                 {.what = "echo canceller",
                  .event = "OnSetEC",
                  .table = fxo_calling_state,
                  .timeout_ms = NONE,
                  .words = NOTHING,
                  .seized = true,
                  .check =
                      [](LineStates &t) {
                          auto ec = t.drv.requests_for(0, VPDSP_SET_EC);
                          // run_rows() has emptied the requests before the event, so exactly one
                          // may be there. The check also guards the access to ec[0].
                          ASSERT_EQ(ec.size(), 1u);
                          EXPECT_EQ(ec[0].word(), 64u);  // the DSP's word for a tail of 32
                      }},
                 in_call("PDIAL on the seized line", "PDIAL", " 5551234", NOTHING,
                         [](LineStates &t) { ASSERT_NE(t.ch->dialout, nullptr); }),
                 in_call("hold music", "IPPINFO_MUSIC", "", NOTHING,
                         [](LineStates &t) {
                             EXPECT_EQ(t.prompt(), "music");
                             // Music must go on until something stops it, unlike a prompt, which
                             // is played to its end. The "stop signal" and "VoIP busy" rows show
                             // it ending.
                             EXPECT_TRUE(t.repeating());
                         }),
                 in_call("far end answers, no early media", "LineRvs", nullptr, NOTHING),
                 {.what = "the PSTN caller hangs up by a reversal",
                  .prep =
                      [](LineStates &t) {
                          // Builds a PSTN call that is connected: forwarded from the ring, then
                          // seized by "IPPINFO_CNT". Without that step the line would still be on
                          // hook, and the row would not show a hang-up in a running call.
                          t.reset_line();
                          t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
                          t.emit("PSTNIncoming");
                          // Removed before the event of the row, so the configuration is back to
                          // normal even if the row fails.
                          t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
                          t.emit("IPPINFO_CNT", "");
                          t.words();
                      },
                  .event = "LineRvs",
                  .table = fxo_idle_state,
                  .timeout_ms = NONE,
                  .words = HU2},
                 {.what = "far end answers with early media",
                  .prep = [](LineStates &t) { t.env.set_cfg("EARLY_MEDIA", "1"); },
                  .event = "LineRvs",
                  .table = fxo_calling_state,
                  .timeout_ms = NONE,
                  .words = {"hd"},
                  .seized = true,
                  .check = [](LineStates &t) { t.env.unset_cfg("EARLY_MEDIA"); }},
             });
}

// Where two things meet: a fault of the board, or a second party, during a call.
class LineFaults : public LineStates {
  public:
    // A call brought to some state, by name.
    struct call_case {
        const char *what;
        // Brings a line that was just reset into the wanted call. It is given the fixture, so it
        // can use all its helpers.
        std::function<void(LineFaults &)> call;
    };

    // One sampling window of ring records: a ring the detector takes.
    void ring_window() {
        // The detector judges what it received during a sampling window, so the records are fed
        // first and the clock then moves to the end of that window.
        for (int i = 0; i < 4; ++i) processRingDetect(ch->ring_detect, 1);
        fw_advance(RING_SAMPLE_MS);
    }

    // Line 0 rings with its forward number set; its answer delay forwards the call.
    void ring_until_forwarded() {
        // Configured before the ring is fed, since the number decides whether the call is
        // forwarded or answered for dialling.
        env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
        make_line(0);
        ring_window();
        // The answer delay. It must run on the clock here, because the call comes from ring
        // records and not from an emitted "PSTNIncoming".
        fw_advance(4000);
        // A failure here leaves only this helper, not the test that called it.
        ASSERT_EQ(words(), (std::vector<std::string>{"hd", "5551000"}));
    }
};

// Starting the DSP again in the middle of a call must end that call completely: the agent is told
// once, the timers are stopped and the line is put on hook. A call in each direction then shows
// that nothing left over gets in the way.
TEST_F(LineFaults, ALineWhoseDspIsOpenedAgainInACallIsIdleAndTakesTheNextCallEachWay) {
    env.set_cfg("L1_FW_NUM_TO_PSTN", "5550001");
    make_line(0);
    const call_case cases[] = {
        {"a VoIP call being dialled", [](LineFaults &t) { t.agent_says("rg"); }},
        {"a PSTN caller keying", [](LineFaults &t) { t.emit("PSTNIncoming"), t.keys("55"); }},
        {"a connected PSTN call",
         [](LineFaults &t) {
             // The complete number is put in place and the timeout sends it, which is quicker than
             // keying it. The agent's "CONNECTED" then turns the attempt into a running call with
             // its echo canceller timer.
             t.set_digits("5551000");
             t.emit("OnTimedOut");  // the keys so far are dialled
             t.agent_says("CONNECTED");
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_line();
        // This case needs a line that has already been answered, and its own function does not do
        // that.
        if (std::string(c.what) == "a connected PSTN call") emit("PSTNIncoming");
        c.call(*this);
        // The checks below would all succeed on a line that never left the idle state, so the call
        // has to be there first.
        ASSERT_NE(table(), fxo_idle_state);
        words();
        open_dsp(ch, 1);  // the group's start notice after a hung DSP or a reload
        // Exactly one "hu", whichever of the three calls was running.
        EXPECT_EQ(words(), HU);
        EXPECT_EQ(table(), fxo_idle_state) << state();
        EXPECT_EQ(timeout_left(), NONE);
        EXPECT_EQ(ch->in_use, 0);
        EXPECT_FALSE(seized());
        EXPECT_EQ(ch->dialout, nullptr);
        EXPECT_EQ(fw_timer_remaining_ms(ch->ecfilter_timer), NONE);
        // Longer than the 15 s for a first key, the 5 s between keys and the 2 s before the echo
        // canceller, so any of these timers left running would fire now and be seen in the words.
        fw_advance(20000);  // no timer of the call is left to fire
        EXPECT_EQ(words(), NOTHING);
        // The next call each way.
        emit("PSTNIncoming");
        EXPECT_EQ(words(), (std::vector<std::string>{"hd"}));
        EXPECT_TRUE(seized());
        // The call just answered has to be ended before the one from the other side can start.
        reset_line();
        agent_says("rg");
        EXPECT_EQ(words(), (std::vector<std::string>{"hd"}));
        EXPECT_EQ(table(), fxo_calling_state);
    }
}

// The line test seizes the line and watches the loop current as a call does. However the test
// ends, the watching must stop and its count of readings must not be carried into the next
// seizure.
TEST_F(LineFaults, TheLineTestEndsWithTheLoopDetectorAtRest) {
    report_failures(true);
    env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
    make_line(0);
    // Loses the line in a call, waits for the first test and lets current flow before the first
    // poll. On return 1 s of the 3 s test has passed and the words are empty. The current is still
    // switched on, so each part turns it off when the line goes on hook.
    auto into_test = [this] {
        reset_line();
        emit("PSTNIncoming");
        emit("LineDiscnt");
        fw_advance(60000);  // the test seizes the line
        ASSERT_TRUE(seized());
        gpio_state[0] = 0xfe;  // current flows while seized
        fw_advance(1000);
        words();
    };
    {
        SCOPED_TRACE("a ring during the test is forwarded; the on-hook line is no lost line");
        into_test();
        emit("PSTNIncoming");
        EXPECT_EQ(words(), (std::vector<std::string>{"HWS", "hd", "5551000"}));
        EXPECT_FALSE(seized());
        gpio_state[0] = 0xff;  // on hook: no current
        // Fifteen polls of 200 ms, where five without current are enough to report a lost line.
        // The line is on hook and naturally carries none, so a detector still at work would end
        // the forwarded call here.
        fw_advance(3000);
        EXPECT_EQ(words(), NOTHING);
        EXPECT_EQ(table(), fxo_calling_state);
        // Offered while ringing, not seized, although the line was seized for the test a moment
        // ago.
        EXPECT_EQ(ch->in_use, 2);
        agent_says("idle");
    }
    {
        SCOPED_TRACE("a seizure soon after a passed test starts its loop count afresh");
        into_test();
        // With the 1 s already spent in into_test() this completes the 3 s of the test.
        fw_advance(2000);  // LineCnt: "HWS", released
        EXPECT_EQ(words(), (std::vector<std::string>{"HWS"}));
        gpio_state[0] = 0xff;
        fw_advance(400);  // two polls of the on-hook line
        emit("IPPINFO_RG");
        EXPECT_EQ(words(), (std::vector<std::string>{"hd"}));
        // Three polls without current. Together with the two polls before the seizure they would
        // make the five that count as a lost line, so this fails if the count is not started
        // afresh. Three alone are too few.
        fw_advance(600);  // the first readings of the seizure still show no current
        gpio_state[0] = 0xfe;
        // Current has come in time, and enough further polls follow to show that the call is kept.
        fw_advance(2000);
        EXPECT_EQ(words(), NOTHING);
        EXPECT_EQ(table(), fxo_calling_state);
    }
}

// Each case brings a PSTN call into another state and then reverses the line. In all of them the
// agent must be told and the line released, whatever the caller was doing. The connected call is
// covered by a row of CallingRows.
TEST_F(LineFaults, APstnCallersReversalIsTheHangUpInEveryStateOfTheCall) {
    make_line(0);
    struct {
        const char *what;
        std::function<void(LineFaults &)> enter;
        const state_entry *table;
    } cases[] = {
        {"dialling", [](LineFaults &t) { t.emit("PSTNIncoming"), t.keys("55"); }, fxo_dial_state},
        {"the first key", [](LineFaults &t) { t.emit("PSTNIncoming"); }, fxo_dial_state},
        {"after the VoIP side was busy",
         [](LineFaults &t) {
             // Needed only while the ring is handled. It is removed before the busy event, which
             // still leads to the second dial table because the call itself was a forward.
             t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
             t.emit("PSTNIncoming");
             t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
             t.emit("IPPINFO_BZ_TONE");
         },
         fxo_dial2_state},
        {"keying the password",
         [](LineFaults &t) {
             // One of the two digits is keyed and no "#", so the caller is still in the middle of
             // the password.
             t.replace_password(&t.ch->voip_passwd, "12");
             t.emit("PSTNIncoming");
             t.keys("1");
         },
         pstn_auth_state},
        {"a star code served",
         [](LineFaults &t) {
             // The first two keys are written directly and the last comes as an event, which
             // completes the code. The ring that has to come before is emitted by the loop.
             t.set_digits("*0");
             t.emit("DTMFKeyPress", "1");
         },
         star_cmd_state},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_line();
        // reset_line() keeps passwords, so the one set for the password case would send the star
        // code case into the password dialogue as well.
        replace_password(&ch->voip_passwd, nullptr);
        if (std::string(c.what) == "a star code served") emit("PSTNIncoming");
        c.enter(*this);
        // Both conditions must hold before the reversal. Otherwise a line that never reached the
        // state could look like one that was released from it.
        ASSERT_EQ(table(), c.table) << state();
        ASSERT_TRUE(seized());
        words();
        emit("LineRvs");
        EXPECT_EQ(words(), HU2);
        EXPECT_EQ(table(), fxo_idle_state);
        EXPECT_FALSE(seized());
        EXPECT_EQ(timeout_left(), NONE);
    }
    // A reversal on a line seized for a VoIP call is the far end's answer.
    reset_line();
    agent_says("rg");
    words();
    emit("LineRvs");
    // No early media is configured, so the answer is not passed on to the agent. With
    // "EARLY_MEDIA" set to 1 an "hd" would be expected, as in CallingRows.
    EXPECT_EQ(words(), NOTHING);
    EXPECT_TRUE(seized());
}

// Once the agent has declined a forwarded call, the same caller's further rings and late caller ID
// must stay quiet. Only a pause as long as the ring-stop time makes the next ring a new call.
TEST_F(LineFaults, AForwardDeclinedWhileTheLineRingsIsNotOfferedAgainUntilTheRingingEnds) {
    ring_until_forwarded();
    agent_says("idle");  // declined
    EXPECT_EQ(words(), HU);
    for (int i = 0; i < 3; ++i) {  // the line goes on ringing
        ring_window();
        // As long as the answer delay that led to the first offer, so a second offer of the same
        // call would have been made by now. The rings also follow each other closely enough to
        // count as one ringing.
        fw_advance(4000);
    }
    static cid_info cid = caller("5551234");
    // A caller ID starts a forward on an idle line by itself, as the idle rows show, so this way
    // has to be closed for a declined call too.
    emit("CIDReceived", reinterpret_cast<const char *>(&cid));  // its caller ID, late
    EXPECT_EQ(words(), NOTHING);
    EXPECT_EQ(table(), fxo_idle_state);
    // Counted from the last sign of the old call. After it the declined call is forgotten.
    fw_advance(RING_RELEASE_MS);  // the caller gave up
    ring_window();                // the next call is offered
    fw_advance(4000);
    EXPECT_EQ(words(), (std::vector<std::string>{"hd", "5551000"}));
}

// The exchange rings no seized line: once a VoIP call has seized it, the next ring is a new
// call even when it comes within the ring-stop time of the declined one.
TEST_F(LineFaults, ARingAfterTheLineWasSeizedIsANewCallThoughTheDeclinedOneRangLately) {
    // The clock does not move from the decline to the next ring, so the ring-stop time cannot have
    // ended the old call. Only the seizure in between can.
    ring_until_forwarded();
    agent_says("idle");  // declined; the caller gives up now
    words();
    agent_says("rg");  // a VoIP call seizes the line at once
    ASSERT_TRUE(seized());
    agent_says("idle");  // and ends before the ring-stop time
    ASSERT_FALSE(seized());
    words();
    ring_window();  // the next caller
    static cid_info cid = caller("5552000");
    emit("CIDReceived", reinterpret_cast<const char *>(&cid));
    fw_advance(4000);
    std::vector<std::string> offered = words();
    // Needed before front(), which must not be called on an empty vector.
    ASSERT_FALSE(offered.empty()) << "the new caller was taken for the declined one";
    // The caller ID is sent before the call itself, and it has to be that of the new caller.
    EXPECT_EQ(offered.front(), "RPID 5552000");
    EXPECT_EQ(table(), fxo_calling_state);
}

// Keys from the VoIP side reach the channel by the same function as digits of a caller ID would.
// During the password dialogue they must be taken as the password only, and must show up neither
// as a caller ID nor in the log.
TEST_F(LineFaults, TheVoipCallersKeysAreNeitherCallerIdNorLogged) {
    make_line(0);
    replace_password(&ch->pstn_passwd, "4321");
    agent_says("rg");
    fw_advance(500);  // the password tone; the DSP listens to the VoIP side
    ASSERT_EQ(table(), voip_auth_state);
    // Marks the end of the log so far, so that only records written while the keys are handled are
    // searched.
    std::size_t from = env.logs.size();
    uint16_t ts = 100;
    // The time stamp grows with each key, giving 150, 200, 250 and 300, so the four are separate
    // key presses. Together they are the password 4321.
    for (uint8_t key : {4, 3, 2, 1}) fxo_channel_processKey(ch, key, ts += 50);
    fw_advance(2000);  // longer than a caller-ID string waits
    EXPECT_EQ(table(), voip_auth_state);
    for (std::size_t i = from; i < env.logs.size(); ++i) {
        EXPECT_EQ(env.logs[i].text.find("CIDReceived"), std::string::npos) << env.logs[i].text;
        EXPECT_EQ(env.logs[i].text.find("4321"), std::string::npos) << env.logs[i].text;
    }
    // Nothing may have been collected as a caller ID, not even a part that was never delivered.
    EXPECT_STREQ(ch->dtmf_cid, "");
    fxo_channel_processKey(ch, 11, ts += 50);  // "#": the password was right
    // This also shows that all four keys had been collected in order, since a single missing one
    // would have made the password wrong and released the call.
    EXPECT_EQ(table(), fxo_calling_state);
    EXPECT_TRUE(seized());
}

// Both ways of dialling out for a VoIP call must set the gains of a connected call and start the
// echo canceller timer while the number is being dialled, without waiting for a word that the call
// is connected.
TEST_F(LineFaults, AVoipCallTowardsThePstnRunsOnTheGainsOfACall) {
    env.set_cfg("L1_FW_NUM_TO_PSTN", "5550001");
    make_line(0);
    const call_case cases[] = {
        {"the line's number", [](LineFaults &t) { t.agent_says("rg"); }},
        {"the agent's number after the password",
         [](LineFaults &t) {
             // The first case needs this number and the second must not have it, so their order
             // matters. With the password set, "rg" opens the dialogue, and "PDIAL" then comes in
             // while the line is still in that state.
             t.env.unset_cfg("L1_FW_NUM_TO_PSTN");
             t.replace_password(&t.ch->pstn_passwd, "4321");
             t.agent_says("rg");
             t.agent_says("PDIAL 5550002");
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_line();
        c.call(*this);
        ASSERT_EQ(table(), fxo_calling_state);
        ASSERT_NE(ch->dialout, nullptr);
        EXPECT_STREQ(ch->gain_state, "cnt");
        // Greater than 0 means that the timer is running, since a stopped one gives NONE, which is
        // -1.
        EXPECT_GT(fw_timer_remaining_ms(ch->ecfilter_timer), 0);
    }
}

}  // namespace
