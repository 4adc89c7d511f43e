// The simulated DSP's key detector on line audio: DTMF tones found by a real DTMF receiver.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct heard_key {
    char key = 0;          // '0'-'9', '*', '#', 'A'-'D'
    int64_t start_ms = 0;  // when the receiver was sure of the tone, from the audio's start
    int64_t end_ms = 0;    // when it heard the tone end
};

// Every DTMF tone in 8 kHz audio, in order.
std::vector<heard_key> detect_keys(const std::vector<int16_t> &audio);

}  // namespace sim
