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

void audio_dev_init();
void register_audio(dsp_stream *s, int line);
int ivr(dsp_stream *s, const char *name, int repeat);
int dsp_play_music(dsp_stream *s, uint8_t *data, int len, int repeat);
int dsp_play_digit(dsp_stream *s, const char *digits);
int dsp_stop_music(dsp_stream *s);
int load_file(const char *name, uint8_t **out, const char *language);
const char *get_file(int character);
int load_digit(dsp_stream *s);
void dsp_play_audio(void *table);
void audio_re_register_itimer();
void disable_audio_itimer();
