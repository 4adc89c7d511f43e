// DTMF generation on the line with the per-line digit queue.
#pragma once

#include "audio/dsp_stream.h"

int gen_dtmf(dsp_stream *s, char digit);
int dsp_play_dtmf(dsp_stream *s, char digit);
int dsp_play_digits(dsp_stream *s, const char *digits);
void clear_dtmf_buf(dsp_stream *s);
void unmute_input(void *stream);
// Advances dtmf_q on a "DTMF generation finished" record (type 0xE6).
void dtmf_queue_step(dsp_stream *s);
