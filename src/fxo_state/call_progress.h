// The call in "FXO CALLING STATE": connection, echo canceller, keys relayed to the agent, hold
// music, the far end's answer and hang-up on the PSTN side.
#pragma once

#include "core/state_machine.h"

int dtmf_key_press_in_calling(state_machine *m, const char *event, void *data);
int ippinfo_cnt_in_calling(state_machine *m, const char *event, void *data);
// "OnSetEC", 2 s after the connection: the echo canceller with a tail of 32.
int set_ec(state_machine *m, const char *event, void *data);
int pstn_release_call_in_fxo_calling_state(state_machine *m, const char *event, void *data);
int pstn_call_drop_in_calling(state_machine *m, const char *event, void *data);
int ippinfo_music_in_calling(state_machine *m, const char *event, void *data);
// "LineRvs" in the states of a call from the PSTN before it is placed (dialling, password,
// star code): the caller's hang-up when the line answered the call, else nothing.
int line_rvs_in_pstn_call(state_machine *m, const char *event, void *data);
int line_rvs_in_calling(state_machine *m, const char *event, void *data);
