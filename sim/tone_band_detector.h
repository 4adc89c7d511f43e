// The simulated DSP's call-progress tone detector: for each 16 ms of 8 kHz line audio, whether
// it holds a call-progress tone: most of the block's energy in a single tone of 340-490 Hz, a
// dual tone of the national tone table (480 + 620, 350 + 440, ...) or a 400 or 425 Hz tone
// modulated at 16-25 Hz, steady across the block and from block to block.
#pragma once

#include <cstdint>
#include <vector>

#include "wav_reader.h"

namespace sim {

inline constexpr int TONE_BLOCK_SAMPLES = LINE_RATE_HZ * 16 / 1000;  // one 16 ms sample
// Single tones are looked for from here to there, every TONE_STEP_HZ.
inline constexpr int TONE_LOW_HZ = 340;
inline constexpr int TONE_HIGH_HZ = 490;
inline constexpr int TONE_STEP_HZ = 2;
// The best-fitting tone must hold this share of the energy of the part of the block that
// sounds (at least half of it, in quarters)...
inline constexpr double TONE_PURITY = 0.8;
// ...be at least this loud...
inline constexpr double TONE_MIN_DBM0 = -40.0;
// ...its quarters may differ in energy by this factor at most (a modulated tone excepted)...
inline constexpr double TONE_QUARTER_RATIO = 2.5;
// ...and from block to block it keeps its frequency (within TONE_DRIFT_HZ of the centre) and
// its tones' amplitudes stay within this many dB of where they started: a decaying note is not
// a tone.
inline constexpr double TONE_DRIFT_DB = 1.0;
inline constexpr int TONE_DRIFT_HZ = 12;

struct tone_measure {
    double tone_dbm0 = -99;  // the fitted tone, per sample of the part that sounds
    double rest_dbm0 = -99;  // what the tone leaves of the whole block
    int tone_hz = 0;         // the (first) frequency of the best fit
    int model = -1;          // which of the detector's tones fitted best
    double purity = 0;       // share of the sounding part's energy the tone holds
    bool present = false;    // the decision on this block alone
};

// Power of a mean square in dBm0, the scale of the line's codec (full-scale sine +3.14 dBm0).
double dbm0(double mean_square);

// The decision for one block of TONE_BLOCK_SAMPLES samples, with what it was made from.
tone_measure measure_tone_block(const int16_t *samples);

// The detector's decision (1 or 0) for every whole 16 ms block of the audio, oldest first,
// with the block-to-block steadiness the single-block measure cannot see.
std::vector<uint8_t> tone_band_samples(const std::vector<int16_t> &audio);

}  // namespace sim
