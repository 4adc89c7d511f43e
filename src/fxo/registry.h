// The eight channel slots, by line index, and the operations over several lines.
#pragma once

#include <cstdint>

struct fxo_channel;

extern fxo_channel *channels[8];
// Lines served: 8 unless "TELPORT" says otherwise (at most 8); set by start-up.
extern int32_t telport;

// Empties every slot and forgets reopenings and recoveries in progress (start-up, tests).
void coordinator_init();
// Puts ch in slot index; -1 for an index out of range or a slot another channel holds.
int register_channel(int index, fxo_channel *ch);
// Empties the slot; -1 when it was empty or out of range.
int unregister_channel(int index);
// The channel in the slot, null for an empty slot or an index out of range.
fxo_channel *get_channel_by_id(int index);
// The login flag of the line's channel, 0 without one.
int get_login_state_by_line(int line);
// 1 when some line is logged in (the first one found is logged), else 0.
int has_login_line();
// The event to both LEDs of every line.
void emit_event_to_all_leds(const char *event, void *data);
// The event to every line's state machine but skip_line's (-1: to all).
void emit_event_to_all_channels(int skip_line, const char *event, void *data);
// 1 when no line is seized (every relay open), else 0.
int all_lines_idle();
// 1 when no line has a call in any state: on hook and idle, or under failure supervision with
// its relay open. The line being released (whose state is loaded after the release) counts by
// its hook alone; null when none is.
int no_line_in_call(const fxo_channel *releasing);
// The group's start notice (1: lines 0-3, 2: lines 4-7): its lines' control devices are
// opened again, the first at once and one more each loop turn, and the monitor follows.
int open_dsp_by_id(int group);
// Closes the group's lines' control devices and the monitor's descriptor for it, and stops a
// reopening of the group in progress.
int close_dsp_by_id(int group);
// 1 when a line of the group has used up its calls before the next reload, else 0.
int dsp_can_be_reloaded(int group);
