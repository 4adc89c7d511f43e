// The handlers that several line states share: release, the agent's busy, stop and waiting
// signals, and the loss of the line during a call.
#include "fxo_state/line_release.h"

#include "audio/audio_play.h"
#include "audio/dsp_control.h"
#include "fxo/auto_dial.h"
#include "fxo/fxo_channel.h"
#include "fxo/hook.h"
#include "fxo/ring_detect.h"
#include "fxo_state/call_common.h"
#include "fxo_state/hw_fail.h"
#include "fxo_state/line_states.h"
#include "fxo_state/pstn_call.h"
#include "utils/config_helpers.h"

void release_line(fxo_channel *ch) {
    gen_tone(&ch->dsp, TONE_OFF);
    dsp_stop_music(&ch->dsp);
    destroy_dialout(ch->dialout);
    end_voip_auth(ch);
    fxo_hook_down(ch);
}

void line_dsp_reopened(fxo_channel *ch) {
    if (ch->machine.table == fxo_hw_fail_state) {
        // A test under way on the old DSP proves nothing: the next one comes later.
        fxo_hook_down(ch);
        enter_hw_fail_supervision(ch);
        return;
    }
    if (!in_call_state(ch)) {
        fxo_hook_down(ch);
        return;
    }
    release_line(ch);
    enter_idle(ch);
}

int release_to_idle(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    // The VoIP side declined the call forwarded while the line rings ("idle", or no answer in
    // time): the same ringing call is not forwarded again.
    if (ch->in_use == 2) pstn_ring_decline(ch->ring_detect);
    release_line(ch);
    enter_idle(ch);
    return 0;
}

int ippinfo_bz_tone(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_OFF);
    destroy_dialout(ch->dialout);
    if (ch->predefined_dialled) {
        // The forward was refused while the PSTN line still rang: answer it and let the
        // caller key a destination.
        say(ch, "hu");
        fxo_hook_up(ch, 1);
        enter_state(ch, FXO_DIAL_STATE, fxo_dial2_state, 15, 1);
        return 0;
    }
    // Hold music repeats until stopped: a released line must not go on playing it.
    dsp_stop_music(&ch->dsp);
    end_voip_auth(ch);
    fxo_hook_down(ch);
    enter_idle(ch);
    return 0;
}

int ippinfo_ss(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_STOP);
    dsp_stop_music(&ch->dsp);
    return 0;
}

int ippinfo_wt_tone(state_machine *m, const char *, void *) {
    gen_tone(&channel_of(m)->dsp, WAITING_TONE);
    return 0;
}

int line_discnt_in_call(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    release_line(ch);
    say(ch, "hu");
    ch->in_use = 0;
    if (hw_fail_report()) {
        say(ch, "HWF");
        enter_hw_fail_supervision(ch);
    } else {
        enter_idle(ch);
    }
    return 0;
}
