// The national call-progress tones (dial, busy, congestion, ring-back) of many countries, and
// the per-line disconnect-tone setting read from them: a country, on/off steps or "auto".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

constexpr int MAX_CADENCE_STEPS = 8;  // on, off, on, off ...: four bursts at most
constexpr int MIN_CADENCE_STEP_MS = 150;
constexpr int MAX_CADENCE_STEP_MS = 5000;

// On/off steps in ms, starting with tone; no steps: continuous.
struct tone_cadence {
    uint8_t steps;
    uint16_t ms[MAX_CADENCE_STEPS];
};

// f2 > 0: a second tone of f2 Hz; f2 < 0: f1 amplitude-modulated at -f2 Hz; 0: f1 alone.
struct national_tone {
    uint16_t f1;
    int16_t f2;
    tone_cadence cadence;
};

struct national_tones {
    const char *code;  // two letters, lower case
    const char *country;
    national_tone dial, busy, congestion, ringback;
};

const national_tones *national_tone_table(std::size_t *count);
const national_tones *find_national_tones(std::string_view code);

// The cadences a line's disconnect-tone setting asks for, fixed size: "auto" needs every
// distinct busy and congestion cadence of the table.
constexpr int MAX_DISCONNECT_CADENCES = 64;
struct disconnect_setting {
    int count;  // 0: today's busy-tone analyser
    tone_cadence cadences[MAX_DISCONNECT_CADENCES];
};

// Reads a value of "O_L%d_DISCONNECT_TONE". Null or empty: count 0 and 0. A country code, on/off
// pairs ("200/200", "400/350,225/525") or "auto": the cadences and 0. Anything else: count 0,
// -1, and *why (when given) a static text saying what is wrong.
int parse_disconnect_tone(const char *value, disconnect_setting *out, const char **why);
