// The eight channel slots, by line index, and the operations over several lines.
#pragma once

#include <cstdint>

struct fxo_channel;

extern fxo_channel *channels[8];
// Lines served: 8 unless "TELPORT" says otherwise (at most 8); set by start-up.
extern int32_t telport;

void coordinator_init();
int register_channel(int index, fxo_channel *ch);
int unregister_channel(int index);
fxo_channel *get_channel_by_id(int index);
int get_login_state_by_line(int line);
int has_login_line();
void emit_event_to_all_leds(const char *event, void *data);
void emit_event_to_all_channels(int skip_line, const char *event, void *data);
int all_lines_idle();
// 1 when no line has a call in any state: on hook and idle, or under failure supervision with
// its relay open. The line being released (whose state is loaded after the release) counts by
// its hook alone; null when none is.
int no_line_in_call(const fxo_channel *releasing);
int open_dsp_by_id(int group);
int close_dsp_by_id(int group);
int dsp_can_be_reloaded(int group);
