// Calls from the PSTN line to VoIP: forward to the line's VoIP number, or answer and let the
// caller key a destination, after a password when the line has one.
#include "fxo_state/pstn_call.h"

#include <cstdlib>
#include <cstring>

#include "audio/audio_play.h"
#include "audio/dsp_control.h"
#include "cid/cid_receive.h"
#include "dial_plan/dial_key.h"
#include "fxo/auto_dial.h"
#include "fxo/cid_standard.h"
#include "fxo/fxo_channel.h"
#include "fxo/hook.h"
#include "fxo/ring_detect.h"
#include "fxo_state/call_common.h"
#include "fxo_state/dial_out.h"
#include "fxo_state/line_states.h"

namespace {

constexpr int FIRST_KEY_S = 15;
constexpr int NEXT_KEY_S = 5;
constexpr int PASSWORD_KEY_S = 15;
constexpr int FORWARD_ANSWER_S = 60;  // for the VoIP side to answer a forwarded call
constexpr int AFTER_WRONG_PASSWORD_S = 2;
// A served star code holds the line until the caller hangs up; this long at most.
constexpr int STAR_CMD_S = 60;

void stay_in_auth(fxo_channel *ch, int timeout, const char *timeout_event = nullptr) {
    enter_state(ch, PSTN_AUTH_STATE, pstn_auth_state, timeout, 0, timeout_event);
}

void keep_dialling(fxo_channel *ch) {
    enter_state(ch, FXO_DIAL_STATE, fxo_dial_state, NEXT_KEY_S, 0);
}

// The wrong-password prompt, and the line released 2 s later by "AuthFail".
void refuse_password(fxo_channel *ch) {
    ivr(&ch->dsp, "/usr/au/wrong_pw", 0);
    stay_in_auth(ch, AFTER_WRONG_PASSWORD_S, "AuthFail");
}

// One key of the destination, as ata-dialplan replays it: 1 the number is complete, 2 dial
// now ("#"), 0 keep collecting.
int dial_key(fxo_channel *ch, void *data) {
    const char *key = static_cast<const char *>(data);
    if (!key || !*key) return 0;
    return dial_key_step(ch, ch->machine.digits, sizeof ch->machine.digits, key[0]);
}

}  // namespace

// Answers the line ("hd") and lets the caller key a destination for 15 s.
static int user_dial(fxo_channel *ch) {
    fxo_hook_up(ch, 1);
    enter_state(ch, FXO_DIAL_STATE, fxo_dial_state, FIRST_KEY_S, 1);
    return 0;
}

int pstn_incoming_in_idle(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    ch->pstn_call = 1;
    if (!ch->login) {
        hook_up(ch);
        ivr(&ch->dsp, "/usr/au/login_fail", 0);
        enter_state(ch, FXO_DIAL_STATE, fxo_dial_state, FIRST_KEY_S, 1);
        return -1;
    }
    clear_dial_rules(ch);
    if (ch->voip_passwd) {
        fxo_hook_up(ch, 1);
        enter_state(ch, PSTN_AUTH_STATE, pstn_auth_state, PASSWORD_KEY_S, 1);
    } else if (fxo_mode_predefined_dial(ch) > 0) {
        // Forwarded while the line still rings: it is seized when the agent connects.
        enter_state(ch, FXO_CALLING_STATE, fxo_calling_state, FORWARD_ANSWER_S, 1);
    } else {
        user_dial(ch);
    }
    return 0;
}

int cid_received_in_idle(state_machine *m, const char *event, void *data) {
    fxo_channel *ch = channel_of(m);
    // The caller ID of a ringing call already offered to the VoIP side and declined there.
    if (ch->ring_detect && ch->ring_detect->declined) return 0;
    std::free(ch->cid_number);
    ch->cid_number = nullptr;
    // A withheld or unavailable number goes as its token, never as an empty number; an ETSI
    // line adds the caller's name.
    if (const auto *cid = static_cast<const cid_info *>(data)) {
        char word[CID_CALLER_WORD_MAX];
        cid_caller_word(cid, cid_line_names(ch->id), word, sizeof word);
        ch->cid_number = strdup(word);
    }
    pstn_incoming_in_idle(m, event, data);
    pstn_ring_clear(ch->ring_detect, 1);
    return 0;
}

int ippinfo_dl_tone_in_pstn_auth(state_machine *m, const char *, void *) {
    stay_in_auth(channel_of(m), timeout_ms(1500), "PSTNAuth");
    return 0;
}

int pstn_auth_prompt(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    ivr(&ch->dsp, "/usr/au/passwd", 0);
    stay_in_auth(ch, PASSWORD_KEY_S);
    return 0;
}

int dtmf_key_press_in_pstn_auth(state_machine *m, const char *, void *data) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_OFF);
    dsp_stop_music(&ch->dsp);
    ATA_LOG(4, "channel %d: password key", ch->id);  // never the key itself
    collect_key(ch, data);
    stay_in_auth(ch, PASSWORD_KEY_S);
    return 0;
}

int pound_key_press_in_pstn_auth(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_OFF);
    ATA_LOG(4, "key=%c", '#');
    if (!password_matches(ch->machine.digits, ch->voip_passwd)) {
        refuse_password(ch);
        return 0;
    }
    // With a forward number the call goes there like an unprotected one: the line is already
    // seized, so it stays in use (1) and waits for the agent's "CONNECTED".
    int seized = ch->in_use;
    if (fxo_mode_predefined_dial(ch) > 0) {
        ch->in_use = seized;
        enter_state(ch, FXO_CALLING_STATE, fxo_calling_state, FORWARD_ANSWER_S, 1);
        return 0;
    }
    ivr(&ch->dsp, "/usr/au/enter", 0);
    enter_state(ch, FXO_DIAL_STATE, fxo_dial_state, FIRST_KEY_S, 1);
    return 0;
}

int on_timed_out_in_pstn_auth(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_OFF);
    dsp_stop_music(&ch->dsp);
    if (ch->machine.digits[0] == '\0') {
        say(ch, "hu");
        fxo_hook_down(ch);
        enter_idle(ch);
        return 0;
    }
    // Keys without "#" and then silence: taken as a wrong password, so the line is released
    // instead of staying seized with no timer and no event sure to come.
    refuse_password(ch);
    return 0;
}

int dtmf_key_press(state_machine *m, const char *, void *data) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_STOP);
    dsp_stop_music(&ch->dsp);
    if (dial_key(ch, data) == 0) {
        keep_dialling(ch);  // also from fxo_dial2_state
        return 0;
    }
    ATA_LOG(4, "dial out: %s", ch->machine.digits);
    if (fxo_dial_out(ch, ch->machine.digits) > 0)
        enter_state(ch, FXO_CALLING_STATE, fxo_calling_state, NO_TIMEOUT, 1);
    else
        enter_state(ch, STAR_CMD_STATE, star_cmd_state, STAR_CMD_S, 1);
    return 0;
}

int star_key_press_in_dial(state_machine *m, const char *, void *data) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_STOP);
    dsp_stop_music(&ch->dsp);
    dial_key(ch, data);  // "*" is stored without trying the rules
    keep_dialling(ch);
    return 0;
}

int pound_key_press_in_dial(state_machine *m, const char *, void *data) {
    fxo_channel *ch = channel_of(m);
    gen_tone(&ch->dsp, TONE_STOP);
    dsp_stop_music(&ch->dsp);
    dial_key(ch, data);  // the "#" is part of what is dialled
    fxo_dial_out(ch, ch->machine.digits);
    enter_state(ch, FXO_CALLING_STATE, fxo_calling_state, FORWARD_ANSWER_S, 1);
    return 0;
}

int on_timed_out_in_dial(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    if (ch->machine.digits[0] == '\0') {
        gen_tone(&ch->dsp, TONE_STOP);
        dsp_stop_music(&ch->dsp);
        destroy_dialout(ch->dialout);
        fxo_hook_down(ch);
        enter_idle(ch);
        return 0;
    }
    // Only a number the agent has is waited for without a limit; a star code or a failed send
    // gets the 60 s that "#" gets.
    int sent = fxo_dial_out(ch, ch->machine.digits);
    enter_state(ch, FXO_CALLING_STATE, fxo_calling_state, sent > 0 ? NO_TIMEOUT : FORWARD_ANSWER_S,
                1);
    return 0;
}

int ippinfo_dl_tone_in_dial(state_machine *m, const char *, void *) {
    fxo_channel *ch = channel_of(m);
    return ivr(&ch->dsp, "/usr/au/enter", 0);
}
