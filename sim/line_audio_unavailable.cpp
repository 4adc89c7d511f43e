// A simulator built without spandsp (the board build): recorded line audio is refused with
// a clear error, so the console and the board's library say why instead of hearing nothing.
#include "key_detector.h"
#include "tone_band_detector.h"
#include "wav_reader.h"

namespace sim {

namespace {

bool unavailable(std::string *error) {
    if (error)
        *error =
            "this simulator was built without spandsp: line audio from WAV files is not "
            "available";
    return false;
}

}  // namespace

bool read_wav(const std::string &, wav_audio *, std::string *error) {
    return unavailable(error);
}

bool parse_wav(const std::vector<uint8_t> &, const std::string &, wav_audio *, std::string *error) {
    return unavailable(error);
}

std::vector<int16_t> resample(const std::vector<int16_t> &, int, int) {
    return {};
}

double dbm0(double) {
    return -99;
}

tone_measure measure_tone_block(const int16_t *) {
    return {};
}

std::vector<uint8_t> tone_band_samples(const std::vector<int16_t> &) {
    return {};
}

std::vector<heard_key> detect_keys(const std::vector<int16_t> &) {
    return {};
}

}  // namespace sim
