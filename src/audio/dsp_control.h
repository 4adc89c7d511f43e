// Requests on a line's DSP control device: tones, DTMF detection modes, the line input,
// the echo canceller, the DSP's general-purpose pins, and the hung-DSP signal.
#pragma once

#include <cstdint>

#include "audio/dsp_stream.h"

extern int32_t err;   // errno of the last failed DSP request that goes through recovery
extern int32_t slic;  // "SLIC", 1 until read

int gen_tone(dsp_stream *s, uint32_t code);
int gen_tone_2(dsp_stream *s, uint32_t code);
void dtmf_encode_detect(int fd, int on);
void dtmf_decode_detect(int fd, int on);
void mute_input(dsp_stream *s, int state);
int dsp_set_ec(dsp_stream *s, int value);
int vpdsp_gpio_config(int fd, int pin);
int vpdsp_gpio_ctl(int fd, int pin, int value);
// The level last written to the pin on this descriptor: 0, 1, or -1 when never written.
int vpdsp_gpio_level(int fd, int pin);
int vpdsp_gpio_get_state(int fd, int port);
int vpdsp_gpio_config2(int fd);
int get_slic_info();
// Called after a failed request with err set: an ETIMEDOUT means the DSPs hang, and the
// handler installed at start-up takes both groups down and reloads them.
void dsp_timeout();
using dsp_hang_handler = void (*)();
void dsp_set_hang_handler(dsp_hang_handler handler);
// After a failed request on a device of line (-1: unknown), err set: dsp_timeout, and for
// ENODEV (the line's DSP has gone: reset or reloaded under us) the gone handler installed at
// start-up, which closes the group and opens it again once it answers.
void dsp_request_failed(int line);
using dsp_gone_handler = void (*)(int line);
void dsp_set_gone_handler(dsp_gone_handler handler);
// What a failed request names: "line 2, /dev/vpdspctl2" for a descriptor opened on a DSP
// device, "descriptor 9" for any other. The text lasts until the next call.
const char *dsp_device_name(int fd);
// "line 2, /dev/vpdsp2": the data device of a line, by name (for an opening that failed).
const char *dsp_data_device_name(int line);
// The line whose DSP device fd is open on, or -1.
int dsp_line_of(int fd);
