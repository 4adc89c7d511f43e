// What a simulated line played, written as a WAV file.
#include <fstream>

#include "board_model.h"

namespace sim {

namespace {
// Appends the low bytes of v, least significant first: 8000 (0x1f40) in two bytes becomes 40 1f.
void put_le(std::string &out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}
}  // namespace

// Writes the line's recorded mu-law samples as mono 8000 Hz, either unchanged or decoded to 16-bit
// PCM. Sizes are computed first because the header precedes the data: 8000 samples as PCM give
// 16000 data bytes and a RIFF length of 16036.
bool board::write_wav(int line, const std::string &path, wav_format fmt) const {
    std::vector<uint8_t> a = audio(line);
    uint32_t samples = uint32_t(a.size());
    bool pcm = fmt == wav_format::pcm16;
    uint32_t data_len = pcm ? samples * 2 : samples;
    std::string h = "RIFF";
    // PCM: fmt chunk of 16 bytes. mu-law (format 7): fmt chunk of 18 and a fact chunk.
    uint32_t riff_len =
        pcm ? 4 + (8 + 16) + (8 + data_len) : 4 + (8 + 18) + (8 + 4) + (8 + data_len);
    put_le(h, riff_len, 4);
    h += "WAVEfmt ";
    put_le(h, pcm ? 16 : 18, 4);
    put_le(h, pcm ? 1 : 7, 2);
    put_le(h, 1, 2);
    put_le(h, 8000, 4);
    put_le(h, pcm ? 16000 : 8000, 4);
    put_le(h, pcm ? 2 : 1, 2);
    put_le(h, pcm ? 16 : 8, 2);
    if (!pcm) {
        // Size of the format extension, which is empty; these two bytes make the fmt chunk 18
        // long.
        put_le(h, 0, 2);
        h += "fact";
        put_le(h, 4, 4);
        put_le(h, samples, 4);
    }
    h += "data";
    put_le(h, data_len, 4);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f.write(h.data(), std::streamsize(h.size()));
    if (pcm) {
        std::string body;
        body.reserve(data_len);
        // The cast keeps the two's complement bits, so a sample of -4 is written as fc ff.
        for (uint8_t u : a) put_le(body, uint16_t(mulaw_decode(u)), 2);
        f.write(body.data(), std::streamsize(body.size()));
    } else {
        f.write(reinterpret_cast<const char *>(a.data()), std::streamsize(a.size()));
    }
    return bool(f);
}

}  // namespace sim
