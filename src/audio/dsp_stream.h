// The line's DSP record: tones, DTMF generation and its queue, line input, echo canceller,
// DSP GPIO pins, and prompt playback state.
#pragma once

#include <cstdint>

#include "platform/framework.h"

struct dsp_stream {
    uint8_t *audio_data;  // owned prompt or music bytes; null when none
    int32_t audio_len;
    int32_t audio_pos;
    char digit_string[128];
    int32_t digit_mode;
    int32_t digit_index;
    fw_timer *unmute_timer;
    int32_t playing;
    int32_t data_fd;
    int32_t ctl_fd;
    int32_t line;
    int32_t repeat;
    int32_t muted;
    uint16_t frame_ts;
    uint8_t frame_seq;
    char language[64];
    char dtmf_q[128];
    int32_t dtmf_pending;
};

// ---- tones, DTMF, line input, echo canceller, DSP pins (dsp_control) ----
extern int32_t err;   // errno of the last failed DSP request that goes through recovery
extern int32_t slic;  // "SLIC", 1 until read

int gen_tone(dsp_stream *s, uint32_t code);
int gen_tone_2(dsp_stream *s, uint32_t code);
int gen_dtmf(dsp_stream *s, char digit);
int dsp_play_dtmf(dsp_stream *s, char digit);
int dsp_play_digits(dsp_stream *s, const char *digits);
void clear_dtmf_buf(dsp_stream *s);
void unmute_input(void *stream);
void dtmf_encode_detect(int fd, int on);
void dtmf_decode_detect(int fd, int on);
void mute_input(dsp_stream *s, int state);
int dsp_mute(dsp_stream *s, int value);
int dsp_set_ec(dsp_stream *s, int value);
int vpdsp_gpio_config(int fd, int pin);
int vpdsp_gpio_ctl(int fd, int pin, int value);
int vpdsp_gpio_get_state(int fd, int port);
int vpdsp_gpio_config2(int fd);
int get_slic_info();
void dsp_timeout();
// Advances dtmf_q on a "DTMF generation finished" record (type 0xE6).
void dtmf_queue_step(dsp_stream *s);

// ---- prompts, music and spoken digits (audio_play) ----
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
