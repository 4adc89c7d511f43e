// Taking DSP groups down and bringing their lines back: after a hung DSP, after enough calls,
// after a group that went away under us, and for a line whose control device is away.
#pragma once

#include <cstdint>

struct fxo_channel;

// Bumped each time a recovery takes DSP devices down, so that a set-up in progress can tell
// that its descriptor was written off even when its line is not registered yet.
extern uint32_t dsp_takedowns;

// Forgets which groups wait for their start notices (start-up, with the registry).
void dsp_recovery_init();
// The handler of a hung DSP: both groups are closed and reloaded; the lines come back
// with the start notices. Start-up installs it with dsp_set_hang_handler.
void recover_hung_dsp();
// The handler of a group gone under us (a request of line failed with ENODEV): its lines are
// closed and tried again until they answer. Start-up installs it with dsp_set_gone_handler.
void dsp_group_gone(int line);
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
