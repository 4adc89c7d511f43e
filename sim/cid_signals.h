// Caller-ID signals as line audio (8 kHz, 16-bit): what an exchange sends in each standard
// (Bell 202 or V.23 FSK, the dual-tone alert, DTMF with its codes), and the simulated DSP's FSK
// receiver that reads messages back from any such audio, recorded or made here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class fsk_mod : uint8_t { bell202 = 0, v23 = 1 };  // as byte 5 of VPDSP_CID_RX

// An on-hook data transmission: channel seizure (seizure_bits of alternating 0 and 1), mark,
// the message as 8N1 characters, a few marks after.
std::vector<int16_t> fsk_audio(fsk_mod m, const std::vector<uint8_t> &message,
                               int seizure_bits = 300, int mark_bits = 180);
// The dual-tone alert signal, 2130 + 2750 Hz, ms long.
std::vector<int16_t> dtas_audio(int ms = 100);
// DTMF keys (0-9 * # A-D), on_ms each with off_ms between.
std::vector<int16_t> dtmf_audio(const std::string &keys, int on_ms = 70, int off_ms = 70);

// A message the receiver read: its bytes, and for each byte the sample where its stop bit
// ended, counted from the start of the audio.
struct fsk_message {
    std::vector<uint8_t> bytes;
    std::vector<std::size_t> end_sample;
};
// Every message in the audio: after a run of mark, characters up to the message's length byte
// (type, length, parameters, checksum), or until the framing fails or the signal goes.
std::vector<fsk_message> fsk_receive(fsk_mod m, const std::vector<int16_t> &audio);

// Where each dual-tone alert in the audio ends (2130 and 2750 Hz together for at least 60 ms),
// in samples from the start: what the DSP hears on the on-hook line and reports.
std::vector<std::size_t> dtas_ends(const std::vector<int16_t> &audio);

}  // namespace sim
