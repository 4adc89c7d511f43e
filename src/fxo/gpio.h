// "/dev/gpio" (the LEDs), the hook relay, and the monitor that copies the DSP GPIO inputs.
#pragma once

#include <cstdint>

#include "platform/framework.h"

struct dsp_stream;

extern int32_t gpio_fd;
extern fw_timer *gpio_m;
extern uint8_t gpio_state[2];   // DSP group 1, low byte first
extern uint8_t gpio_state2[2];  // DSP group 2
extern int32_t fd;              // control descriptor of line 0 (group 1)
extern int32_t fd2;             // control descriptor of line 4 (group 2)

int gpio_init();
int read_gpio(uint32_t number);
int LIGHT(uint32_t number, uint8_t level);
int FXO_HOOK_CTL(dsp_stream *s, int selector, int level);
int gpio_monitor_create();
int get_audio_fd(int line);
