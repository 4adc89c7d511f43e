// Calls from VoIP to the PSTN line: the agent's "rg", the VoIP caller's password dialogue,
// and the number to dial, configured or sent with "PDIAL".
#pragma once

#include "core/state_machine.h"

struct fxo_channel;

int ippinfo_rg_in_idle(state_machine *m, const char *event, void *data);
int voip_auth_tone_start(state_machine *m, const char *event, void *data);
int dtmf_key_press_in_voip_auth(state_machine *m, const char *event, void *data);
int pound_key_press_in_voip_auth(state_machine *m, const char *event, void *data);
int on_timed_out_in_voip_auth(state_machine *m, const char *event, void *data);
int fxo_handle_protocal_dial(state_machine *m, const char *event, void *data);
