// The call in "FXO CALLING STATE": connected by the agent, keys relayed, hold music, and the
// ends signalled by the PSTN side.
#include "fxo_state/call_progress.h"

#include "audio/audio_play.h"
#include "audio/dsp_control.h"
#include "fxo/auto_dial.h"
#include "fxo/fxo_channel.h"
#include "fxo/hook.h"
#include "fxo/line_gain.h"
#include "fxo_state/call_common.h"
#include "fxo_state/line_release.h"
#include "fxo_state/line_states.h"
#include "utils/config_helpers.h"

namespace {

constexpr int SET_EC_DELAY_MS = 2000;
constexpr int EC_TAIL = 32;

}  // namespace

int dtmf_key_press_in_calling(state_machine *m, const char *, void *data) {
    if (int inband = inband_dtmf()) return inband;  // the key travels in the voice path
    fxo_channel *ch = channel_of(m);
    const char *key = static_cast<const char *>(data);
    if (!key || !*key) return 0;
    ATA_LOG(4, "Key=%c", key[0]);
    const char text[2] = {key[0], '\0'};
    return say(ch, text);
}

int ippinfo_cnt_in_calling(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    fxo_hook_up(ch, 1);  // a forwarded PSTN call is seized now
    set_gain(ch, "cnt");
    start_timer(ch->ecfilter_timer, -1);
    enter_state(ch, FXO_CALLING_STATE, fxo_calling_state, timeout_ms(SET_EC_DELAY_MS), 1,
                "OnSetEC");
    return 0;
}

int set_ec(state_machine *m, const char *, void *) {
    return dsp_set_ec(&channel_of(m)->dsp, EC_TAIL);
}

int pstn_release_call_in_fxo_calling_state(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    ATA_LOG(4, "in_use=%d", ch->in_use);
    if (ch->in_use != 2) return 0;
    // The caller gave up before the VoIP side answered the forward; the line was never seized.
    say(ch, "hu");
    ch->in_use = 0;
    // The forward is over: left set, a busy signal in a later VoIP call's password dialogue
    // would seize the line for dialling.
    ch->predefined_dialled = 0;
    enter_idle(ch);
    return 0;
}

int pstn_call_drop_in_calling(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    release_line(ch);
    say(ch, "hu");
    ch->in_use = 0;
    enter_idle(ch);
    return 0;
}

int ippinfo_music_in_calling(state_machine *m, const char *, void *) {
    return ivr(&channel_of(m)->dsp, "/usr/au/music", 1);
}

int line_rvs_in_pstn_call(state_machine *m, const char *event, void *data) {
    fxo_channel *ch = channel_of(m);
    // The line answered the PSTN caller, who hangs up while keying a number or a password.
    if (ch->pstn_call && ch->in_use == 1) return pstn_call_drop_in_calling(m, event, data);
    return 0;
}

int line_rvs_in_calling(state_machine *m, const char *event, void *data) {
    fxo_channel *ch = channel_of(m);
    // A call from the PSTN was answered here, without a reversal: the first one is the
    // caller's hang-up.
    if (ch->pstn_call && ch->in_use == 1) return pstn_call_drop_in_calling(m, event, data);
    // With early media the agent was not told of the seizure: the far end's answer is "hd".
    if (early_media()) say(ch, "hd");
    return 0;
}
