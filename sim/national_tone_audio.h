// The national tones of the table (src/utils/national_tones.h) as line audio, for the
// simulated exchange and the tests.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/national_tones.h"

namespace sim {

// Peak amplitude of a sine at level_dbm0 on the codec's scale (full-scale sine +3.14 dBm0).
double sine_peak(double level_dbm0);

// The tone at level_dbm0 per frequency, gated by its cadence (85 % modulation for a modulated
// one), 8 kHz, for ms.
std::vector<int16_t> national_tone_audio(const national_tone &t, int ms, double level_dbm0 = -20);

// Whole cycles of the tone's cadence that last a whole number of 16 ms detector blocks, so
// that looping them keeps the cadence exact.
int national_tone_loop_ms(const national_tone &t);

}  // namespace sim
