// The national tone table and the disconnect-tone setting. The figures are the ones the ITU's
// list of national tones (the supplement to E.180) and the operators' own tone plans give, as
// far as they were known when the table was entered; docs/disconnect-tones.md says so too.
#include "utils/national_tones.h"

#include <cstdlib>
#include <cstring>

namespace {

// Packs the step lengths into a cadence, with their number as the step count: cad(330, 330, 660,
// 660) gives steps 4 and leaves the last four ms entries zero. Pass on and off lengths in pairs,
// tone first. More than MAX_CADENCE_STEPS arguments do not compile.
template <typename... T>
constexpr tone_cadence cad(T... ms) {
    // The casts are needed because braces refuse to narrow an int parameter; they also mean that a
    // length above 65535 would wrap without an error.
    return {uint8_t(sizeof...(T)), {uint16_t(ms)...}};
}
// Keeps the sign of f2, which selects between a second frequency and modulation; hence the signed
// type beside the unsigned f1.
constexpr national_tone tone(int f1, int f2, tone_cadence c) {
    return {uint16_t(f1), int16_t(f2), c};
}
// A single tone of f Hz.
constexpr national_tone single(int f, tone_cadence c) {
    return tone(f, 0, c);
}
// f Hz amplitude-modulated at m Hz.
constexpr national_tone modulated(int f, int m, tone_cadence c) {
    // The negated m marks modulation: modulated(400, 25, c) is stored as f1 400, f2 -25. m must be
    // above zero, or the entry would read as a single or a two-frequency tone.
    return tone(f, -m, c);
}

// Zero steps means continuous. The table uses it for dial tones alone; each busy and congestion
// entry has steps, so "auto" and the country codes never yield a continuous cadence.
constexpr tone_cadence STEADY = cad();
// Two unequal bursts in a 1500 ms cycle: 400 on, 350 off, 225 on, 525 off.
constexpr tone_cadence UK_CONGESTION = cad(400, 350, 225, 525);
// A double ring in a 3000 ms cycle: 400 on, 200 off, 400 on, 2000 off.
constexpr tone_cadence UK_RING = cad(400, 200, 400, 2000);

// clang-format off
const national_tones TONE_TABLE[] = {
    {"ae", "United Arab Emirates", tone(350, 440, STEADY), single(400, cad(375, 375)),
     single(400, UK_CONGESTION), tone(400, 450, UK_RING)},
    {"ar", "Argentina", single(425, STEADY), single(425, cad(300, 200)),
     single(425, cad(200, 300)), single(425, cad(1000, 4500))},
    {"at", "Austria", single(420, STEADY), single(420, cad(400, 400)),
     single(420, cad(200, 200)), single(420, cad(1000, 5000))},
    {"au", "Australia", tone(413, 438, STEADY), single(425, cad(375, 375)),
     single(425, cad(375, 375)), tone(413, 438, UK_RING)},
    {"be", "Belgium", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(167, 167)), single(425, cad(1000, 3000))},
    {"bg", "Bulgaria", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"br", "Brazil", single(425, STEADY), single(425, cad(250, 250)),
     single(425, cad(250, 250, 750, 250)), single(425, cad(1000, 4000))},
    {"ca", "Canada", tone(350, 440, STEADY), tone(480, 620, cad(500, 500)),
     tone(480, 620, cad(250, 250)), tone(440, 480, cad(2000, 4000))},
    {"ch", "Switzerland", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(200, 200)), single(425, cad(1000, 4000))},
    {"cl", "Chile", single(400, STEADY), single(400, cad(500, 500)),
     single(400, cad(200, 200)), single(400, cad(1000, 3000))},
    {"cn", "China", single(450, STEADY), single(450, cad(350, 350)),
     single(450, cad(700, 700)), single(450, cad(1000, 4000))},
    {"co", "Colombia", single(425, STEADY), single(425, cad(250, 250)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"cz", "Czech Republic", single(425, cad(330, 330, 660, 660)), single(425, cad(330, 330)),
     single(425, cad(165, 165)), single(425, cad(1000, 4000))},
    {"de", "Germany", single(425, STEADY), single(425, cad(480, 480)),
     single(425, cad(240, 240)), single(425, cad(1000, 4000))},
    {"dk", "Denmark", single(425, STEADY), single(425, cad(250, 250)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"ee", "Estonia", single(425, STEADY), single(425, cad(300, 300)),
     single(425, cad(200, 200)), single(425, cad(1000, 4000))},
    {"es", "Spain", single(425, STEADY), single(425, cad(200, 200)),
     single(425, cad(200, 200, 200, 200, 200, 600)), single(425, cad(1500, 3000))},
    {"fi", "Finland", single(425, STEADY), single(425, cad(300, 300)),
     single(425, cad(200, 200)), single(425, cad(1000, 4000))},
    {"fr", "France", single(440, STEADY), single(440, cad(500, 500)),
     single(440, cad(250, 250)), single(440, cad(1500, 3500))},
    {"gr", "Greece", single(425, cad(200, 300, 700, 800)), single(425, cad(300, 300)),
     single(425, cad(200, 200)), single(425, cad(1000, 4000))},
    {"hk", "Hong Kong", tone(350, 440, STEADY), tone(480, 620, cad(500, 500)),
     tone(480, 620, cad(250, 250)), tone(440, 480, cad(400, 200, 400, 3000))},
    {"hr", "Croatia", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"hu", "Hungary", single(425, STEADY), single(425, cad(300, 300)),
     single(425, cad(300, 300)), single(425, cad(1250, 3750))},
    {"id", "Indonesia", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"ie", "Ireland", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), tone(400, 450, UK_RING)},
    {"il", "Israel", single(414, STEADY), single(414, cad(500, 500)),
     single(414, cad(250, 250)), single(414, cad(1000, 3000))},
    {"in", "India", modulated(400, 25, STEADY), single(400, cad(750, 750)),
     single(400, cad(250, 250)), modulated(400, 25, UK_RING)},
    {"is", "Iceland", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1200, 4600))},
    {"it", "Italy", single(425, cad(200, 200, 600, 1000)), single(425, cad(500, 500)),
     single(425, cad(200, 200)), single(425, cad(1000, 4000))},
    {"jp", "Japan", single(400, STEADY), single(400, cad(500, 500)),
     single(400, cad(500, 500)), modulated(400, 16, cad(1000, 2000))},
    {"kr", "South Korea", tone(350, 440, STEADY), tone(480, 620, cad(500, 500)),
     tone(480, 620, cad(300, 200)), tone(440, 480, cad(1000, 2000))},
    {"lt", "Lithuania", single(425, STEADY), single(425, cad(350, 350)),
     single(425, cad(200, 200)), single(425, cad(1000, 4000))},
    {"lu", "Luxembourg", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"lv", "Latvia", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"mx", "Mexico", single(425, STEADY), single(425, cad(250, 250)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"my", "Malaysia", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, UK_RING)},
    {"nl", "Netherlands", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"no", "Norway", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(200, 200)), single(425, cad(1000, 4000))},
    {"nz", "New Zealand", single(400, STEADY), single(400, cad(500, 500)),
     single(400, cad(250, 250)), tone(400, 450, UK_RING)},
    {"pe", "Peru", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"ph", "Philippines", single(425, STEADY), tone(480, 620, cad(500, 500)),
     tone(480, 620, cad(250, 250)), tone(425, 480, cad(1000, 4000))},
    {"pk", "Pakistan", single(400, STEADY), single(400, cad(750, 750)),
     single(400, cad(250, 250)), single(400, cad(1000, 2000))},
    {"pl", "Poland", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(200, 200)), single(425, cad(1000, 4000))},
    {"pt", "Portugal", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(200, 200)), single(425, cad(1000, 5000))},
    {"ru", "Russia", single(425, STEADY), single(425, cad(400, 400)),
     single(425, cad(175, 175)), single(425, cad(800, 3200))},
    {"sa", "Saudi Arabia", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1200, 4600))},
    {"se", "Sweden", single(425, STEADY), single(425, cad(250, 250)),
     single(425, cad(250, 750)), single(425, cad(1000, 5000))},
    {"sg", "Singapore", single(425, STEADY), single(425, cad(750, 750)),
     single(425, cad(250, 250)), modulated(425, 24, UK_RING)},
    {"si", "Slovenia", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"sk", "Slovakia", single(425, cad(330, 330, 660, 660)), single(425, cad(330, 330)),
     single(425, cad(165, 165)), single(425, cad(1000, 4000))},
    {"th", "Thailand", single(400, STEADY), single(400, cad(500, 500)),
     single(400, cad(300, 300)), single(400, cad(1000, 4000))},
    {"tr", "Turkey", single(450, STEADY), single(450, cad(500, 500)),
     single(450, cad(200, 200)), single(450, cad(2000, 4000))},
    {"tw", "Taiwan", tone(350, 440, STEADY), tone(480, 620, cad(500, 500)),
     tone(480, 620, cad(250, 250)), tone(440, 480, cad(1000, 2000))},
    {"ua", "Ukraine", single(425, STEADY), single(425, cad(350, 350)),
     single(425, cad(175, 175)), single(425, cad(1000, 4000))},
    {"uk", "United Kingdom", tone(350, 440, STEADY), single(400, cad(375, 375)),
     single(400, UK_CONGESTION), tone(400, 450, UK_RING)},
    {"us", "United States", tone(350, 440, STEADY), tone(480, 620, cad(500, 500)),
     tone(480, 620, cad(250, 250)), tone(440, 480, cad(2000, 4000))},
    {"ve", "Venezuela", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"vn", "Vietnam", single(425, STEADY), single(425, cad(500, 500)),
     single(425, cad(250, 250)), single(425, cad(1000, 4000))},
    {"za", "South Africa", modulated(400, 33, STEADY), single(400, cad(500, 500)),
     single(400, cad(250, 250)), modulated(400, 33, UK_RING)},
};
// clang-format on

bool same(const tone_cadence &a, const tone_cadence &b) {
    // The step counts are compared first, so the byte comparison covers entries in use on both
    // sides. Entries past steps must stay out of it: parse_steps leaves them unset. Two continuous
    // cadences compare zero bytes and are equal.
    return a.steps == b.steps && std::memcmp(a.ms, b.ms, a.steps * sizeof a.ms[0]) == 0;
}

// Adds c unless it is there already.
void add_cadence(disconnect_setting *out, const tone_cadence &c) {
    // Frequencies play no part here: Argentina's busy tone at 425 Hz and South Korea's congestion
    // tone at 480 + 620 Hz both have 300/200 and share one entry.
    for (int i = 0; i < out->count; ++i)
        if (same(out->cadences[i], c)) return;
    // When the array is full a new cadence is dropped without a sign to the caller. The table
    // holds two cadences per country, more than 64 in all, and it is the removal of duplicates
    // that makes "auto" fit; check the number of distinct ones when adding countries.
    if (out->count < MAX_DISCONNECT_CADENCES) out->cadences[out->count++] = c;
}

// "on/off[,on/off...]" in ms; false with *why on anything else.
bool parse_steps(const char *p, tone_cadence *c, const char **why) {
    // On failure c may hold the steps read so far, so the caller must use it only after true. why
    // is written without a check and must not be null.
    c->steps = 0;
    for (;;) {
        // Each pass of the outer loop reads one on/off pair. "400/350,225/525" stores 400 and 350,
        // steps over the comma, then stores 225 and 525: one cadence of four steps.
        for (int half = 0; half < 2; ++half) {
            // strtol would accept leading blanks and a sign, so a digit is demanded first. This
            // also refuses an empty step, as in "200/" or after the last comma of "200/200,".
            if (*p < '0' || *p > '9') {
                *why = "is not a country code, \"auto\" or on/off steps in ms such as 200/200";
                return false;
            }
            char *end;
            // Base 10 is fixed, so a leading zero does not mean octal. A number too large for long
            // comes back as LONG_MAX and fails the range check below.
            long ms = std::strtol(p, &end, 10);
            if (ms < MIN_CADENCE_STEP_MS || ms > MAX_CADENCE_STEP_MS) {
                *why = "has a step outside 150-5000 ms";
                return false;
            }
            // Tested before the store, so a ninth step never goes past the end of ms. Steps come
            // in pairs, so this triggers on the tone half of a fifth pair.
            if (c->steps == MAX_CADENCE_STEPS) {
                *why = "has more than four on/off pairs";
                return false;
            }
            // The cast loses nothing, because the range check has limited ms to 5000.
            c->ms[c->steps++] = uint16_t(ms);
            p = end;
            if (half == 0) {
                if (*p != '/') {
                    *why = "needs each tone step followed by /off, as in 200/200";
                    return false;
                }
                ++p;
            }
        }
        // The text may end only here, after a complete pair; "200" alone has already failed for
        // want of its slash.
        if (*p == '\0') return true;
        if (*p != ',') {
            *why = "is not a country code, \"auto\" or on/off steps in ms such as 200/200";
            return false;
        }
        ++p;
    }
}

}  // namespace

// count must not be null. The table is static, so the pointer stays valid for the whole run.
const national_tones *national_tone_table(std::size_t *count) {
    *count = sizeof TONE_TABLE / sizeof TONE_TABLE[0];
    return TONE_TABLE;
}

// An exact, case-sensitive search in table order: "us" is found, "US" is not, and the United
// Kingdom is under "uk", not "gb". Null when there is no match; otherwise a pointer into the
// static table, which the caller must not free.
const national_tones *find_national_tones(std::string_view code) {
    for (const auto &t : TONE_TABLE)
        if (code == t.code) return &t;
    return nullptr;
}

int parse_disconnect_tone(const char *value, disconnect_setting *out, const char **why) {
    const char *unused;
    // Gives the error paths a place to write, so that neither they nor parse_steps need to test
    // for null.
    if (!why) why = &unused;
    // Cleared before anything is examined, so each failing return leaves count 0. Entries of
    // cadences beyond count are not touched and must not be read.
    out->count = 0;
    if (!value || !*value) return 0;
    // Must come before the country branch: "auto" also starts with a lower-case letter and would
    // be refused there as an unknown code.
    if (std::strcmp(value, "auto") == 0) {
        // Collects in table order: the Emirates give 375/375 and 400/350/225/525, Argentina adds
        // 300/200 and 200/300, and Australia, with 375/375 twice, adds nothing.
        for (const auto &t : TONE_TABLE) {
            add_cadence(out, t.busy.cadence);
            add_cadence(out, t.congestion.cadence);
        }
        return 0;
    }
    // A lower-case first letter commits the value to being a country code, which decides the error
    // text. "US" goes on to parse_steps instead and fails there on its first character.
    if (value[0] >= 'a' && value[0] <= 'z') {
        // The tests run left to right, so value[2] is read only when value[1] is not the
        // terminator.
        const national_tones *t = value[1] && !value[2] ? find_national_tones(value) : nullptr;
        if (!t) {
            *why = "is not a country of the tone table (two lower-case letters such as us, de)";
            return -1;
        }
        // One or two entries result: "de" gives 480/480 and 240/240, while "dk" has 250/250 for
        // both tones and ends with count 1.
        add_cadence(out, t->busy.cadence);
        add_cadence(out, t->congestion.cadence);
        return 0;
    }
    // Parsed into a local, so steps read before an error never reach out.
    tone_cadence c;
    if (!parse_steps(value, &c, why)) return -1;
    // The list is still empty here, so this always stores: on/off steps give exactly one cadence,
    // however many pairs they have.
    add_cadence(out, c);
    return 0;
}
