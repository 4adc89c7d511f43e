// Caller-ID line audio: FSK, DT-AS and DTMF synthesis, and the FSK receiver.
#include "cid_signals.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {

constexpr double TWO_PI = 6.283185307179586;
constexpr int RATE = 8000;
constexpr int BAUD = 1200;
constexpr double LEVEL = 6000;         // peak of each FSK tone, about -13 dBm0
constexpr double TONE_LEVEL = 4000;    // each tone of the alert and of DTMF
constexpr int MIN_MARK_BITS = 40;      // a message starts only after this much steady mark
constexpr double CARRIER_FLOOR = 150;  // below this amplitude the receiver hears nothing
constexpr int TRAIL_MARK_BITS = 30;

struct fsk_tones {
    int mark_hz, space_hz;
};

fsk_tones tones_of(fsk_mod m) {
    return m == fsk_mod::v23 ? fsk_tones{1300, 2100} : fsk_tones{1200, 2200};
}

// Continuous-phase FSK, the bit clock counted exactly (1200 baud is 6 2/3 samples a bit).
struct modulator {
    fsk_tones t{};
    double phase = 0;
    int bit_time = 0;  // in 1/9600000 s: a sample is BAUD units, a bit RATE units
    std::vector<int16_t> out;
    void bit(bool one) {
        double step = TWO_PI * (one ? t.mark_hz : t.space_hz) / RATE;
        for (; bit_time < RATE; bit_time += BAUD) {
            out.push_back(int16_t(std::lround(LEVEL * std::sin(phase))));
            phase = std::fmod(phase + step, TWO_PI);
        }
        bit_time -= RATE;
    }
    void byte(uint8_t b) {
        bit(false);
        for (int k = 0; k < 8; ++k) bit((b >> k) & 1);
        bit(true);
    }
};

void add_tones(std::vector<int16_t> &out, double f1, double f2, int ms) {
    int n = ms * RATE / 1000;
    for (int k = 0; k < n; ++k) {
        double v =
            TONE_LEVEL * (std::sin(TWO_PI * f1 * k / RATE) + std::sin(TWO_PI * f2 * k / RATE));
        out.push_back(int16_t(std::lround(v)));
    }
}

bool dtmf_pair(char key, double *low, double *high) {
    static const char *rows[4] = {"123A", "456B", "789C", "*0#D"};
    static const double lows[4] = {697, 770, 852, 941}, highs[4] = {1209, 1336, 1477, 1633};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (rows[r][c] == key) {
                *low = lows[r];
                *high = highs[c];
                return true;
            }
    return false;
}

// Per sample, the tone heard by a delay-line discriminator over the DISC_SAMPLES before it:
// the mean of x[n] x[n-1] over the mean power is cos(2 pi f / 8000), above the midpoint
// between the two tones' values for mark. 1 mark, 0 space, -1 nothing (below the floor).
constexpr int DISC_SAMPLES = 4;  // about 0.6 bit: short against a bit, long against a cycle
std::vector<int8_t> decisions(fsk_tones t, const std::vector<int16_t> &a) {
    std::vector<int8_t> d(a.size(), -1);
    const double mid =
        (std::cos(TWO_PI * t.mark_hz / RATE) + std::cos(TWO_PI * t.space_hz / RATE)) / 2;
    for (std::size_t n = DISC_SAMPLES + 1; n < a.size(); ++n) {
        double num = 0, power = 0;
        for (int k = 0; k < DISC_SAMPLES; ++k) {
            double x = a[n - std::size_t(k)], y = a[n - std::size_t(k) - 1];
            num += x * y;
            power += (x * x + y * y) / 2;
        }
        if (std::sqrt(2 * power / DISC_SAMPLES) < CARRIER_FLOOR) continue;
        d[n] = num / power > mid ? 1 : 0;
    }
    return d;
}

// The amplitude of one frequency over samples [from, to): long enough (a run of mark) to tell
// the 100 Hz between the marks of Bell 202 and V.23, which one bit's window cannot.
double amplitude(const std::vector<int16_t> &a, std::size_t from, std::size_t to, double hz) {
    double c = 0, s = 0;
    for (std::size_t i = from; i < to; ++i) {
        c += a[i] * std::cos(TWO_PI * hz * double(i) / RATE);
        s += a[i] * std::sin(TWO_PI * hz * double(i) / RATE);
    }
    return std::sqrt(c * c + s * s);
}

}  // namespace

std::vector<int16_t> fsk_audio(fsk_mod m, const std::vector<uint8_t> &message, int seizure_bits,
                               int mark_bits) {
    modulator mod;
    mod.t = tones_of(m);
    for (int i = 0; i < seizure_bits; ++i) mod.bit(i % 2 == 1);
    for (int i = 0; i < mark_bits; ++i) mod.bit(true);
    for (uint8_t b : message) mod.byte(b);
    for (int i = 0; i < TRAIL_MARK_BITS; ++i) mod.bit(true);
    return mod.out;
}

std::vector<int16_t> dtas_audio(int ms) {
    std::vector<int16_t> out;
    add_tones(out, 2130, 2750, ms);
    return out;
}

std::vector<int16_t> dtmf_audio(const std::string &keys, int on_ms, int off_ms) {
    std::vector<int16_t> out;
    for (char k : keys) {
        double lo, hi;
        if (!dtmf_pair(k, &lo, &hi)) continue;
        add_tones(out, lo, hi, on_ms);
        out.insert(out.end(), std::size_t(off_ms * RATE / 1000), 0);
    }
    return out;
}

std::vector<std::size_t> dtas_ends(const std::vector<int16_t> &audio) {
    constexpr std::size_t BLOCK = RATE / 100;  // 10 ms
    constexpr int MIN_BLOCKS = 6;
    std::vector<std::size_t> out;
    int run = 0;
    for (std::size_t at = 0; at + BLOCK <= audio.size(); at += BLOCK) {
        double power = 0;
        for (std::size_t i = at; i < at + BLOCK; ++i) power += double(audio[i]) * audio[i];
        double rms = std::sqrt(power / BLOCK);
        // Each tone of the pair carries about the whole level: a single tone near one of them
        // (V.23 space at 2100 Hz) lacks the other.
        auto level = [&](double hz) { return amplitude(audio, at, at + BLOCK, hz) * 2 / BLOCK; };
        bool both = rms >= CARRIER_FLOOR && level(2130) > 0.5 * rms && level(2750) > 0.5 * rms;
        if (both) {
            ++run;
        } else {
            if (run >= MIN_BLOCKS) out.push_back(at);
            run = 0;
        }
    }
    if (run >= MIN_BLOCKS) out.push_back(audio.size());
    return out;
}

std::vector<fsk_message> fsk_receive(fsk_mod m, const std::vector<int16_t> &audio) {
    const double bit = double(RATE) / BAUD;
    const fsk_tones t = tones_of(m);
    std::vector<int8_t> d = decisions(t, audio);
    // The decision at n covers the samples just before it: a time is read DELAY samples later.
    constexpr double DELAY = DISC_SAMPLES / 2.0 + 0.5;
    // A bit is read by the majority of three decisions about its centre.
    auto at = [&](double centre) -> int8_t {
        long i = std::lround(centre + DELAY);
        int ones = 0, zeros = 0;
        for (long k = i - 1; k <= i + 1; ++k) {
            if (k < 0 || std::size_t(k) >= d.size() || d[std::size_t(k)] < 0) return -1;
            (d[std::size_t(k)] ? ones : zeros) += 1;
        }
        return ones > zeros ? 1 : 0;
    };
    auto start_edge = [&](std::size_t n) { return double(n) - DELAY; };
    std::vector<fsk_message> out;
    std::size_t n = 0;
    while (n < d.size()) {
        std::size_t run = 0;
        while (n < d.size() && run < std::size_t(MIN_MARK_BITS * bit))
            run = d[n++] == 1 ? run + 1 : 0;
        if (n >= d.size()) break;
        // A receiver set to one modulation does not lock on the other's mark.
        fsk_tones other = tones_of(m == fsk_mod::v23 ? fsk_mod::bell202 : fsk_mod::v23);
        std::size_t from = n - run;
        if (amplitude(audio, from, n, tones_of(m).mark_hz) <
            amplitude(audio, from, n, other.mark_hz))
            continue;
        fsk_message msg;
        std::size_t want = 0;  // the message's whole length, once its length byte is in
        for (;;) {
            while (n < d.size() && d[n] == 1) ++n;
            if (n >= d.size() || d[n] != 0) break;
            double edge = start_edge(n);
            if (at(edge + bit / 2) != 0) {
                ++n;  // a glitch, not a start bit
                continue;
            }
            uint8_t c = 0;
            bool ok = true;
            for (int k = 0; k < 8 && ok; ++k) {
                int8_t v = at(edge + (k + 1.5) * bit);
                ok = v >= 0;
                c = uint8_t(c | (v == 1) << k);
            }
            if (!ok || at(edge + 9.5 * bit) != 1) break;
            msg.bytes.push_back(c);
            msg.end_sample.push_back(std::size_t(edge + 10 * bit));
            if (msg.bytes.size() == 2) want = std::size_t(msg.bytes[1]) + 3;
            n = std::size_t(edge + 9.5 * bit);
            if (want && msg.bytes.size() >= want) break;
        }
        if (!msg.bytes.empty()) out.push_back(std::move(msg));
    }
    return out;
}

}  // namespace sim
