// Prompts, hold music and spoken digits, streamed to the data device by the interval timer.
#pragma once

#include <cstdint>

#include "audio/dsp_stream.h"

struct audio_dev_table {
    dsp_stream *slot[8];
    int32_t pump_running;
    int32_t audio_disabled;
};
extern audio_dev_table audio_dev;

// Empties the playback table, reads "SLIC" and registers the interval timer that streams.
void audio_dev_init();
// Gives the line's stream its slot in the table; its data device is closed until it plays.
void register_audio(dsp_stream *s, int line);
// Plays the prompt name (see load_file), once or repeated; -1 when it cannot be played.
int ivr(dsp_stream *s, const char *name, int repeat);
// Streams len bytes of data, which the stream then owns (on success only); -1 when refused.
int dsp_play_music(dsp_stream *s, uint8_t *data, int len, int repeat);
// Speaks the digits one prompt after the other; -1 when refused or the first has no prompt.
int dsp_play_digit(dsp_stream *s, const char *digits);
// Stops the stream's playing, closes its data device and frees its data; harmless when idle.
int dsp_stop_music(dsp_stream *s);
// Reads the prompt name in the language (else "LANG"), or name.au, into a new buffer for
// *out; returns its length, or -1 when no prompt could be read.
int load_file(const char *name, uint8_t **out, const char *language);
// The prompt that speaks the character, null for one without.
const char *get_file(int character);
// The interval timer's tick: the next frames of every playing stream of the table.
void dsp_play_audio(void *table);
// Playback allowed again and the interval timer registered anew, stopped.
void audio_re_register_itimer();
// Refuses every play from now on, until audio_re_register_itimer.
void disable_audio_itimer();
