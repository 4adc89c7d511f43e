// The handlers that several line states share: release, the agent's busy, stop and waiting
// signals, and the loss of the line during a call.
#pragma once

#include "core/state_machine.h"

struct fxo_channel;

// Silence, no dialling, and the line on hook ("hu"). A VoIP caller's password dialogue ends
// with the call: its flags would otherwise turn the next call's agent DTMF into key events.
void release_line(fxo_channel *ch);
// The line's DSP was opened again (after a hung DSP or a reload): the new DSP knows nothing of
// a call, so the line is released ("hu") and put back at rest as it was made, the call's
// timers stopped and its dialling job ended; a line under failure supervision stays there and
// is tested again later.
void line_dsp_reopened(fxo_channel *ch);

int release_to_idle(state_machine *m, const char *event, void *data);
int ippinfo_bz_tone(state_machine *m, const char *event, void *data);
int ippinfo_ss(state_machine *m, const char *event, void *data);
int ippinfo_wt_tone(state_machine *m, const char *event, void *data);
int line_discnt_in_call(state_machine *m, const char *event, void *data);
