// The two indicator LEDs of a line.
#pragma once

#include <cstdint>

#include "core/state_machine.h"

struct led {
    state_machine machine;  // first
    int32_t gpio;
    int32_t phase;
    int32_t interval;
    int32_t mode;
    int32_t level;    // the level the board has from our last write; -1 not known (none, failed)
    int32_t pending;  // the level to write at the end of the loop turn, -1 none
    bool pending_forced;  // written even if the board has it (a blink tick)
};

extern const state_entry led_blinking_state[];
extern const state_entry led_on_state[];
extern const state_entry led_no_blinking_state[];

led *create_led(int gpio);
// The registration shown on the line's LED (null: nothing): a slow blink, or steady in mode 2.
void led_show_registered(led *l);
// Fast blink: the line is not registered.
void led_show_unregistered(led *l);
void make_led_blinking(led *l, int interval);
void stop_led_blinking(led *l);
