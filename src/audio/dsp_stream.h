// The line's DSP record: its descriptors, the DTMF queue and the prompt playback state.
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
