// Line audio into the simulated DSP: WAV files as what the tone detector and the DTMF
// receiver hear.
#include <algorithm>

#include "board_model.h"
#include "wav_reader.h"

namespace sim {

namespace {

// The DSP's key codes: 0-9, 10 "*", 11 "#", and 12-15 for A-D, which are no key to the daemon.
int dsp_key_code(char c) {
    if (c >= 'A' && c <= 'D') return 12 + (c - 'A');
    return key_code(c);
}

}  // namespace

bool board::play_tone_wav(int line, const std::string &path, bool loop, std::string *error) {
    wav_audio a;
    if (!read_wav(path, &a, error)) return false;
    play_tone_audio(line, a.samples, loop, path);
    return true;
}

bool board::play_keys_wav(int line, const std::string &path, std::string *error, int repeat_ms,
                          std::string *heard) {
    wav_audio a;
    if (!read_wav(path, &a, error)) return false;
    play_keys_audio(line, a.samples, repeat_ms, heard);
    return true;
}

void board::impl::hear_keys(int line, const std::vector<heard_key> &keys, int repeat_ms) {
    uint64_t gen = lines[line].call_gen;
    int64_t t0 = now;
    std::string text;
    for (const auto &k : keys) {
        int code = dsp_key_code(k.key);
        if (code < 0) continue;
        text.push_back(k.key);
        key_options once;
        for (int64_t t = k.start_ms; t < k.end_ms; t += repeat_ms) {
            at(t0 + t, [=, this] { far_key(line, gen, uint8_t(code), once); });
            if (repeat_ms <= 0) break;
        }
    }
    note("line %d hears keys %s", line, text.empty() ? "(none)" : text.c_str());
}

}  // namespace sim
