// The line state chart as data: the seven states, their eight event tables row by row, and
// the two helpers every handler uses to move the line to another state.
#include "fxo_state/line_states.h"

#include "diag/diag_events.h"
#include "fxo/fxo_channel.h"
#include "fxo_state/call_progress.h"
#include "fxo_state/hw_fail.h"
#include "fxo_state/line_release.h"
#include "fxo_state/pstn_call.h"
#include "fxo_state/voip_call.h"

const char FXO_IDLE_STATE[] = "FXO IDLE STATE";
const char FXO_HW_FAIL_STATE[] = "FXO HW FAILE STATE";
const char PSTN_AUTH_STATE[] = "PSTN AUTH STATE";
const char FXO_DIAL_STATE[] = "FXO DIAL STATE";
const char STAR_CMD_STATE[] = "STAR CMD STATE";
const char VOIP_AUTH_STATE[] = "VOIP AUTH STATE";
const char FXO_CALLING_STATE[] = "FXO CALLING STATE";

const state_entry fxo_hw_fail_state[] = {
    {"PSTNIncoming", pstn_incoming_in_hw_fail}, {"CIDReceived", cid_received_in_hw_fail},
    {"SelfDet", self_det_in_hw_fail},           {"LineCnt", line_cnt_in_hw_fail},
    {"LineDiscnt", line_discnt_in_hw_fail},     {nullptr, nullptr},
};

const state_entry fxo_idle_state[] = {
    {"PSTNIncoming", pstn_incoming_in_idle},
    {"CIDReceived", cid_received_in_idle},
    {"IPPINFO_RG", ippinfo_rg_in_idle},
    {"BZ_TONE_DETECTED", release_to_idle},
    {nullptr, nullptr},
};

const state_entry voip_auth_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_voip_auth},
    {"StarKeyPress", dtmf_key_press_in_voip_auth},
    {"PoundKeyPress", pound_key_press_in_voip_auth},
    {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
    {"IPPINFO_IDLE", release_to_idle},
    {"VoIPAuthToneStart", voip_auth_tone_start},
    {"OnTimedOut", on_timed_out_in_voip_auth},
    {"BZ_TONE_DETECTED", release_to_idle},
    {"PDIAL", fxo_handle_protocal_dial},
    {nullptr, nullptr},
};

const state_entry fxo_calling_state[] = {
    {"DTMFKeyPress", dtmf_key_press_in_calling},
    {"StarKeyPress", dtmf_key_press_in_calling},
    {"PoundKeyPress", dtmf_key_press_in_calling},
    {"OnTimedOut", release_to_idle},
    {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
    {"IPPINFO_IDLE", release_to_idle},
    {"IPPINFO_SS", ippinfo_ss},
    {"IPPINFO_WT_TONE", ippinfo_wt_tone},
    {"BZ_TONE_DETECTED", release_to_idle},
    {"IPPINFO_CNT", ippinfo_cnt_in_calling},
    {"PSTNReleaseCall", pstn_release_call_in_fxo_calling_state},
    {"LineDiscnt", line_discnt_in_call},
    {"PSTNCallDrop", pstn_call_drop_in_calling},
    {"OnSetEC", set_ec},
    {"PDIAL", fxo_handle_protocal_dial},
    {"IPPINFO_MUSIC", ippinfo_music_in_calling},
    {"LineRvs", line_rvs_in_calling},
    {nullptr, nullptr},
};

const state_entry fxo_dial_state[] = {
    {"OnTimedOut", on_timed_out_in_dial},
    {"DTMFKeyPress", dtmf_key_press},
    {"StarKeyPress", star_key_press_in_dial},
    {"PoundKeyPress", pound_key_press_in_dial},
    {"IPPINFO_DL_TONE", ippinfo_dl_tone_in_dial},
    {"IPPINFO_WT_TONE", ippinfo_wt_tone},
    {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
    {"IPPINFO_IDLE", release_to_idle},
    {"IPPINFO_SS", ippinfo_ss},
    {"BZ_TONE_DETECTED", release_to_idle},
    {"LineDiscnt", line_discnt_in_call},
    {"LineRvs", line_rvs_in_pstn_call},
    {nullptr, nullptr},
};

const state_entry fxo_dial2_state[] = {
    {"OnTimedOut", on_timed_out_in_dial},         {"DTMFKeyPress", dtmf_key_press},
    {"StarKeyPress", star_key_press_in_dial},     {"PoundKeyPress", pound_key_press_in_dial},
    {"IPPINFO_DL_TONE", ippinfo_dl_tone_in_dial}, {"IPPINFO_WT_TONE", ippinfo_wt_tone},
    {"IPPINFO_BZ_TONE", ippinfo_bz_tone},         {"IPPINFO_SS", ippinfo_ss},
    {"BZ_TONE_DETECTED", release_to_idle},        {"LineDiscnt", line_discnt_in_call},
    {"LineRvs", line_rvs_in_pstn_call},           {nullptr, nullptr},
};

const state_entry pstn_auth_state[] = {
    {"OnTimedOut", on_timed_out_in_pstn_auth},
    {"DTMFKeyPress", dtmf_key_press_in_pstn_auth},
    {"StarKeyPress", dtmf_key_press_in_pstn_auth},
    {"PoundKeyPress", pound_key_press_in_pstn_auth},
    {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
    {"IPPINFO_IDLE", release_to_idle},
    {"IPPINFO_DL_TONE", ippinfo_dl_tone_in_pstn_auth},
    {"BZ_TONE_DETECTED", release_to_idle},
    {"LineDiscnt", line_discnt_in_call},
    {"PSTNAuth", pstn_auth_prompt},
    {"AuthFail", release_to_idle},
    {"LineRvs", line_rvs_in_pstn_call},
    {nullptr, nullptr},
};

// The last two rows are ours: a served star code leaves the line seized with the agent
// waiting for a number; the state is entered with a timeout that releases it, and the
// caller's hang-up by a polarity reversal releases it at once.
const state_entry star_cmd_state[] = {
    {"IPPINFO_BZ_TONE", ippinfo_bz_tone},
    {"IPPINFO_IDLE", release_to_idle},
    {"BZ_TONE_DETECTED", release_to_idle},
    {"LineDiscnt", line_discnt_in_call},
    {"OnTimedOut", release_to_idle},
    {"LineRvs", line_rvs_in_pstn_call},
    {nullptr, nullptr},
};

namespace {

// Every state but "FXO IDLE STATE" and "FXO HW FAILE STATE" is one of a call.
bool call_table(const state_entry *t) {
    return t == voip_auth_state || t == fxo_calling_state || t == fxo_dial_state ||
           t == fxo_dial2_state || t == pstn_auth_state || t == star_cmd_state;
}

}  // namespace

void enter_state(fxo_channel *ch, const char *name, const state_entry *table, int timeout,
                 int clear, const char *timeout_event) {
    diag_state(ch->id, ch->machine.state_name, name, ata_current_event());
    // The lines read these instead of the state: a key collected for a password is never
    // logged, caller ID is taken only at rest, and a line in a call holds off a DSP reload.
    ch->state_idle = table == fxo_idle_state;
    ch->state_in_call = call_table(table);
    ch->keys_secret = table == pstn_auth_state || table == voip_auth_state;
    _ata_load_state(&ch->machine, name, table, timeout, clear, timeout_event);
}

void enter_idle(fxo_channel *ch) {
    enter_state(ch, FXO_IDLE_STATE, fxo_idle_state, NO_TIMEOUT, 1);
}

bool in_call_state(const fxo_channel *ch) {
    return call_table(ch->machine.table);
}
