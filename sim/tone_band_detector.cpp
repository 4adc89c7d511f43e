// The call-progress tone detector of the simulated DSP: the energy of the band's DFT bins,
// taken with spandsp's Goertzel filters, against the rest of the block's energy.
#include "tone_band_detector.h"

#include <spandsp.h>

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

// Goertzel filters on the DFT bins of a block, 8000 / 128 = 62.5 Hz apart: on exact bins they
// share out the block's energy among them (Parseval), so the band's part and the rest add up.
constexpr double BIN_HZ = double(LINE_RATE_HZ) / TONE_BLOCK_SAMPLES;
constexpr int FIRST_BIN = TONE_BAND_FIRST_BIN, LAST_BIN = TONE_BAND_LAST_BIN;
constexpr int BINS = LAST_BIN - FIRST_BIN + 1;
constexpr double FULL_SCALE_SINE_MS = 32767.0 * 32767.0 / 2;
constexpr double DBM0_OF_FULL_SCALE = 3.14;

struct bank {
    goertzel_descriptor_t d[BINS];
    bank() {
        for (int i = 0; i < BINS; ++i)
            make_goertzel_descriptor(&d[i], float((FIRST_BIN + i) * BIN_HZ), TONE_BLOCK_SAMPLES);
    }
};

// Made once, on first use, whichever thread comes first.
goertzel_descriptor_t *descriptors() {
    static bank b;
    return b.d;
}

}  // namespace

double dbm0(double mean_square) {
    if (mean_square <= 0) return -99;
    return std::max(-99.0, 10 * std::log10(mean_square / FULL_SCALE_SINE_MS) + DBM0_OF_FULL_SCALE);
}

tone_measure measure_tone_block(const int16_t *samples) {
    double total = 0;
    for (int i = 0; i < TONE_BLOCK_SAMPLES; ++i) total += double(samples[i]) * samples[i];
    // A Goertzel result over N samples is 2|X|^2, and a bin's share of the block's energy
    // (its positive and negative frequency together) is 2|X|^2 / N.
    double band = 0, strongest = -1;
    int strongest_bin = FIRST_BIN;
    for (int i = 0; i < BINS; ++i) {
        goertzel_state_t g;
        goertzel_init(&g, &descriptors()[i]);
        goertzel_update(&g, samples, TONE_BLOCK_SAMPLES);
        double e = double(goertzel_result(&g)) / TONE_BLOCK_SAMPLES;
        band += e;
        if (e > strongest) strongest = e, strongest_bin = FIRST_BIN + i;
    }
    band = std::min(band, total);

    tone_measure m;
    m.tone_dbm0 = dbm0(band / TONE_BLOCK_SAMPLES);
    m.rest_dbm0 = dbm0((total - band) / TONE_BLOCK_SAMPLES);
    m.tone_hz = int(std::lround(strongest_bin * BIN_HZ));
    m.present = m.tone_dbm0 >= TONE_MIN_DBM0 && m.tone_dbm0 - m.rest_dbm0 >= TONE_RATIO_DB;
    return m;
}

std::vector<uint8_t> tone_band_samples(const std::vector<int16_t> &audio) {
    std::vector<uint8_t> out(audio.size() / TONE_BLOCK_SAMPLES);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = measure_tone_block(audio.data() + i * TONE_BLOCK_SAMPLES).present;
    return out;
}

}  // namespace sim
