// Taking DSP groups down and bringing their lines back: after a hung DSP, after enough calls,
// after a group that went away under us, and for a line whose control device is away.
#pragma once

#include <cstdint>

struct fxo_channel;

// Forgets which groups wait for their start notices (start-up, with the registry).
void dsp_recovery_init();
// The handler of a hung DSP: both groups are marked hung and their control descriptors
// written off at once; they are closed and reloaded at the end of the loop turn, and the lines
// come back with the start notices. Start-up installs it with dsp_set_hang_handler.
void recover_hung_dsp();
// The handler of a group gone under us (a request of line failed with ENODEV): the group is
// marked gone and written off at once; at the end of the turn its lines are closed and tried
// again until they answer. Start-up installs it with dsp_set_gone_handler.
void dsp_group_gone(int line);
// The line's DSP group is marked hung or gone and waits for the end of the turn to be taken
// down: nothing more is set up on it.
bool dsp_group_down(int line);
// Brackets a line's set-up (open_dsp): a take-down asked for meanwhile waits for its end, then
// for the end of the turn, and also closes the line when it is not registered yet.
void dsp_set_up_begin(fxo_channel *ch);
void dsp_set_up_end();
// Reloads every group whose lines have used up their call count, once no line has a call in
// any state; releasing is the line being released now (null when none).
void dsp_reload(const fxo_channel *releasing = nullptr);
// The line's control device is closed and not coming back by itself: while its group waits
// for a start notice the line waits with it (tried anyway when a started reload never
// announces itself); otherwise it is away and tried again with a growing delay.
void dsp_line_down(fxo_channel *ch);
// The line's control device opened: no more tries; the group's start notice has come.
void dsp_line_up(fxo_channel *ch);
// A start notice for the group: its lines are opened again by the registry.
void dsp_group_started(int group);
