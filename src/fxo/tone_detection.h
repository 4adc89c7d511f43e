// Busy-tone detection switched for a line: the channel's side of the DSP's detector requests.
#pragma once

#include <cstdint>

struct fxo_channel;

int disable_tone_detection(fxo_channel *ch);
// b is cut to a signed 16-bit value; the hook actions pass a = 0 and b = 18.
int enable_tone_detection(fxo_channel *ch, int a, int b);
// One tone report of the line: 1 when it ends the call. Without a disconnect-tone setting
// the common analyser decides; with one, the setting's cadences do.
int line_busy_tone(fxo_channel *ch, uint16_t word);
