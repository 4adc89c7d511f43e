// Line-failure supervision: a failed line is seized for a 3-second test, 60 s after the
// failure and then every 300 s; "HWF" while it stays failed, "HWS" once it works again.
#include "fxo_state/hw_fail.h"

#include <cstring>

#include "fxo/fxo_channel.h"
#include "fxo/hook.h"
#include "fxo/loop_detect.h"
#include "fxo_state/call_common.h"
#include "fxo_state/line_states.h"
#include "fxo_state/pstn_call.h"
#include "utils/config_helpers.h"

namespace {

constexpr int FIRST_TEST_S = 60;
constexpr int TEST_S = 3;
constexpr int RETRY_S = 300;
constexpr int LOGIN_TEST_S = 1;

void wait_for_test(fxo_channel *ch, int seconds) {
    enter_state(ch, FXO_HW_FAIL_STATE, fxo_hw_fail_state, seconds, 0, "SelfDet");
}

bool without_call(const fxo_channel *ch) {
    const char *state = ch->machine.state_name;
    return state &&
           (std::strcmp(state, FXO_IDLE_STATE) == 0 || std::strcmp(state, FXO_HW_FAIL_STATE) == 0);
}

// The test's seizure ends: the relay opens and the loop detector the test started is re-armed
// as a release does. Left polling with the test's levels, it would count the on-hook line as
// lost current and report a working line as failed.
void end_test_seizure(fxo_channel *ch) {
    FXO_HOOK(ch, 1);
    loop_detect_release(ch->loop_detector);
}

// A ring proves the line works: "HWS", then the call as on an idle line. A ring during the
// 3-second test finds the line seized by the test: it is released first, as on an idle line,
// so that a forward to VoIP does not leave the relay closed while the call counts as ringing.
void line_works(fxo_channel *ch) {
    say(ch, "HWS");
    if (ch->in_use == 1) end_test_seizure(ch);
}

}  // namespace

void enter_hw_fail_supervision(fxo_channel *ch) {
    wait_for_test(ch, FIRST_TEST_S);
}

void check_line_at_login(fxo_channel *ch) {
    if (ch->hw_test_done || !hw_fail_report()) return;
    // A call in progress is not cut short for the test; the next login tests the line.
    if (!without_call(ch)) return;
    ch->hw_test_done = 1;
    wait_for_test(ch, LOGIN_TEST_S);
}

int pstn_incoming_in_hw_fail(state_machine *m, const char *event, void *data) {
    line_works(channel_of(m));
    return pstn_incoming_in_idle(m, event, data);
}

int cid_received_in_hw_fail(state_machine *m, const char *event, void *data) {
    line_works(channel_of(m));
    return cid_received_in_idle(m, event, data);
}

int self_det_in_hw_fail(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    loop_detect_seize(ch->loop_detector);
    FXO_HOOK(ch, 0);
    enter_state(ch, FXO_HW_FAIL_STATE, fxo_hw_fail_state, TEST_S, 0, "LineCnt");
    return 0;
}

int line_cnt_in_hw_fail(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    say(ch, "HWS");
    end_test_seizure(ch);
    enter_idle(ch);
    return 0;
}

int line_discnt_in_hw_fail(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    say(ch, "HWF");
    end_test_seizure(ch);
    wait_for_test(ch, RETRY_S);
    return 0;
}
