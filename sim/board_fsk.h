// What the simulated DSP plays for caller ID and the call-waiting alert: Bell 202 FSK from
// caller-ID bit frames and the tones of VPDSP_TONE_DESC descriptors, as 8 kHz mu-law samples
// (the encoding of the line's audio).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

inline constexpr int SAMPLE_RATE = 8000;
inline constexpr int FSK_BAUD = 1200;
inline constexpr int FSK_MARK_HZ = 1200;   // bit 1
inline constexpr int FSK_SPACE_HZ = 2200;  // bit 0
inline constexpr double FSK_LEVEL_DBM0 = -12.0;

// G.711 mu-law from 16-bit linear (the inverse of mulaw_decode up to its quantisation).
uint8_t mulaw_encode(int16_t sample);

// One line's modulator: the phase runs on across frames and bursts (continuous phase), and
// the bit clock (1200 baud is 6 2/3 samples a bit), counted exactly in units of 1/9600000 s:
// a sample is FSK_BAUD units, a bit SAMPLE_RATE units.
struct fsk_modulator {
    double phase = 0;  // radians, 0 to 2 pi
    int bit_time = 0;  // units of the current bit already played
};

// The bits of one caller-ID bit frame: the frame's bit count and words (offset 6 of the
// 128-byte frame), first bit in bit 0 of the first word. Nullopt for a count of 0 or over 36
// or one the payload length (offset 2) does not cover.
std::optional<std::vector<bool>> cid_frame_bits(const uint8_t *frame, std::size_t n);

// Appends the FSK of bits to audio, never past limit bytes.
void fsk_append(fsk_modulator &m, const std::vector<bool> &bits, std::vector<uint8_t> &audio,
                std::size_t limit);

// A VPDSP_TONE_DESC descriptor as the simulated DSP reads it: timing pairs of on and off
// times, played `repeat` times; every non-zero frequency sounds during the on times at
// -level dBm0.
struct tone_descriptor {
    int number = 0;
    int pairs = 0;
    int repeat = 0;
    int times[4] = {};
    int freqs[4] = {};
    int levels[4] = {};
};
std::optional<tone_descriptor> parse_tone_descriptor(const uint8_t *a, std::size_t len);
// Length in ms of what the descriptor plays.
int tone_duration_ms(const tone_descriptor &d);
// The terminal alerting signal of call waiting (2130 Hz and 2750 Hz together), which a
// caller-ID telephone acknowledges.
bool is_terminal_alert(const tone_descriptor &d);
void tone_append(const tone_descriptor &d, std::vector<uint8_t> &audio, std::size_t limit);

}  // namespace sim
