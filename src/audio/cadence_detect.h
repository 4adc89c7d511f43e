// Recognition of configured disconnect-tone cadences (the line's "O_L%d_DISCONNECT_TONE") in
// the DSP's tone reports: the presence samples are run-length coded as they come, and each
// cadence follows how many of the latest runs match its steps, in every alignment.
#pragma once

#include <cstdint>

#include "utils/national_tones.h"

constexpr int CADENCE_SAMPLE_MS = 16;  // one presence sample of a tone report
// A run counts for a step when its length is within this much of the step: 15 % of the step
// or 2 samples, whichever is more.
constexpr int CADENCE_TOLERANCE_PERCENT = 15;
constexpr int CADENCE_TOLERANCE_SAMPLES = 2;
// Flickers of up to this many samples inside a run belong to the run.
constexpr int CADENCE_GLITCH_SAMPLES = 2;
// A cadence is recognised after this many whole cycles, and no less than this much pattern.
constexpr int CADENCE_MIN_CYCLES = 3;
constexpr int CADENCE_MIN_PATTERN_MS = 3000;

struct cadence_track {
    tone_cadence cadence;  // as configured, in ms
    uint8_t steps;
    uint8_t need;                      // matching runs in a row that recognise the cadence
    uint16_t lo[MAX_CADENCE_STEPS];    // shortest run, in samples, that counts for each step
    uint16_t hi[MAX_CADENCE_STEPS];    // longest
    uint8_t chain[MAX_CADENCE_STEPS];  // matching runs in a row, the latest taken as step p
};

// Fixed storage per line, beside the 400-sample tone_history; zero-filled it is off.
struct cadence_detector {
    int32_t count;  // cadences in use; 0: today's analyser decides
    uint8_t run_value;
    uint8_t flicker;   // samples of the other value at the end, not yet a run of their own
    uint16_t run_len;  // samples of the run being measured (saturates)
    cadence_track tracks[MAX_DISCONNECT_CADENCES];
};

// Takes the setting's cadences (none: off) and forgets the history.
void cadence_detect_setup(cadence_detector *d, const disconnect_setting *s);
// Forgets the history, keeps the cadences.
void cadence_detect_clear(cadence_detector *d);
// One tone report, bit i being sample i, bit 0 the newest. The number (from 1) of the cadence
// recognised, or 0.
int cadence_detect_feed(cadence_detector *d, uint16_t word);
