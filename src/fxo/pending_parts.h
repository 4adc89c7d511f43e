// Not built yet: the ring and loop detectors, busy-tone detection, caller-ID records and the
// dial plans come from their own pieces; these declarations stand in until they land.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/framework.h"

struct fxo_channel;

struct pstn_ring {
    fw_timer *release_timer;
    fw_timer *sample_timer;
    fw_timer *answer_timer;
    fxo_channel *channel;
    uint32_t ring_input;
    int32_t ring_count;
    int32_t answer_pending;
};
void pstn_ring_clear(pstn_ring *ring, int restart);

struct loop_detect {
    fw_timer *poll_timer;
    fxo_channel *channel;
    uint16_t n_bit;
    uint16_t p_bit;
    int32_t last_n;
    int32_t last_p;
    int32_t open_count;
    int32_t reversals;
};

struct cid_info {
    char date_time[32];
    char name[64];
    char number[64];
};

int enable_tone_detection(fxo_channel *ch, int a, int b);
int disable_tone_detection(fxo_channel *ch);

int use_load_digit_map();
void get_digit_map(char *out, const char *plan);
void get_voip_dial_plan(int line, char *out);
void get_pstn_dial_plan(int line, char *out);
int dial_plan_matching(char *number, char *plan, char *chosen_rule);
int match_dial_rule(fxo_channel *ch, char *digits);
int handle_star_cmd(fxo_channel *ch, char *digits);
int dial_key_step(fxo_channel *ch, char *digits, std::size_t cap, char key);
