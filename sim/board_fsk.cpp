// Bell 202 FSK and descriptor tones for the simulated DSP's line audio.
#include "board_fsk.h"

#include <algorithm>
#include <cmath>

#include "platform/vpdsp.h"

namespace sim {

namespace {

// Turns caller-ID bit frames and tone descriptors into 8 kHz mu-law bytes. The parsers check and
// unpack raw bytes; the append functions synthesise sines that share one clip, encode and limit
// step. FSK state belongs to the caller and carries over between calls, while descriptor tones
// start at phase zero on each call.
constexpr double TWO_PI = 6.283185307179586;
// A sine at 0 dBm0 peaks at 3.17 dB below the full scale of 16-bit linear G.711.
constexpr double DBM0_PEAK = 32124.0 / 1.4401;

double peak_at(double dbm0) {
    return DBM0_PEAK * std::pow(10.0, dbm0 / 20.0);
}

int16_t clip(double v) {
    return int16_t(std::lround(std::clamp(v, -32767.0, 32767.0)));
}

// Samples past the limit are dropped silently, but callers still advance their phase and bit
// clock.
void push(std::vector<uint8_t> &audio, std::size_t limit, double v) {
    if (audio.size() < limit) audio.push_back(mulaw_encode(clip(v)));
}

}  // namespace

// The bias puts the top set bit between bit 7 and bit 14, and its position gives the exponent. For
// 1000, s is 1132, the exponent 3 and the mantissa 1, so the inverted byte is 0xCE. Working in int
// lets -32768 be negated.
uint8_t mulaw_encode(int16_t sample) {
    constexpr int BIAS = 0x84, CLIP = 32635;
    int s = sample;
    int sign = s < 0 ? 0x80 : 0;
    if (s < 0) s = -s;
    s = std::min(s, CLIP) + BIAS;
    int exponent = 7;
    for (int mask = 0x4000; exponent > 0 && !(s & mask); mask >>= 1) --exponent;
    int mantissa = (s >> (exponent + 3)) & 0x0f;
    return uint8_t(~(sign | exponent << 4 | mantissa));
}

std::optional<std::vector<bool>> cid_frame_bits(const uint8_t *frame, std::size_t n) {
    if (!frame || n < 8) return std::nullopt;
    int count = frame[6] | frame[7] << 8;
    int words = (count + 15) / 16;
    // A count of 20 needs two words, so the payload length must be at least 3 and the buffer at
    // least 12 bytes.
    if (count < 1 || count > CID_FRAME_MAX_BITS || frame[2] < 1 + words ||
        n < std::size_t(8 + 2 * words))
        return std::nullopt;
    std::vector<bool> bits(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) bits[std::size_t(i)] = (frame[8 + i / 8] >> (i % 8)) & 1;
    return bits;
}

void fsk_append(fsk_modulator &m, const std::vector<bool> &bits, std::vector<uint8_t> &audio,
                std::size_t limit) {
    const double amp = peak_at(FSK_LEVEL_DBM0);
    for (bool bit : bits) {
        // Only the step changes between bits, so the phase never jumps. From bit_time 0, three
        // bits take 7, 7 and 6 samples, carrying 400, 800 and then 0 units over: exactly 20
        // samples.
        double step = TWO_PI * (bit ? FSK_MARK_HZ : FSK_SPACE_HZ) / SAMPLE_RATE;
        // Samples fall on the 8 kHz grid; a bit owns those whose time lies inside it.
        for (; m.bit_time < SAMPLE_RATE; m.bit_time += FSK_BAUD) {
            push(audio, limit, amp * std::sin(m.phase));
            m.phase = std::fmod(m.phase + step, TWO_PI);
        }
        m.bit_time -= SAMPLE_RATE;
    }
}

std::optional<tone_descriptor> parse_tone_descriptor(const uint8_t *a, std::size_t len) {
    if (!a || len < std::size_t(TONE_DESC_SIZE)) return std::nullopt;
    auto half = [&](int off) { return int(a[off] | a[off + 1] << 8); };
    tone_descriptor d;
    d.number = half(0);
    d.pairs = a[2];
    d.repeat = a[3];
    if (d.pairs > 2) return std::nullopt;  // four times hold two pairs
    for (int i = 0; i < 4; ++i) {
        d.times[i] = half(4 + 2 * i);
        d.freqs[i] = half(16 + 2 * i);
        d.levels[i] = a[24 + i];
    }
    return d;
}

// Includes the off time after the last tone; no pairs or no repeats gives 0.
int tone_duration_ms(const tone_descriptor &d) {
    int period = 0;
    for (int i = 0; i < 2 * d.pairs; ++i) period += d.times[i];
    return period * d.repeat;
}

// The two frequencies may sit in any slots, and others may be present.
bool is_terminal_alert(const tone_descriptor &d) {
    auto has = [&](int hz) { return std::find(d.freqs, d.freqs + 4, hz) != d.freqs + 4; };
    return has(2130) && has(2750);
}

// Even entries of times sound and odd ones append zero samples, 8 per millisecond. Each frequency
// keeps its own phase, which stands still during silence and resumes at the next on time. Levels
// are attenuations, hence the negation.
void tone_append(const tone_descriptor &d, std::vector<uint8_t> &audio, std::size_t limit) {
    double phase[4] = {};
    for (int r = 0; r < d.repeat; ++r) {
        for (int i = 0; i < 2 * d.pairs; ++i) {
            bool on = i % 2 == 0;
            long samples = long(d.times[i]) * SAMPLE_RATE / 1000;
            for (long k = 0; k < samples; ++k) {
                double v = 0;
                if (on) {
                    for (int f = 0; f < 4; ++f) {
                        if (d.freqs[f] <= 0) continue;
                        v += peak_at(-double(d.levels[f])) * std::sin(phase[f]);
                        phase[f] = std::fmod(phase[f] + TWO_PI * d.freqs[f] / SAMPLE_RATE, TWO_PI);
                    }
                }
                push(audio, limit, v);
            }
        }
    }
}

}  // namespace sim
