// Line-failure supervision in "FXO HW FAILE STATE": the line is tested by seizing it for
// 3 seconds, 60 s after the failure and every 300 s while it stays failed; a ring or a test
// without loss of the line current brings it back ("HWS").
#pragma once

#include "core/state_machine.h"

struct fxo_channel;

int pstn_incoming_in_hw_fail(state_machine *m, const char *event, void *data);
int cid_received_in_hw_fail(state_machine *m, const char *event, void *data);
int self_det_in_hw_fail(state_machine *m, const char *event, void *data);
int line_cnt_in_hw_fail(state_machine *m, const char *event, void *data);
int line_discnt_in_hw_fail(state_machine *m, const char *event, void *data);

// The line was lost in a call: first test 60 s from now.
void enter_hw_fail_supervision(fxo_channel *ch);
// At the agent's login: with failures reported, a line without a call is tested 1 s later,
// once per login (hw_test_done).
void check_line_at_login(fxo_channel *ch);
