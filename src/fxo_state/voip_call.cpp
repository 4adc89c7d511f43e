// Calls from VoIP to the PSTN line: seize and dial the configured number or the agent's
// "PDIAL", after the VoIP caller's password when the line has one.
#include "fxo_state/voip_call.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "audio/dsp_control.h"
#include "dial_plan/dial_rewrite.h"
#include "fxo/auto_dial.h"
#include "fxo/dsp_recovery.h"
#include "fxo/fxo_channel.h"
#include "fxo/hook.h"
#include "fxo/line_gain.h"
#include "fxo_state/call_common.h"
#include "fxo_state/line_states.h"
#include "utils/config_helpers.h"

namespace {

constexpr int TONE_DELAY_MS = 500;
constexpr int PASSWORD_KEY_S = 15;
// The VoIP caller's password dialogue is over: detection as usual, and the agent's DTMF is
// played on the line again.
void leave_voip_auth(fxo_channel *ch) {
    dtmf_decode_detect(ch->dsp.ctl_fd, 0);
    end_voip_auth(ch);
}

// Refused: the VoIP call ends and the line never left the hook. The echo-filter timer started
// with "rg" must not fire on the idle line.
void refuse_voip_call(fxo_channel *ch) {
    stop_timer(ch->ecfilter_timer);
    say(ch, "hu");
    enter_idle(ch);
    dsp_reload();  // a reload that waited for this dialogue runs now
}

void stay_in_voip_auth(fxo_channel *ch, int clear) {
    enter_state(ch, VOIP_AUTH_STATE, voip_auth_state, PASSWORD_KEY_S, clear);
}

// The dialler applies the gains of a call being dialled and starts the echo-filter step; the
// seizure that follows it puts the idle gains back and stops the step. Once the line is seized
// they are applied again, so the call towards the PSTN does not run on idle gains.
void dialling_gains(fxo_channel *ch) {
    if (!ch->dialout) return;
    set_gain(ch, "cnt");
    start_timer(ch->ecfilter_timer, -1);
}

}  // namespace

// Seizes the line, dials "L%d_FW_NUM_TO_PSTN" when set, and waits in "FXO CALLING STATE".
static void forward_to_pstn(fxo_channel *ch) {
    const char *number = get_syscfg("L%d_FW_NUM_TO_PSTN", ch->id + 1);
    if (number && *number) auto_dial_create(ch, number);
    fxo_hook_up(ch, 0);
    dialling_gains(ch);
    enter_state(ch, FXO_CALLING_STATE, fxo_calling_state, NO_TIMEOUT, 1);
}

int ippinfo_rg_in_idle(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    ch->pstn_call = 0;
    if (disable_out(ch->id)) {
        say(ch, "hu");
        return -1;
    }
    if (!ch->pstn_passwd) {
        forward_to_pstn(ch);
        return 0;
    }
    ch->voip_auth = 1;
    ch->agent_dtmf = 0;
    say(ch, "hd");  // answers the VoIP caller; the PSTN line stays on hook
    set_gain(ch, "cnt");
    start_timer(ch->ecfilter_timer, -1);
    enter_state(ch, VOIP_AUTH_STATE, voip_auth_state, timeout_ms(TONE_DELAY_MS), 1,
                "VoIPAuthToneStart");
    return 0;
}

int voip_auth_tone_start(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_OFF);
    gen_tone(&ch->dsp, PASSWORD_TONE);
    dtmf_decode_detect(ch->dsp.ctl_fd, 1);
    stay_in_voip_auth(ch, 1);
    return 0;
}

int dtmf_key_press_in_voip_auth(state_machine *m, const char *, void *data) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_OFF);
    ATA_LOG(4, "channel %d: password key", ch->id);  // never the key itself
    collect_key(ch, data);
    stay_in_voip_auth(ch, 0);
    return 0;
}

int pound_key_press_in_voip_auth(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_OFF);
    ATA_LOG(4, "key=%c", '#');
    bool right = password_matches(ch->machine.digits, ch->pstn_passwd);
    leave_voip_auth(ch);
    if (right)
        forward_to_pstn(ch);
    else
        refuse_voip_call(ch);
    return 0;
}

int on_timed_out_in_voip_auth(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_OFF);
    leave_voip_auth(ch);
    refuse_voip_call(ch);
    return 0;
}

int fxo_handle_protocal_dial(state_machine *m, const char *, void *data) {
    fxo_channel *ch = channel_of(m);
    // The agent's text is only valid during this call and is rewritten in place: a copy.
    char number[256] = {};
    const char *text = static_cast<const char *>(data);
    if (text) {
        while (std::isspace(static_cast<unsigned char>(*text))) ++text;
        std::snprintf(number, sizeof number, "%s", text);
    }
    rewrite_pstn_number(ch, number, sizeof number);  // dialled whether a rule applied or not
    if (!number[0]) return 0;

    ATA_LOG(4, "pstn dial out: %s", number);
    gen_tone(&ch->dsp, TONE_OFF);
    bool from_auth = m->table == voip_auth_state;
    if (from_auth) leave_voip_auth(ch);
    auto_dial_create(ch, number);
    // From the password dialogue the line was never seized by the hook actions: seize it as
    // forward_to_pstn does, so the loop detector watches the call.
    if (from_auth) {
        fxo_hook_up(ch, 0);
        dialling_gains(ch);
    }
    enter_state(ch, FXO_CALLING_STATE, fxo_calling_state, NO_TIMEOUT, 1);
    return 0;
}
