// DTMF generation on the line with the per-line digit queue.
#pragma once

#include "audio/dsp_stream.h"

int gen_dtmf(dsp_stream *s, char digit);
int dsp_play_dtmf(dsp_stream *s, char digit);
int dsp_play_digits(dsp_stream *s, const char *digits);
// Drops the digits waiting to be sent. A digit the DSP is generating stays at the head until
// its completion: the next digit waits for it instead of going to the generator at once.
void clear_dtmf_buf(dsp_stream *s);
// Forgets the queue and the digit in flight: the control device was closed, its completion
// will never come.
void dtmf_queue_reset(dsp_stream *s);
// The un-mute timer, 1 s after the last digit started: the input comes back; a digit whose
// completion has not come by then is taken as finished, so a lost event blocks nothing.
void unmute_input(void *stream);
// Advances dtmf_q on a "DTMF generation finished" record (type 0xE6).
void dtmf_queue_step(dsp_stream *s);
