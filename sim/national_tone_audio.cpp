// The table's national tones synthesised: sines on the codec's scale, gated by the cadence.
#include "national_tone_audio.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace sim {

namespace {

constexpr int RATE_HZ = 8000;
constexpr int BLOCK_MS = 16;
constexpr double MODULATION_DEPTH = 0.85;

// Even steps sound and odd steps are silent; a cadence whose steps add up to 0 ms sounds all the
// time.
bool sounding(const tone_cadence &c, int ms) {
    int period = 0;
    for (int i = 0; i < c.steps; ++i) period += c.ms[i];
    if (period == 0) return true;
    int ph = ms % period;
    // Takes each step's length off the phase until it falls inside one: with steps 400, 200, 400
    // and 2000, ms 3450 has phase 450, which is 50 into step 1, so it is silent.
    for (int k = 0; k < c.steps; ph -= c.ms[k], ++k)
        if (ph < c.ms[k]) return k % 2 == 0;
    return false;
}

}  // namespace

double sine_peak(double level_dbm0) {
    return 32767.0 * std::pow(10.0, (level_dbm0 - 3.14) / 20);
}

std::vector<int16_t> national_tone_audio(const national_tone &t, int ms, double level_dbm0) {
    std::vector<int16_t> out(std::size_t(ms) * RATE_HZ / 1000);
    double peak = sine_peak(level_dbm0);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!sounding(t.cadence, int(i * 1000 / RATE_HZ))) continue;
        double s = double(i) / RATE_HZ;
        double v = std::sin(2 * M_PI * t.f1 * s);
        if (t.f2 > 0) v += std::sin(2 * M_PI * t.f2 * s);
        // A negative f2 is the modulating frequency with its sign flipped. The swing reaches 1.85
        // times the peak, so loud levels depend on the clamp below.
        if (t.f2 < 0) v *= 1 + MODULATION_DEPTH * std::cos(2 * M_PI * -t.f2 * s);
        out[i] = int16_t(std::clamp(std::lround(peak * v), -32768L, 32767L));
    }
    return out;
}

int national_tone_loop_ms(const national_tone &t) {
    int period = 0;
    for (int i = 0; i < t.cadence.steps; ++i) period += t.cadence.ms[i];
    if (period == 0) return 10 * BLOCK_MS * 16;  // steady: any length loops
    // A period of 500 ms shares the factor 4 with 16, so four cycles, 2000 ms, fill 125 blocks.
    return period * (BLOCK_MS / std::gcd(period, BLOCK_MS));
}

}  // namespace sim
