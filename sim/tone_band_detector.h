// The simulated DSP's call-progress tone detector: for each 16 ms of 8 kHz line audio, whether
// a single or dual tone in the call-progress band stands out from the rest of the signal.
#pragma once

#include <cstdint>
#include <vector>

#include "wav_reader.h"

namespace sim {

inline constexpr int TONE_BLOCK_SAMPLES = LINE_RATE_HZ * 16 / 1000;  // one 16 ms sample
// The band: DFT bins 5 to 11 of a 16 ms block (312.5 to 687.5 Hz, 62.5 Hz apart), which hold
// nearly all the energy of a tone from about 330 to 670 Hz, single or dual.
inline constexpr int TONE_BAND_FIRST_BIN = 5;
inline constexpr int TONE_BAND_LAST_BIN = 11;
// A block holds tone when the band's energy is this much above the rest of the block's...
inline constexpr double TONE_RATIO_DB = 3.0;
// ...and the band is at least this loud.
inline constexpr double TONE_MIN_DBM0 = -40.0;

struct tone_measure {
    double tone_dbm0 = -99;  // the energy in the band
    double rest_dbm0 = -99;  // the rest of the block's energy
    int tone_hz = 0;         // centre of the band's strongest bin
    bool present = false;
};

// Power of a mean square in dBm0, the scale of the line's codec (full-scale sine +3.14 dBm0).
double dbm0(double mean_square);

// The decision for one block of TONE_BLOCK_SAMPLES samples, with what it was made from.
tone_measure measure_tone_block(const int16_t *samples);

// The detector's decision (1 or 0) for every whole 16 ms block of the audio, oldest first.
std::vector<uint8_t> tone_band_samples(const std::vector<int16_t> &audio);

}  // namespace sim
