// A caller-ID decoder for the tests, written apart from the simulated DSP's modulator: reads a
// 16-bit PCM WAV file, tells mark (1200 Hz) from space (2200 Hz) by the energy each has over
// one bit, and reads the asynchronous characters that follow a run of mark, the way a
// telephone's caller-ID receiver does.
#pragma once

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace bell202 {

// Samples and rate of a mono 16-bit PCM WAV file; empty when it is not one.
struct wav {
    int rate = 0;
    std::vector<int16_t> samples;
};

inline std::optional<wav> read_wav(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t o) {
        return uint32_t(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | uint32_t(b[o + 3]) << 24);
    };
    auto u16 = [&](std::size_t o) { return uint16_t(b[o] | b[o + 1] << 8); };
    if (b.size() < 12 || std::string(b.begin(), b.begin() + 4) != "RIFF" ||
        std::string(b.begin() + 8, b.begin() + 12) != "WAVE")
        return std::nullopt;
    wav w;
    bool pcm16 = false;
    for (std::size_t o = 12; o + 8 <= b.size();) {
        std::string id(b.begin() + long(o), b.begin() + long(o) + 4);
        uint32_t len = u32(o + 4);
        if (o + 8 + len > b.size()) return std::nullopt;
        if (id == "fmt " && len >= 16) {
            pcm16 = u16(o + 8) == 1 && u16(o + 10) == 1 && u16(o + 22) == 16;
            w.rate = int(u32(o + 12));
        } else if (id == "data" && pcm16) {
            for (uint32_t k = 0; k + 1 < len; k += 2) w.samples.push_back(int16_t(u16(o + 8 + k)));
            return w;
        }
        o += 8 + len + (len & 1);
    }
    return std::nullopt;
}

// Per sample: 1 mark, 0 space, -1 too quiet to tell; each over the bit-long window around it.
inline std::vector<int> tones(const wav &w) {
    const double pi = 3.14159265358979;
    int half = int(w.rate / 1200.0 / 2);  // window of 2 * half + 1 samples
    std::vector<int> out(w.samples.size(), -1);
    auto energy = [&](long n, double hz) {
        double c = 0, s = 0;
        for (long k = n - half; k <= n + half; ++k) {
            double x = w.samples[std::size_t(k)];
            c += x * std::cos(2 * pi * hz * double(k) / w.rate);
            s += x * std::sin(2 * pi * hz * double(k) / w.rate);
        }
        return c * c + s * s;
    };
    for (long n = half; n + half < long(w.samples.size()); ++n) {
        double m = energy(n, 1200), sp = energy(n, 2200);
        double floor = 1e3 * (2 * half + 1) * (2 * half + 1);  // about -40 dBm0
        if (m + sp > floor) out[std::size_t(n)] = m > sp ? 1 : 0;
    }
    return out;
}

// The characters of each burst: after at least 80 bits of steady mark, every start bit (a turn
// to space) begins a character of 8 data bits, least significant first, and a stop bit; the
// burst ends when the signal goes, or when a stop bit is missing.
inline std::vector<std::vector<uint8_t>> bursts(const wav &w) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<int> t = tones(w);
    const double bit = w.rate / 1200.0;
    auto at = [&](double pos) {
        std::size_t i = std::size_t(std::lround(pos));
        return i < t.size() ? t[i] : -1;
    };
    std::size_t n = 0;
    while (n < t.size()) {
        // Wait for a steady mark of 80 bits.
        std::size_t run = 0;
        while (n < t.size() && run < std::size_t(80 * bit)) run = t[n++] == 1 ? run + 1 : 0;
        if (n >= t.size()) break;
        std::vector<uint8_t> chars;
        for (;;) {
            while (n < t.size() && t[n] == 1) ++n;
            if (n >= t.size() || t[n] != 0) break;
            double start = double(n);
            if (at(start + bit / 2) != 0) {  // a glitch, not a start bit
                ++n;
                continue;
            }
            uint8_t c = 0;
            bool ok = true;
            for (int k = 0; k < 8 && ok; ++k) {
                int v = at(start + (k + 1.5) * bit);
                ok = v >= 0;
                c = uint8_t(c | (v == 1) << k);
            }
            if (!ok || at(start + 9.5 * bit) != 1) break;
            chars.push_back(c);
            n = std::size_t(start + 9.5 * bit);
        }
        if (!chars.empty()) out.push_back(chars);
    }
    return out;
}

// The GR-30 MDMF parameters of a message: type 0x80, length, parameters, checksum.
struct mdmf {
    bool valid = false;  // type, length and checksum right
    std::string date, number, name;
};

inline mdmf parse_mdmf(const std::vector<uint8_t> &m) {
    mdmf r;
    if (m.size() < 3 || m[0] != 0x80 || m.size() < std::size_t(m[1]) + 3) return r;
    unsigned sum = 0;
    for (std::size_t i = 0; i < std::size_t(m[1]) + 3; ++i) sum += m[i];
    r.valid = sum % 256 == 0;
    for (std::size_t o = 2; o + 2 <= std::size_t(m[1]) + 2;) {
        std::size_t len = m[o + 1];
        if (o + 2 + len > std::size_t(m[1]) + 2) {
            r.valid = false;
            break;
        }
        std::string v(m.begin() + long(o) + 2, m.begin() + long(o + 2 + len));
        if (m[o] == 0x01) r.date = v;
        if (m[o] == 0x02) r.number = v;
        if (m[o] == 0x07) r.name = v;
        o += 2 + len;
    }
    return r;
}

}  // namespace bell202
