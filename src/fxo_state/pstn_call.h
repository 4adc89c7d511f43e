// Calls from the PSTN line to VoIP: the ring and caller-ID handlers of the idle line, the PSTN
// caller's password dialogue, and the keying of the VoIP destination.
#pragma once

#include "core/state_machine.h"

struct fxo_channel;

int pstn_incoming_in_idle(state_machine *m, const char *event, void *data);
int cid_received_in_idle(state_machine *m, const char *event, void *data);

int ippinfo_dl_tone_in_pstn_auth(state_machine *m, const char *event, void *data);
int pstn_auth_prompt(state_machine *m, const char *event, void *data);
int dtmf_key_press_in_pstn_auth(state_machine *m, const char *event, void *data);
int pound_key_press_in_pstn_auth(state_machine *m, const char *event, void *data);
int on_timed_out_in_pstn_auth(state_machine *m, const char *event, void *data);

int dtmf_key_press(state_machine *m, const char *event, void *data);
int star_key_press_in_dial(state_machine *m, const char *event, void *data);
int pound_key_press_in_dial(state_machine *m, const char *event, void *data);
int on_timed_out_in_dial(state_machine *m, const char *event, void *data);
int ippinfo_dl_tone_in_dial(state_machine *m, const char *event, void *data);
