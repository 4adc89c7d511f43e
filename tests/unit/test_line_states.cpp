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

constexpr int64_t NONE = -1;

class LineStates : public call_line {
  public:
    struct row {
        const char *what;
        std::function<void(LineStates &)> prep;  // after entering the state, before the event
        const char *event;
        const char *data;
        const state_entry *table;  // afterwards
        int64_t timeout_ms;        // afterwards, NONE: no timer
        const char *timeout_event;
        std::vector<std::string> words;
        bool seized;
        std::function<void(LineStates &)> check;  // more to look at, may be null
    };

    // Back to an idle line that can take the next call, as after any release.
    void reset_line() {
        dsp_stop_music(&ch->dsp);
        end_voip_auth(ch);
        fxo_hook_down(ch);
        enter_idle(ch);
        // The ringing of the call before has ended: a declined forward is forgotten.
        if (ch->ring_detect) pstn_ring_stopped(ch->ring_detect);
        ch->login = 1;
        words();
        clear_requests();
    }

    void run_rows(const std::function<void(LineStates &)> &enter, const std::vector<row> &rows) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.event) + ": " + r.what);
            reset_line();
            enter(*this);
            words();
            clear_requests();
            if (r.prep) r.prep(*this);
            emit(r.event, r.data);
            EXPECT_EQ(table(), r.table) << state();
            EXPECT_EQ(timeout_left(), r.timeout_ms);
            if (r.timeout_ms != NONE) {
                EXPECT_EQ(timeout_event(), r.timeout_event);
            }
            EXPECT_EQ(words(), r.words);
            EXPECT_EQ(seized(), r.seized);
            EXPECT_EQ(ch->in_use == 1, r.seized);
            if (r.table == fxo_idle_state) {
                // Nothing of the call outlives it.
                EXPECT_EQ(ch->dialout, nullptr);
                EXPECT_EQ(fw_timer_remaining_ms(ch->ecfilter_timer), NONE);
                EXPECT_EQ(ch->voip_auth, 0);
                EXPECT_EQ(ch->agent_dtmf, 0);
                EXPECT_EQ(ch->dsp.playing, 0);
            }
            if (r.check) r.check(*this);
        }
    }

    void set_digits(const char *d) { std::snprintf(ch->machine.digits, 128, "%s", d); }
    void replace_password(char **slot, const char *pw) {
        std::free(*slot);
        *slot = pw ? strdup(pw) : nullptr;
    }
};

const std::vector<std::string> HU = {"hu"};
const std::vector<std::string> HU2 = {"hu", "hu"};
const std::vector<std::string> NOTHING = {};

// A caller-ID record as the caller-ID receiver delivers it.
cid_info caller(const char *number) {
    cid_info c{};
    std::snprintf(c.number, sizeof c.number, "%s", number);
    return c;
}

TEST_F(LineStates, IdleRows) {
    make_line(0);
    static cid_info cid = caller("5551234");
    auto enter = [](LineStates &) {};
    run_rows(enter,
             {
                 {"no forward number: answered for dialling",
                  nullptr,
                  "PSTNIncoming",
                  nullptr,
                  fxo_dial_state,
                  15000,
                  "OnTimedOut",
                  {"hd"},
                  true,
                  nullptr},
                 {"agent not logged in: failure prompt, agent not told",
                  [](LineStates &t) { t.ch->login = 0; }, "PSTNIncoming", nullptr, fxo_dial_state,
                  15000, "OnTimedOut", NOTHING, true,
                  [](LineStates &t) { EXPECT_EQ(t.prompt(), "login_fail"); }},
                 {"forward number: sent while the line rings",
                  [](LineStates &t) { t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000"); },
                  "PSTNIncoming",
                  nullptr,
                  fxo_calling_state,
                  60000,
                  "OnTimedOut",
                  {"hd", "5551000"},
                  false,
                  [](LineStates &t) {
                      EXPECT_EQ(t.ch->in_use, 2);
                      EXPECT_EQ(t.ch->predefined_dialled, 1);
                      t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
                  }},
                 {"PSTN password: answered, password dialogue",
                  [](LineStates &t) { t.replace_password(&t.ch->voip_passwd, "1234"); },
                  "PSTNIncoming",
                  nullptr,
                  pstn_auth_state,
                  15000,
                  "OnTimedOut",
                  {"hd"},
                  true,
                  [](LineStates &t) { t.replace_password(&t.ch->voip_passwd, nullptr); }},
                 {"caller ID then forward: the number first",
                  [](LineStates &t) { t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000"); },
                  "CIDReceived",
                  reinterpret_cast<const char *>(&cid),
                  fxo_calling_state,
                  60000,
                  "OnTimedOut",
                  {"RPID 5551234", "hd", "5551000"},
                  false,
                  [](LineStates &t) {
                      EXPECT_EQ(t.ch->cid_number, nullptr);  // sent once, then forgotten
                      EXPECT_EQ(fw_timer_remaining_ms(t.ch->ring_detect->release_timer), 6000);
                      t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
                  }},
                 {"caller ID, dialling: kept for the dial-out",
                  nullptr,
                  "CIDReceived",
                  reinterpret_cast<const char *>(&cid),
                  fxo_dial_state,
                  15000,
                  "OnTimedOut",
                  {"hd"},
                  true,
                  [](LineStates &t) { EXPECT_STREQ(t.ch->cid_number, "5551234"); }},
                 {"VoIP call with a configured number: seized and dialled",
                  [](LineStates &t) { t.env.set_cfg("L1_FW_NUM_TO_PSTN", "5551234"); },
                  "IPPINFO_RG",
                  "",
                  fxo_calling_state,
                  NONE,
                  nullptr,
                  {"hd"},
                  true,
                  [](LineStates &t) {
                      ASSERT_NE(t.ch->dialout, nullptr);
                      EXPECT_STREQ(t.ch->dialout->digits, "5551234");
                      t.env.unset_cfg("L1_FW_NUM_TO_PSTN");
                  }},
                 {"VoIP call without a number: seized, waits for PDIAL",
                  nullptr,
                  "IPPINFO_RG",
                  "",
                  fxo_calling_state,
                  NONE,
                  nullptr,
                  {"hd"},
                  true,
                  [](LineStates &t) { EXPECT_EQ(t.ch->dialout, nullptr); }},
                 {"outgoing calls disabled: refused",
                  [](LineStates &t) { t.env.set_cfg("O_L1_DISABLE_OUT", "1"); }, "IPPINFO_RG", "",
                  fxo_idle_state, NONE, nullptr, HU, false,
                  [](LineStates &t) { t.env.unset_cfg("O_L1_DISABLE_OUT"); }},
                 {"VoIP password: answered towards VoIP, line on hook",
                  [](LineStates &t) { t.replace_password(&t.ch->pstn_passwd, "4321"); },
                  "IPPINFO_RG",
                  "",
                  voip_auth_state,
                  500,
                  "VoIPAuthToneStart",
                  {"hd"},
                  false,
                  [](LineStates &t) {
                      EXPECT_EQ(t.ch->voip_auth, 1);
                      t.replace_password(&t.ch->pstn_passwd, nullptr);
                  }},
                 {"busy tone on an idle line", nullptr, "BZ_TONE_DETECTED", nullptr, fxo_idle_state,
                  NONE, nullptr, HU, false, nullptr},
             });
    // Not listed: dropped.
    for (const char *e : {"UNPLUG", "PLUG", "IPPINFO_HD", "IPPINFO_CNT", "LineDiscnt"}) {
        SCOPED_TRACE(e);
        EXPECT_EQ(emit(e, ""), -1);
        EXPECT_EQ(table(), fxo_idle_state);
    }
}

TEST_F(LineStates, HwFailRows) {
    report_failures(true);
    make_line(0);
    static cid_info cid = caller("5551234");
    // Lost in a call: "hu" twice, "HWF", then the first test 60 s later.
    auto enter = [](LineStates &t) {
        t.emit("PSTNIncoming");
        t.emit("LineDiscnt");
        EXPECT_EQ(t.words(), (std::vector<std::string>{"hd", "hu", "hu", "HWF"}));
        EXPECT_EQ(t.table(), fxo_hw_fail_state);
        EXPECT_EQ(t.timeout_left(), 60000);
        EXPECT_EQ(t.timeout_event(), "SelfDet");
    };
    run_rows(enter, {
                        {"a ring proves the line works",
                         nullptr,
                         "PSTNIncoming",
                         nullptr,
                         fxo_dial_state,
                         15000,
                         "OnTimedOut",
                         {"HWS", "hd"},
                         true,
                         nullptr},
                        {"caller ID proves it too",
                         nullptr,
                         "CIDReceived",
                         reinterpret_cast<const char *>(&cid),
                         fxo_dial_state,
                         15000,
                         "OnTimedOut",
                         {"HWS", "hd"},
                         true,
                         nullptr},
                        {"the test: seized for 3 s", nullptr, "SelfDet", nullptr, fxo_hw_fail_state,
                         3000, "LineCnt", NOTHING, true, nullptr},
                        {"a test without loss of current",
                         nullptr,
                         "LineCnt",
                         nullptr,
                         fxo_idle_state,
                         NONE,
                         nullptr,
                         {"HWS"},
                         false,
                         nullptr},
                        {"still failed: next test in 300 s",
                         nullptr,
                         "LineDiscnt",
                         nullptr,
                         fxo_hw_fail_state,
                         300000,
                         "SelfDet",
                         {"HWF"},
                         false,
                         nullptr},
                    });
}

TEST_F(LineStates, HwFailSupervisionRunsOnTheClock) {
    report_failures(true);
    make_line(0);
    emit("PSTNIncoming");
    emit("LineDiscnt");
    words();
    // Both loop inputs on bit 0 of the state word: high is a dead line, low carries current.
    fw_advance(60000 - 1);
    EXPECT_FALSE(seized());
    fw_advance(1);
    EXPECT_TRUE(seized());
    EXPECT_EQ(timeout_event(), "LineCnt");
    fw_advance(1000);  // five polls without current
    EXPECT_EQ(words(), (std::vector<std::string>{"HWF"}));
    EXPECT_FALSE(seized());
    EXPECT_EQ(timeout_left(), 300000);

    gpio_state[0] = 0xfe;  // plugged back in: current flows once seized
    fw_advance(300000);
    EXPECT_TRUE(seized());
    fw_advance(3000);
    EXPECT_EQ(words(), (std::vector<std::string>{"HWS"}));
    EXPECT_EQ(table(), fxo_idle_state);
    EXPECT_FALSE(seized());
    EXPECT_EQ(timeout_left(), NONE);
}

TEST_F(LineStates, PstnAuthRows) {
    env.set_cfg("L1_FW_TO_VOIP_PASSWD", "1234");
    make_line(0);
    auto enter = [](LineStates &t) { t.emit("PSTNIncoming"); };
    auto keyed = [](const char *d) { return [d](LineStates &t) { t.set_digits(d); }; };
    auto digits_are = [](const char *d) {
        return [d](LineStates &t) { EXPECT_STREQ(t.ch->machine.digits, d); };
    };
    run_rows(enter, {
                        {"no dial tone, nothing keyed: released", nullptr, "OnTimedOut", nullptr,
                         fxo_idle_state, NONE, nullptr, HU2, false, nullptr},
                        {"keys but no '#': taken as a wrong password", keyed("12"), "OnTimedOut",
                         nullptr, pstn_auth_state, 2000, "AuthFail", NOTHING, true,
                         [](LineStates &t) { EXPECT_EQ(t.prompt(), "wrong_pw"); }},
                        {"a digit: collected, 15 s again", keyed("1"), "DTMFKeyPress", "2",
                         pstn_auth_state, 15000, "OnTimedOut", NOTHING, true, digits_are("12")},
                        {"a star: collected", nullptr, "StarKeyPress", "*", pstn_auth_state, 15000,
                         "OnTimedOut", NOTHING, true, digits_are("*")},
                        {"right password: enter prompt, dialling", keyed("1234"), "PoundKeyPress",
                         "#", fxo_dial_state, 15000, "OnTimedOut", NOTHING, true,
                         [](LineStates &t) {
                             EXPECT_EQ(t.prompt(), "enter");
                             EXPECT_STREQ(t.ch->machine.digits, "");
                         }},
                        {"right password with a forward number: forwarded, waits for CONNECTED",
                         [](LineStates &t) {
                             t.set_digits("1234");
                             t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
                         },
                         "PoundKeyPress",
                         "#",
                         fxo_calling_state,
                         60000,
                         "OnTimedOut",
                         {"hd", "5551000"},
                         true,
                         [](LineStates &t) {
                             EXPECT_EQ(t.ch->in_use, 1);
                             t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
                         }},
                        {"wrong password: prompt, released 2 s later", keyed("1235"),
                         "PoundKeyPress", "#", pstn_auth_state, 2000, "AuthFail", NOTHING, true,
                         [](LineStates &t) { EXPECT_EQ(t.prompt(), "wrong_pw"); }},
                        {"a prefix of the password is wrong", keyed("123"), "PoundKeyPress", "#",
                         pstn_auth_state, 2000, "AuthFail", NOTHING, true, nullptr},
                        {"VoIP busy", nullptr, "IPPINFO_BZ_TONE", "", fxo_idle_state, NONE, nullptr,
                         HU, false, nullptr},
                        {"agent idle", nullptr, "IPPINFO_IDLE", "", fxo_idle_state, NONE, nullptr,
                         HU, false, nullptr},
                        {"dial tone: 1.5 s of silence", nullptr, "IPPINFO_DL_TONE", "",
                         pstn_auth_state, 1500, "PSTNAuth", NOTHING, true, nullptr},
                        {"busy tone", nullptr, "BZ_TONE_DETECTED", nullptr, fxo_idle_state, NONE,
                         nullptr, HU, false, nullptr},
                        {"line lost", nullptr, "LineDiscnt", nullptr, fxo_idle_state, NONE, nullptr,
                         HU2, false, nullptr},
                        {"password prompt", nullptr, "PSTNAuth", nullptr, pstn_auth_state, 15000,
                         "OnTimedOut", NOTHING, true,
                         [](LineStates &t) { EXPECT_EQ(t.prompt(), "passwd"); }},
                        {"after a wrong password", nullptr, "AuthFail", nullptr, fxo_idle_state,
                         NONE, nullptr, HU, false, nullptr},
                    });
}

TEST_F(LineStates, PasswordKeysAreNeverLogged) {
    env.set_cfg("L1_FW_TO_VOIP_PASSWD", "9731");
    make_line(0);
    emit("PSTNIncoming");
    keys("9731#");
    for (const log_record &r : env.logs)
        EXPECT_EQ(r.text.find("9731"), std::string::npos) << r.text;
    EXPECT_EQ(table(), fxo_dial_state);
}

// What the lines read instead of the state: each state change says whether the line is at
// rest, in a call, and whether its keys are a password; from the opposite flags each time.
TEST_F(LineStates, EachStateTellsTheLinesWhetherItIsAtRestInACallOrCollectingAPassword) {
    make_line(0);
    struct {
        const char *name;
        const state_entry *table;
        int idle, in_call, secret;
    } rows[] = {
        {FXO_IDLE_STATE, fxo_idle_state, 1, 0, 0},
        {FXO_HW_FAIL_STATE, fxo_hw_fail_state, 0, 0, 0},
        {PSTN_AUTH_STATE, pstn_auth_state, 0, 1, 1},
        {FXO_DIAL_STATE, fxo_dial_state, 0, 1, 0},
        {FXO_DIAL_STATE, fxo_dial2_state, 0, 1, 0},
        {STAR_CMD_STATE, star_cmd_state, 0, 1, 0},
        {VOIP_AUTH_STATE, voip_auth_state, 0, 1, 1},
        {FXO_CALLING_STATE, fxo_calling_state, 0, 1, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        ch->state_idle = !r.idle;
        ch->state_in_call = !r.in_call;
        ch->keys_secret = !r.secret;
        enter_state(ch, r.name, r.table, NO_TIMEOUT, 0);
        EXPECT_EQ(ch->state_idle, r.idle);
        EXPECT_EQ(ch->state_in_call, r.in_call);
        EXPECT_EQ(in_call_state(ch), r.in_call == 1);
        EXPECT_EQ(ch->keys_secret, r.secret);
        EXPECT_EQ(collecting_password(ch), r.secret == 1);
    }
    enter_idle(ch);
}

TEST_F(LineStates, DialRows) {
    env.set_cfg("L1_V_DIGIT_MAP", "555xxxx");
    make_line(0);
    auto enter = [](LineStates &t) { t.emit("PSTNIncoming"); };
    auto keyed = [](const char *d) { return [d](LineStates &t) { t.set_digits(d); }; };
    run_rows(
        enter,
        {
            {"15 s without a key: released", nullptr, "OnTimedOut", nullptr, fxo_idle_state, NONE,
             nullptr, HU, false, nullptr},
            {"5 s after the last key: what was keyed is dialled",
             keyed("12"),
             "OnTimedOut",
             nullptr,
             fxo_calling_state,
             NONE,
             nullptr,
             {"12"},
             true,
             nullptr},
            {"a digit that completes nothing: 5 s more", nullptr, "DTMFKeyPress", "5",
             fxo_dial_state, 5000, "OnTimedOut", NOTHING, true,
             [](LineStates &t) { EXPECT_STREQ(t.ch->machine.digits, "5"); }},
            {"the digit that completes a rule: dialled",
             keyed("555100"),
             "DTMFKeyPress",
             "0",
             fxo_calling_state,
             NONE,
             nullptr,
             {"5551000"},
             true,
             nullptr},
            {"a star code served here", keyed("*0"), "DTMFKeyPress", "1", star_cmd_state, 60000,
             "OnTimedOut", NOTHING, true, nullptr},
            {"a star: stored without trying the rules", nullptr, "StarKeyPress", "*",
             fxo_dial_state, 5000, "OnTimedOut", NOTHING, true, nullptr},
            {"'#' dials at once, itself included",
             keyed("77"),
             "PoundKeyPress",
             "#",
             fxo_calling_state,
             60000,
             "OnTimedOut",
             {"77#"},
             true,
             nullptr},
            {"dial tone plays the enter prompt", nullptr, "IPPINFO_DL_TONE", "", fxo_dial_state,
             15000, "OnTimedOut", NOTHING, true,
             [](LineStates &t) { EXPECT_EQ(t.prompt(), "enter"); }},
            {"waiting tone", nullptr, "IPPINFO_WT_TONE", "", fxo_dial_state, 15000, "OnTimedOut",
             NOTHING, true, [](LineStates &t) { EXPECT_EQ(t.tones(), std::vector<uint32_t>{2}); }},
            {"VoIP busy", nullptr, "IPPINFO_BZ_TONE", "", fxo_idle_state, NONE, nullptr, HU, false,
             nullptr},
            {"agent idle", nullptr, "IPPINFO_IDLE", "", fxo_idle_state, NONE, nullptr, HU, false,
             nullptr},
            {"stop signal", nullptr, "IPPINFO_SS", "", fxo_dial_state, 15000, "OnTimedOut", NOTHING,
             true, [](LineStates &t) { EXPECT_EQ(t.tones(), std::vector<uint32_t>{0}); }},
            {"busy tone", nullptr, "BZ_TONE_DETECTED", nullptr, fxo_idle_state, NONE, nullptr, HU,
             false, nullptr},
            {"line lost", nullptr, "LineDiscnt", nullptr, fxo_idle_state, NONE, nullptr, HU2, false,
             nullptr},
        });
}

TEST_F(LineStates, Dial2RowsAfterTheVoipSideWasBusy) {
    env.set_cfg("L1_V_DIGIT_MAP", "555xxxx");
    env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
    make_line(0);
    // The forward is refused while the line rings: answered, the caller keys a destination.
    auto enter = [](LineStates &t) {
        t.emit("PSTNIncoming");
        EXPECT_EQ(t.words(), (std::vector<std::string>{"hd", "5551000"}));
        t.emit("IPPINFO_BZ_TONE", "");
        EXPECT_EQ(t.words(), (std::vector<std::string>{"hu", "hd"}));
    };
    run_rows(enter, {
                        {"agent idle is not listed", nullptr, "IPPINFO_IDLE", "", fxo_dial2_state,
                         15000, "OnTimedOut", NOTHING, true, nullptr},
                        {"the first digit moves to the full table", nullptr, "DTMFKeyPress", "5",
                         fxo_dial_state, 5000, "OnTimedOut", NOTHING, true, nullptr},
                        {"15 s without keys end the call", nullptr, "OnTimedOut", nullptr,
                         fxo_idle_state, NONE, nullptr, HU, false, nullptr},
                        {"VoIP busy again: released", nullptr, "IPPINFO_BZ_TONE", "",
                         fxo_idle_state, NONE, nullptr, HU, false, nullptr},
                        {"busy tone", nullptr, "BZ_TONE_DETECTED", nullptr, fxo_idle_state, NONE,
                         nullptr, HU, false, nullptr},
                    });
}

TEST_F(LineStates, StarCmdRows) {
    make_line(0);
    auto enter = [](LineStates &t) {
        t.emit("PSTNIncoming");
        t.keys("*01");
        EXPECT_EQ(t.table(), star_cmd_state);
    };
    run_rows(enter, {
                        {"VoIP busy", nullptr, "IPPINFO_BZ_TONE", "", fxo_idle_state, NONE, nullptr,
                         HU, false, nullptr},
                        {"agent idle", nullptr, "IPPINFO_IDLE", "", fxo_idle_state, NONE, nullptr,
                         HU, false, nullptr},
                        {"busy tone", nullptr, "BZ_TONE_DETECTED", nullptr, fxo_idle_state, NONE,
                         nullptr, HU, false, nullptr},
                        {"line lost", nullptr, "LineDiscnt", nullptr, fxo_idle_state, NONE, nullptr,
                         HU2, false, nullptr},
                        {"nobody ended it: released after 60 s", nullptr, "OnTimedOut", nullptr,
                         fxo_idle_state, NONE, nullptr, HU, false, nullptr},
                    });
}

TEST_F(LineStates, VoipAuthRows) {
    env.set_cfg("L1_FW_TO_PSTN_PASSWD", "4321");
    env.set_cfg("L1_FW_NUM_TO_PSTN", "5551234");
    make_line(0);
    auto enter = [](LineStates &t) { t.emit("IPPINFO_RG", ""); };
    auto keyed = [](const char *d) { return [d](LineStates &t) { t.set_digits(d); }; };
    auto auth_over = [](LineStates &t) {
        EXPECT_EQ(t.ch->voip_auth, 0);
        EXPECT_EQ(t.ch->agent_dtmf, 0);
    };
    run_rows(enter, {
                        {"a digit", keyed("4"), "DTMFKeyPress", "3", voip_auth_state, 15000,
                         "OnTimedOut", NOTHING, false,
                         [](LineStates &t) {
                             EXPECT_STREQ(t.ch->machine.digits, "43");
                             EXPECT_EQ(t.tones(), std::vector<uint32_t>{TONE_OFF});
                         }},
                        {"a star", nullptr, "StarKeyPress", "*", voip_auth_state, 15000,
                         "OnTimedOut", NOTHING, false, nullptr},
                        {"right password: seized and dialled",
                         keyed("4321"),
                         "PoundKeyPress",
                         "#",
                         fxo_calling_state,
                         NONE,
                         nullptr,
                         {"hd"},
                         true,
                         [auth_over](LineStates &t) {
                             auth_over(t);
                             ASSERT_NE(t.ch->dialout, nullptr);
                             EXPECT_STREQ(t.ch->dialout->digits, "5551234");
                         }},
                        {"wrong password: refused, no second try", keyed("4322"), "PoundKeyPress",
                         "#", fxo_idle_state, NONE, nullptr, HU, false, auth_over},
                        {"'#' first: empty is wrong", nullptr, "PoundKeyPress", "#", fxo_idle_state,
                         NONE, nullptr, HU, false, nullptr},
                        {"VoIP busy", nullptr, "IPPINFO_BZ_TONE", "", fxo_idle_state, NONE, nullptr,
                         HU, false, auth_over},
                        {"agent idle", nullptr, "IPPINFO_IDLE", "", fxo_idle_state, NONE, nullptr,
                         HU, false, auth_over},
                        {"500 ms later the password tone", nullptr, "VoIPAuthToneStart", nullptr,
                         voip_auth_state, 15000, "OnTimedOut", NOTHING, false,
                         [](LineStates &t) {
                             EXPECT_EQ(t.tones(), (std::vector<uint32_t>{TONE_OFF, PASSWORD_TONE}));
                             EXPECT_EQ(t.decode_mode(), 1);
                         }},
                        {"15 s without keys", nullptr, "OnTimedOut", nullptr, fxo_idle_state, NONE,
                         nullptr, HU, false, auth_over},
                        {"busy tone", nullptr, "BZ_TONE_DETECTED", nullptr, fxo_idle_state, NONE,
                         nullptr, HU, false, auth_over},
                        {"PDIAL dials at once",
                         nullptr,
                         "PDIAL",
                         " 5559876",
                         fxo_calling_state,
                         NONE,
                         nullptr,
                         {"hd"},
                         true,
                         [auth_over](LineStates &t) {
                             auth_over(t);
                             ASSERT_NE(t.ch->dialout, nullptr);
                             EXPECT_STREQ(t.ch->dialout->digits, "5559876");
                         }},
                        {"PDIAL with blanks only changes nothing", nullptr, "PDIAL", "   ",
                         voip_auth_state, 500, "VoIPAuthToneStart", NOTHING, false, nullptr},
                    });
}

TEST_F(LineStates, CallingRows) {
    make_line(0);
    auto enter = [](LineStates &t) { t.emit("IPPINFO_RG", ""); };
    auto forwarded = [](LineStates &t) {
        t.reset_line();
        t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
        t.emit("PSTNIncoming");
        t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
        t.words();
    };
    run_rows(
        enter,
        {
            {"a digit goes to the agent",
             nullptr,
             "DTMFKeyPress",
             "5",
             fxo_calling_state,
             NONE,
             nullptr,
             {"5"},
             true,
             nullptr},
            {"a star",
             nullptr,
             "StarKeyPress",
             "*",
             fxo_calling_state,
             NONE,
             nullptr,
             {"*"},
             true,
             nullptr},
            {"a pound",
             nullptr,
             "PoundKeyPress",
             "#",
             fxo_calling_state,
             NONE,
             nullptr,
             {"#"},
             true,
             nullptr},
            {"in-band DTMF: no message",
             [](LineStates &t) {
                 t.env.set_cfg("ENDPOINT_TYPE", "SIP");
                 t.env.set_cfg("INBAND_DTMF", "1");
             },
             "DTMFKeyPress", "5", fxo_calling_state, NONE, nullptr, NOTHING, true,
             [](LineStates &t) { t.env.unset_cfg("INBAND_DTMF"); }},
            {"60 s unanswered forward", forwarded, "OnTimedOut", nullptr, fxo_idle_state, NONE,
             nullptr, HU, false, nullptr},
            {"VoIP busy, music stops too", [](LineStates &t) { t.emit("IPPINFO_MUSIC", ""); },
             "IPPINFO_BZ_TONE", "", fxo_idle_state, NONE, nullptr, HU, false, nullptr},
            {"agent idle", nullptr, "IPPINFO_IDLE", "", fxo_idle_state, NONE, nullptr, HU, false,
             nullptr},
            {"stop signal ends music", [](LineStates &t) { t.emit("IPPINFO_MUSIC", ""); },
             "IPPINFO_SS", "", fxo_calling_state, NONE, nullptr, NOTHING, true,
             [](LineStates &t) { EXPECT_EQ(t.prompt(), ""); }},
            {"waiting tone", nullptr, "IPPINFO_WT_TONE", "", fxo_calling_state, NONE, nullptr,
             NOTHING, true, [](LineStates &t) { EXPECT_EQ(t.tones(), std::vector<uint32_t>{2}); }},
            {"busy tone", nullptr, "BZ_TONE_DETECTED", nullptr, fxo_idle_state, NONE, nullptr, HU,
             false, nullptr},
            {"connected: echo canceller 2 s later",
             nullptr,
             "IPPINFO_CNT",
             "",
             fxo_calling_state,
             2000,
             "OnSetEC",
             {"hd"},
             true,
             [](LineStates &t) { EXPECT_STREQ(t.ch->gain_state, "cnt"); }},
            {"connected forward: seized now",
             forwarded,
             "IPPINFO_CNT",
             "",
             fxo_calling_state,
             2000,
             "OnSetEC",
             {"hd"},
             true,
             nullptr},
            {"ringing stopped in a seized call: nothing", nullptr, "PSTNReleaseCall", nullptr,
             fxo_calling_state, NONE, nullptr, NOTHING, true, nullptr},
            {"caller gave up on an unanswered forward", forwarded, "PSTNReleaseCall", nullptr,
             fxo_idle_state, NONE, nullptr, HU, false,
             [](LineStates &t) { EXPECT_EQ(t.ch->predefined_dialled, 0); }},
            {"line lost", nullptr, "LineDiscnt", nullptr, fxo_idle_state, NONE, nullptr, HU2, false,
             nullptr},
            {"line lost with failures reported",
             [](LineStates &t) { t.report_failures(true); },
             "LineDiscnt",
             nullptr,
             fxo_hw_fail_state,
             60000,
             "SelfDet",
             {"hu", "hu", "HWF"},
             false,
             [](LineStates &t) { t.report_failures(false); }},
            {"far end hung up", nullptr, "PSTNCallDrop", nullptr, fxo_idle_state, NONE, nullptr,
             HU2, false, nullptr},
            {"echo canceller", nullptr, "OnSetEC", nullptr, fxo_calling_state, NONE, nullptr,
             NOTHING, true,
             [](LineStates &t) {
                 auto ec = t.drv.requests_for(0, VPDSP_SET_EC);
                 ASSERT_EQ(ec.size(), 1u);
                 EXPECT_EQ(ec[0].word(), 64u);  // the DSP's word for a tail of 32
             }},
            {"PDIAL on the seized line", nullptr, "PDIAL", " 5551234", fxo_calling_state, NONE,
             nullptr, NOTHING, true, [](LineStates &t) { ASSERT_NE(t.ch->dialout, nullptr); }},
            {"hold music", nullptr, "IPPINFO_MUSIC", "", fxo_calling_state, NONE, nullptr, NOTHING,
             true,
             [](LineStates &t) {
                 EXPECT_EQ(t.prompt(), "music");
                 EXPECT_TRUE(t.repeating());
             }},
            {"far end answers, no early media", nullptr, "LineRvs", nullptr, fxo_calling_state,
             NONE, nullptr, NOTHING, true, nullptr},
            {"the PSTN caller hangs up by a reversal",
             [](LineStates &t) {
                 t.reset_line();
                 t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
                 t.emit("PSTNIncoming");
                 t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
                 t.emit("IPPINFO_CNT", "");
                 t.words();
             },
             "LineRvs", nullptr, fxo_idle_state, NONE, nullptr, HU2, false, nullptr},
            {"far end answers with early media",
             [](LineStates &t) { t.env.set_cfg("EARLY_MEDIA", "1"); },
             "LineRvs",
             nullptr,
             fxo_calling_state,
             NONE,
             nullptr,
             {"hd"},
             true,
             [](LineStates &t) { t.env.unset_cfg("EARLY_MEDIA"); }},
        });
}

// Where two things meet: a fault of the board, or a second party, during a call.
class LineFaults : public LineStates {
  public:
    // A call brought to some state, by name.
    struct call_case {
        const char *what;
        std::function<void(LineFaults &)> call;
    };
};

TEST_F(LineFaults, ALineWhoseDspIsOpenedAgainInACallIsIdleAndTakesTheNextCallEachWay) {
    env.set_cfg("L1_FW_NUM_TO_PSTN", "5550001");
    make_line(0);
    const call_case cases[] = {
        {"a VoIP call being dialled", [](LineFaults &t) { t.agent_says("rg"); }},
        {"a PSTN caller keying", [](LineFaults &t) { t.emit("PSTNIncoming"), t.keys("55"); }},
        {"a connected PSTN call",
         [](LineFaults &t) {
             t.set_digits("5551000");
             t.emit("OnTimedOut");  // the keys so far are dialled
             t.agent_says("CONNECTED");
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_line();
        if (std::string(c.what) == "a connected PSTN call") emit("PSTNIncoming");
        c.call(*this);
        ASSERT_NE(table(), fxo_idle_state);
        words();
        open_dsp(ch, 1);  // the group's start notice after a hung DSP or a reload
        EXPECT_EQ(words(), HU);
        EXPECT_EQ(table(), fxo_idle_state) << state();
        EXPECT_EQ(timeout_left(), NONE);
        EXPECT_EQ(ch->in_use, 0);
        EXPECT_FALSE(seized());
        EXPECT_EQ(ch->dialout, nullptr);
        EXPECT_EQ(fw_timer_remaining_ms(ch->ecfilter_timer), NONE);
        fw_advance(20000);  // no timer of the call is left to fire
        EXPECT_EQ(words(), NOTHING);
        // The next call each way.
        emit("PSTNIncoming");
        EXPECT_EQ(words(), (std::vector<std::string>{"hd"}));
        EXPECT_TRUE(seized());
        reset_line();
        agent_says("rg");
        EXPECT_EQ(words(), (std::vector<std::string>{"hd"}));
        EXPECT_EQ(table(), fxo_calling_state);
    }
}

TEST_F(LineFaults, TheLineTestEndsWithTheLoopDetectorAtRest) {
    report_failures(true);
    env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
    make_line(0);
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
        fw_advance(3000);
        EXPECT_EQ(words(), NOTHING);
        EXPECT_EQ(table(), fxo_calling_state);
        EXPECT_EQ(ch->in_use, 2);
        agent_says("idle");
    }
    {
        SCOPED_TRACE("a seizure soon after a passed test starts its loop count afresh");
        into_test();
        fw_advance(2000);  // LineCnt: "HWS", released
        EXPECT_EQ(words(), (std::vector<std::string>{"HWS"}));
        gpio_state[0] = 0xff;
        fw_advance(400);  // two polls of the on-hook line
        emit("IPPINFO_RG");
        EXPECT_EQ(words(), (std::vector<std::string>{"hd"}));
        fw_advance(600);  // the first readings of the seizure still show no current
        gpio_state[0] = 0xfe;
        fw_advance(2000);
        EXPECT_EQ(words(), NOTHING);
        EXPECT_EQ(table(), fxo_calling_state);
    }
}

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
             t.env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
             t.emit("PSTNIncoming");
             t.env.unset_cfg("L1_FW_NUM_TO_VOIP");
             t.emit("IPPINFO_BZ_TONE");
         },
         fxo_dial2_state},
        {"keying the password",
         [](LineFaults &t) {
             t.replace_password(&t.ch->voip_passwd, "12");
             t.emit("PSTNIncoming");
             t.keys("1");
         },
         pstn_auth_state},
        {"a star code served",
         [](LineFaults &t) {
             t.set_digits("*0");
             t.emit("DTMFKeyPress", "1");
         },
         star_cmd_state},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        reset_line();
        replace_password(&ch->voip_passwd, nullptr);
        if (std::string(c.what) == "a star code served") emit("PSTNIncoming");
        c.enter(*this);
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
    EXPECT_EQ(words(), NOTHING);
    EXPECT_TRUE(seized());
}

TEST_F(LineFaults, AForwardDeclinedWhileTheLineRingsIsNotOfferedAgainUntilTheRingingEnds) {
    env.set_cfg("L1_FW_NUM_TO_VOIP", "5551000");
    make_line(0);
    auto ring_window = [this] {
        for (int i = 0; i < 4; ++i) processRingDetect(ch->ring_detect, 1);
        fw_advance(RING_SAMPLE_MS);
    };
    ring_window();
    fw_advance(4000);
    EXPECT_EQ(words(), (std::vector<std::string>{"hd", "5551000"}));
    agent_says("idle");  // declined
    EXPECT_EQ(words(), HU);
    for (int i = 0; i < 3; ++i) {  // the line goes on ringing
        ring_window();
        fw_advance(4000);
    }
    static cid_info cid = caller("5551234");
    emit("CIDReceived", reinterpret_cast<const char *>(&cid));  // its caller ID, late
    EXPECT_EQ(words(), NOTHING);
    EXPECT_EQ(table(), fxo_idle_state);
    fw_advance(RING_RELEASE_MS);  // the caller gave up
    ring_window();                // the next call is offered
    fw_advance(4000);
    EXPECT_EQ(words(), (std::vector<std::string>{"hd", "5551000"}));
}

TEST_F(LineFaults, TheVoipCallersKeysAreNeitherCallerIdNorLogged) {
    make_line(0);
    replace_password(&ch->pstn_passwd, "4321");
    agent_says("rg");
    fw_advance(500);  // the password tone; the DSP listens to the VoIP side
    ASSERT_EQ(table(), voip_auth_state);
    std::size_t from = env.logs.size();
    uint16_t ts = 100;
    for (uint8_t key : {4, 3, 2, 1}) fxo_channel_processKey(ch, key, ts += 50);
    fw_advance(2000);  // longer than a caller-ID string waits
    EXPECT_EQ(table(), voip_auth_state);
    for (std::size_t i = from; i < env.logs.size(); ++i) {
        EXPECT_EQ(env.logs[i].text.find("CIDReceived"), std::string::npos) << env.logs[i].text;
        EXPECT_EQ(env.logs[i].text.find("4321"), std::string::npos) << env.logs[i].text;
    }
    EXPECT_STREQ(ch->dtmf_cid, "");
    fxo_channel_processKey(ch, 11, ts += 50);  // "#": the password was right
    EXPECT_EQ(table(), fxo_calling_state);
    EXPECT_TRUE(seized());
}

TEST_F(LineFaults, AVoipCallTowardsThePstnRunsOnTheGainsOfACall) {
    env.set_cfg("L1_FW_NUM_TO_PSTN", "5550001");
    make_line(0);
    const call_case cases[] = {
        {"the line's number", [](LineFaults &t) { t.agent_says("rg"); }},
        {"the agent's number after the password",
         [](LineFaults &t) {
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
        EXPECT_GT(fw_timer_remaining_ms(ch->ecfilter_timer), 0);
    }
}

}  // namespace
