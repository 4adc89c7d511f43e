// Reads a WAV file as the 8 kHz, 16-bit line audio the simulated DSP hears: mono PCM (8, 16,
// 24 or 32 bit), A-law or mu-law, at any rate from 4 to 192 kHz (other rates are resampled).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

inline constexpr int LINE_RATE_HZ = 8000;
// Longer recordings are refused rather than held in memory whole.
inline constexpr std::size_t MAX_WAV_BYTES = 64u << 20;

struct wav_audio {
    std::vector<int16_t> samples;  // at LINE_RATE_HZ
    int source_rate = 0;           // the file's own rate
    int format = 0;                // WAV format tag: 1 PCM, 6 A-law, 7 mu-law
    int bits = 0;
};

// False with *error naming the file and what is wrong with it; *out is untouched then.
bool read_wav(const std::string &path, wav_audio *out, std::string *error);

// The same from the file's bytes; name is used in the messages.
bool parse_wav(const std::vector<uint8_t> &bytes, const std::string &name, wav_audio *out,
               std::string *error);

// Band-limited resampling of 16-bit audio (windowed sinc).
std::vector<int16_t> resample(const std::vector<int16_t> &in, int from_hz, int to_hz);

}  // namespace sim
