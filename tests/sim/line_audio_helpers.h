// Line audio for the board's tests: tones and noise made with spandsp, and WAV files written
// field by field so that broken ones can be made too.
#pragma once

#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace simtest {

// Tones of f1 (and f2 when not 0) at level_dbm0 each, on_ms on and off_ms off, for total_ms.
// on2/off2 give a second on/off pair for cadences of two bursts.
inline std::vector<int16_t> tone_audio(int f1, int f2, int level_dbm0, int on_ms, int off_ms,
                                       int total_ms, int on2_ms = 0, int off2_ms = 0) {
    tone_gen_descriptor_t *d = tone_gen_descriptor_init(
        nullptr, f1, level_dbm0, f2, f2 ? level_dbm0 : 0, on_ms, off_ms, on2_ms, off2_ms, 1);
    tone_gen_state_t *g = tone_gen_init(nullptr, d);
    std::vector<int16_t> out(static_cast<std::size_t>(total_ms) * 8);
    tone_gen(g, out.data(), int(out.size()));
    tone_gen_free(g);
    tone_gen_descriptor_free(d);
    return out;
}

// Adds white noise snr_db below the level of one tone of level_dbm0 (both tones of a dual
// tone together are 3 dB louder). Seeded: the same call gives the same noise.
inline void add_noise(std::vector<int16_t> *audio, double signal_dbm0, double snr_db,
                      int seed = 1234) {
    awgn_state_t *n = awgn_init_dbm0(nullptr, seed, float(signal_dbm0 - snr_db));
    for (auto &s : *audio) {
        long v = long(s) + awgn(n);
        s = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
    awgn_free(n);
}

inline std::vector<int16_t> silence_ms(int ms) {
    return std::vector<int16_t>(static_cast<std::size_t>(ms) * 8, 0);
}

inline void append(std::vector<int16_t> *a, const std::vector<int16_t> &b) {
    a->insert(a->end(), b.begin(), b.end());
}

inline void put_le(std::vector<uint8_t> *out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(uint8_t(v >> (8 * i)));
}

struct wav_fields {
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint32_t rate = 8000;
    uint16_t bits = 16;
};

// A WAV file of the given sample bytes; data_len_delta makes the data chunk claim more or
// fewer bytes than it holds.
inline std::vector<uint8_t> wav_bytes(const wav_fields &f, const std::vector<uint8_t> &data,
                                      int data_len_delta = 0) {
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F'};
    put_le(&out, uint32_t(4 + 8 + 16 + 8 + data.size()), 4);
    for (char c : std::string("WAVEfmt ")) out.push_back(uint8_t(c));
    put_le(&out, 16, 4);
    put_le(&out, f.tag, 2);
    put_le(&out, f.channels, 2);
    put_le(&out, f.rate, 4);
    uint16_t block = uint16_t(f.channels * f.bits / 8);
    put_le(&out, f.rate * block, 4);
    put_le(&out, block, 2);
    put_le(&out, f.bits, 2);
    for (char c : std::string("data")) out.push_back(uint8_t(c));
    put_le(&out, uint32_t(int(data.size()) + data_len_delta), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline std::vector<uint8_t> pcm16_bytes(const std::vector<int16_t> &s) {
    std::vector<uint8_t> out;
    for (int16_t v : s) put_le(&out, uint16_t(v), 2);
    return out;
}

inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace simtest
