// What a connected call may carry, synthesised: the national tones of the table (clean or in
// white noise), music (plucked melody, drum beats, a staccato beat) and speech from a formant
// model. All at 8 kHz, deterministic.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "national_tone_audio.h"
#include "utils/national_tones.h"

namespace simtest {

constexpr int AUDIO_RATE = 8000;

using sim::national_tone_audio;
using sim::sine_peak;

inline std::vector<int16_t> to_pcm(const std::vector<double> &a) {
    std::vector<int16_t> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        out[i] = int16_t(std::clamp(std::lround(a[i]), -32768L, 32767L));
    return out;
}

// White noise snr_db below the power of what sounds (the samples that are not 0), seeded.
inline void add_noise_at_snr(std::vector<int16_t> *a, double snr_db, unsigned seed = 4711) {
    double power = 0;
    std::size_t on = 0;
    for (int16_t v : *a)
        if (v) power += double(v) * v, ++on;
    if (!on) return;
    power /= double(on);
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0, std::sqrt(power / std::pow(10.0, snr_db / 10)));
    for (auto &v : *a) v = int16_t(std::clamp(std::lround(v + n(rng)), -32768L, 32767L));
}

// A plucked string: harmonics falling 1/h, the higher ones dying faster.
inline void pluck(std::vector<double> *a, double at_s, double hz, double length_s,
                  double level_dbm0, double decay_s) {
    double peak = sine_peak(level_dbm0);
    std::size_t start = std::size_t(at_s * AUDIO_RATE);
    std::size_t n = std::size_t(length_s * AUDIO_RATE);
    for (std::size_t i = 0; i < n && start + i < a->size(); ++i) {
        double s = double(i) / AUDIO_RATE, v = 0;
        for (int h = 1; h <= 8 && h * hz < 3800; ++h)
            v += std::sin(2 * M_PI * h * hz * s) / h * std::exp(-s * h / decay_s);
        double attack = std::min(1.0, s / 0.004), release = std::min(1.0, (length_s - s) / 0.01);
        (*a)[start + i] += peak * v * attack * release;
    }
}

// A melody of plucked notes (a folk tune at 100 bpm, some notes held, some short).
inline std::vector<int16_t> melody_audio(int ms) {
    std::vector<double> a(std::size_t(ms) * AUDIO_RATE / 1000);
    const double tune[][2] = {{392, 1},   {440, 1},   {494, 2},   {392, 1}, {587, 1},
                              {523, 2},   {494, 1},   {440, 1},   {392, 2}, {330, 1},
                              {349.2, 1}, {392, 1},   {440, 3},   {0, 1},   {659, 1},
                              {587, 1},   {523, 0.5}, {494, 0.5}, {440, 1}, {392, 2}};
    const double beat = 60.0 / 100;
    double t = 0;
    while (t < ms / 1000.0)
        for (const auto &n : tune) {
            if (n[0] > 0) pluck(&a, t, n[0], n[1] * beat, -14, 0.35);
            t += n[1] * beat;
        }
    return to_pcm(a);
}

// The staccato beat: a note every beat at 120 bpm, each sounding 300 ms, rising through
// 392-659 Hz and back.
inline std::vector<int16_t> staccato_audio(int ms, int bpm = 120) {
    std::vector<double> a(std::size_t(ms) * AUDIO_RATE / 1000);
    const double notes[] = {392, 440, 494, 523, 587, 659, 587, 523, 494, 440};
    double beat = 60.0 / bpm;
    int k = 0;
    for (double t = 0; t < ms / 1000.0; t += beat, ++k) pluck(&a, t, notes[k % 10], 0.3, -12, 0.6);
    return to_pcm(a);
}

// A drum kit: kick on beats 1 and 3 (a falling low tone), snare on 2 and 4 (noise and a body
// tone), hi-hat on every half beat.
inline std::vector<int16_t> drums_audio(int ms, int bpm) {
    std::vector<double> a(std::size_t(ms) * AUDIO_RATE / 1000);
    std::mt19937 rng(99);
    std::normal_distribution<double> noise(0, 1);
    double beat = 60.0 / bpm, peak = sine_peak(-10);
    int k = 0;
    for (double t = 0; t < ms / 1000.0; t += beat / 2, ++k) {
        std::size_t start = std::size_t(t * AUDIO_RATE);
        double phase = 0, prev = 0;
        for (std::size_t i = 0; i < AUDIO_RATE / 4 && start + i < a.size(); ++i) {
            double s = double(i) / AUDIO_RATE, v = 0;
            if (k % 4 == 0) {  // kick: 150 Hz falling to 50 Hz
                phase += 2 * M_PI * (50 + 100 * std::exp(-s / 0.03)) / AUDIO_RATE;
                v += std::sin(phase) * std::exp(-s / 0.12);
            }
            if (k % 4 == 2)  // snare
                v += (0.6 * noise(rng) + 0.5 * std::sin(2 * M_PI * 190 * s)) * std::exp(-s / 0.07);
            double hat = noise(rng);
            v += 0.3 * (hat - prev) * std::exp(-s / 0.02);  // hi-hat: differenced noise is bright
            prev = hat;
            a[start + i] += peak * v;
        }
    }
    return to_pcm(a);
}

// Speech from a source-filter model: a glottal pulse train with intonation through three
// formant resonators moving from vowel to vowel, syllables of 120-300 ms, fricatives as noise,
// pauses between phrases. f0 about 120 Hz (a man) or 210 Hz (a woman).
inline std::vector<int16_t> speech_audio(int ms, double f0) {
    std::vector<double> a(std::size_t(ms) * AUDIO_RATE / 1000);
    const double vowels[][3] = {{730, 1090, 2440}, {530, 1840, 2480}, {270, 2290, 3010},
                                {570, 840, 2410},  {300, 870, 2240},  {660, 1720, 2410},
                                {490, 1350, 1690}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> noise(0, 1);
    double y[3][2] = {}, glottal = 0, pitch_phase = 0;
    std::size_t i = 0;
    int syllable = 0;
    while (i < a.size()) {
        // A phrase of 3-8 syllables, then a pause.
        bool pause = syllable > 0 && u(rng) < 0.18;
        std::size_t len =
            std::size_t((pause ? 0.2 + 0.4 * u(rng) : 0.12 + 0.18 * u(rng)) * AUDIO_RATE);
        const double *from = vowels[std::size_t(u(rng) * 7) % 7];
        const double *to = vowels[std::size_t(u(rng) * 7) % 7];
        bool fricative = u(rng) < 0.35;
        double rise = (u(rng) - 0.5) * 0.3;
        for (std::size_t j = 0; j < len && i < a.size(); ++j, ++i) {
            double x = double(j) / double(len);
            if (pause) {
                a[i] = 30 * noise(rng);
                continue;
            }
            double f = f0 * (1 + rise * x + 0.02 * std::sin(2 * M_PI * 5 * i / AUDIO_RATE));
            pitch_phase += f / AUDIO_RATE;
            double src = 0;
            if (pitch_phase >= 1) pitch_phase -= 1, src = 1;  // one pulse per period
            glottal = 0.9 * glottal + src;                    // the pulse's spectral tilt
            double env = std::sin(M_PI * std::min(1.0, x * 1.2));
            double in = glottal * env;
            if (fricative && x < 0.3) in = 0.2 * noise(rng) * (1 - x / 0.3);
            double out = 0;
            for (int k = 0; k < 3; ++k) {
                double fk = from[k] + (to[k] - from[k]) * x, bw = 60 + 40 * k;
                double r = std::exp(-M_PI * bw / AUDIO_RATE);
                double v =
                    in + 2 * r * std::cos(2 * M_PI * fk / AUDIO_RATE) * y[k][0] - r * r * y[k][1];
                y[k][1] = y[k][0];
                y[k][0] = v;
                out += v * (k == 0 ? 1.0 : 0.5);
            }
            a[i] = out;
        }
        ++syllable;
    }
    // Speech at about -18 dBm0 while it sounds.
    double power = 0;
    for (double v : a) power += v * v;
    power /= double(a.size());
    double scale = sine_peak(-18) / std::sqrt(2 * power);
    for (double &v : a) v *= scale;
    return to_pcm(a);
}

}  // namespace simtest
