// The national tone table, the disconnect-tone setting and the cadence recogniser on ideal
// presence samples of 16 ms.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "audio/cadence_detect.h"
#include "utils/national_tones.h"

namespace {

// Builds a cadence from alternating on and off times, sound first. There is no check against the
// size of c.ms, so the list must fit; the longest one used here has six steps.
tone_cadence make(std::vector<int> ms) {
    tone_cadence c{};
    for (int v : ms) c.ms[c.steps++] = uint16_t(v);
    return c;
}

// Whether a cadence sounds at t ms after its start.
bool sounding(const std::vector<int> &ms, int64_t t) {
    // Takes the time into the current period, then walks the steps until it falls inside one; even
    // steps are sound. With 400, 350, 225, 525 and t = 2300 the phase is 800, less 400 and 350
    // leaves 50, which is inside the third step: sounding.
    int64_t period = 0;
    for (int v : ms) period += v;
    // An empty list would divide by zero here, so samples() tests for it before calling.
    int64_t ph = t % period;
    for (std::size_t i = 0; i < ms.size(); ++i) {
        if (ph < ms[i]) return i % 2 == 0;
        ph -= ms[i];
    }
    return false;
}

// Presence samples every 16 ms: silence until start_ms, then the cadence (empty: steady).
std::vector<int> samples(const std::vector<int> &ms, int start_ms, int total_ms) {
    // One entry per sample, 1 for tone and 0 for silence. A total that is no multiple of 16 ms is
    // rounded up: 2500 ms give 157 samples.
    std::vector<int> s;
    for (int t = 0; t < total_ms; t += CADENCE_SAMPLE_MS)
        s.push_back(t >= start_ms && (ms.empty() || sounding(ms, t - start_ms)));
    return s;
}

// Feeds the samples as reports (newest in bit 0); ms from start_ms to the first report that
// recognises a cadence, or -1.
int64_t recognised_after(cadence_detector *d, const std::vector<int> &s, int start_ms) {
    // A report takes 16 samples, or 256 ms. Samples left over at the end that do not fill a report
    // are not fed, so 157 samples make nine reports.
    for (std::size_t i = 0; i + 16 <= s.size(); i += 16) {
        // Bit b takes sample i + 15 - b, which puts the oldest of the 16 into bit 15.
        uint16_t word = 0;
        for (int b = 0; b < 16; ++b)
            if (s[i + 15 - std::size_t(b)]) word |= uint16_t(1 << b);
        // The time counts to the end of the report, as the detector sees all 16 samples at once.
        // Results therefore come in steps of 256 ms.
        if (cadence_detect_feed(d, word)) return int64_t(i + 16) * CADENCE_SAMPLE_MS - start_ms;
    }
    return -1;
}

// Parses a value that must be valid. It uses EXPECT because ASSERT cannot be used in a function
// that returns a value.
disconnect_setting setting(const char *value) {
    disconnect_setting s;
    EXPECT_EQ(parse_disconnect_tone(value, &s, nullptr), 0) << value;
    return s;
}

TEST(NationalTones, TableHoldsManyCountriesWithUsableCadences) {
    std::size_t n;
    const national_tones *t = national_tone_table(&n);
    EXPECT_GE(n, 45u);
    std::set<std::string> codes;
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(t[i].code);
        std::string code = t[i].code;
        ASSERT_EQ(code.size(), 2u);
        EXPECT_TRUE(std::islower(code[0]) && std::islower(code[1]));
        // insert reports false in second when the code is already in the set.
        EXPECT_TRUE(codes.insert(code).second) << "twice in the table";
        // The lookup must return the entry inside the table itself, not a copy or another entry
        // with the same code.
        EXPECT_EQ(find_national_tones(code), &t[i]);
        for (const national_tone *nt : {&t[i].busy, &t[i].congestion, &t[i].ringback}) {
            ASSERT_GT(nt->cadence.steps, 0);
            // Steps come in pairs of sound and silence, so their number is even.
            EXPECT_EQ(nt->cadence.steps % 2, 0);
            for (int k = 0; k < nt->cadence.steps; ++k) {
                EXPECT_GE(nt->cadence.ms[k], MIN_CADENCE_STEP_MS);
                EXPECT_LE(nt->cadence.ms[k], MAX_CADENCE_STEP_MS);
            }
            EXPECT_GE(nt->f1, 350);
            EXPECT_LE(nt->f1, 480);
        }
        // The dial tone is held only to whole pairs. It may have no steps at all, which the three
        // tones above may not.
        EXPECT_EQ(t[i].dial.cadence.steps % 2, 0);
    }
    EXPECT_EQ(find_national_tones("xx"), nullptr);
}

TEST(NationalTones, SettingValuesAndWhatIsRefused) {
    struct row {
        const char *value;
        int result;
        std::vector<std::vector<int>> cadences;
        const char *why;  // part of the reason for a refused value
    };
    // A country gives its busy cadence first, then congestion if that differs. Pairs joined by a
    // comma form one longer cadence, not two: 400/350,225/525 is a single cadence of four steps.
    const row rows[] = {
        {nullptr, 0, {}, nullptr},
        {"", 0, {}, nullptr},
        {"us", 0, {{500, 500}, {250, 250}}, nullptr},
        {"hu", 0, {{300, 300}}, nullptr},  // busy and congestion alike: one cadence
        {"uk", 0, {{375, 375}, {400, 350, 225, 525}}, nullptr},
        {"200/200", 0, {{200, 200}}, nullptr},
        {"400/350,225/525", 0, {{400, 350, 225, 525}}, nullptr},
        {"xx", -1, {}, "is not a country of the tone table"},
        {"US", -1, {}, "is not a country code"},
        {"usa", -1, {}, "is not a country of the tone table"},
        {"200", -1, {}, "followed by /off"},
        {"200/", -1, {}, "is not a country code"},
        {"200/200,", -1, {}, "is not a country code"},
        {"200/200x", -1, {}, "is not a country code"},
        {"50/50", -1, {}, "outside 150-5000 ms"},
        {"200/6000", -1, {}, "outside 150-5000 ms"},
        {"200/200,200/200,200/200,200/200,200/200", -1, {}, "more than four on/off pairs"},
        {" auto", -1, {}, "is not a country code"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(absent)");
        disconnect_setting s;
        // A wrong count set beforehand shows that the parser writes it in every case, including 0
        // for a refused value.
        s.count = 99;
        const char *why = nullptr;
        EXPECT_EQ(parse_disconnect_tone(r.value, &s, &why), r.result);
        // Stops the test on a mismatch, because the loop below uses the expected count to index
        // s.cadences.
        ASSERT_EQ(s.count, int(r.cadences.size()));
        for (std::size_t i = 0; i < r.cadences.size(); ++i) {
            const tone_cadence want = make(r.cadences[i]);
            EXPECT_EQ(s.cadences[i].steps, want.steps);
            // Two bytes per step; only the steps in use are compared.
            EXPECT_EQ(std::memcmp(s.cadences[i].ms, want.ms, want.steps * 2), 0);
        }
        if (r.why) {
            // A null reason must stop the test before a string is built from it.
            ASSERT_NE(why, nullptr);
            EXPECT_NE(std::string(why).find(r.why), std::string::npos) << why;
        }
    }
}

TEST(NationalTones, AutoTakesEveryDistinctBusyAndCongestionCadenceOnce) {
    disconnect_setting s = setting("auto");
    std::size_t n;
    const national_tones *t = national_tone_table(&n);
    // The set keeps equal step lists once, across countries and between busy and congestion, which
    // is the count that auto should reach.
    std::set<std::vector<int>> distinct;
    for (std::size_t i = 0; i < n; ++i)
        for (const national_tone *nt : {&t[i].busy, &t[i].congestion})
            distinct.insert(std::vector<int>(nt->cadence.ms, nt->cadence.ms + nt->cadence.steps));
    EXPECT_EQ(s.count, int(distinct.size()));
    // The settings array has to hold them all, so a table with more distinct cadences needs this
    // limit checked.
    EXPECT_LE(s.count, MAX_DISCONNECT_CADENCES);
}

TEST(CadenceDetect, EachCadenceIsRecognisedAfterThreeCyclesAndInTime) {
    struct row {
        std::vector<int> ms;
        int limit_ms;  // from the tone's start, at every phase against the report clock
    };
    const row rows[] = {
        {{200, 200}, 5000},
        {{165, 165}, 5000},
        {{175, 175}, 5000},
        {{250, 750}, 5000},
        {{200, 300}, 5000},
        {{500, 500}, 5000},
        {{400, 350, 225, 525}, 5000},
        {{250, 250, 750, 250}, 5000},
        {{200, 200, 200, 200, 200, 600}, 5000},
        {{750, 750}, 6000},
        {{700, 700}, 6000},
    };
    for (const row &r : rows) {
        std::string name;
        int period = 0;
        for (int v : r.ms) name += std::to_string(v) + " ", period += v;
        SCOPED_TRACE(name);
        disconnect_setting s{};
        s.count = 1;
        s.cadences[0] = make(r.ms);
        // The pattern needed: three whole cycles, and no less than 3 s; the last silence
        // counts once it has lasted as long as its step allows.
        int cycles = std::max(3, (3000 + period - 1) / period);
        int last = r.ms.back();
        // For 200/200 the period is 400 and cycles is (3000 + 399) / 400 = 8. The tolerance is 32
        // ms, since 15 % would be only 30, so the last silence counts after 168 ms: 3200 - 200 +
        // 168 - 16 = 3152 ms. The 16 allows for one sample.
        int earliest =
            cycles * period - last + std::max(0, last - std::max(last * 15 / 100, 32)) - 16;
        // A report spans 256 ms, so steps of 16 ms try every position of the tone's start within a
        // report.
        for (int phase = 0; phase < 256; phase += 16) {
            SCOPED_TRACE(phase);
            // A new detector for each phase, so nothing heard in the round before can shorten the
            // time.
            cadence_detector d;
            cadence_detect_setup(&d, &s);
            int start = 2000 + phase;
            int64_t t = recognised_after(&d, samples(r.ms, start, 20000), start);
            EXPECT_GE(t, earliest);
            EXPECT_LE(t, r.limit_ms);
        }
    }
}

TEST(CadenceDetect, RunsWithinTheToleranceCountAndOthersDoNot) {
    struct row {
        const char *configured;
        std::vector<int> played;
        bool recognised;
    };
    // The tolerance is 15 % of a step or 32 ms, whichever is more. For 500 ms that is 75, so 430
    // and 570 pass while 380 and 620 do not. For 200 ms it is 32, so 240 passes and 250 does not.
    // Every step must fit: 375/375 is near 400 and 350 but far from 225 and 525.
    const row rows[] = {
        {"500/500", {500, 500}, true},
        {"500/500", {430, 570}, true},  // 14 % off each way
        {"500/500", {570, 430}, true},
        {"500/500", {620, 620}, false},  // 24 % too long
        {"500/500", {380, 380}, false},
        {"200/200", {240, 240}, true},  // 2 samples
        {"200/200", {260, 260}, false},
        {"200/200", {250, 250}, false},
        {"400/350,225/525", {400, 350, 225, 525}, true},
        {"400/350,225/525", {375, 375}, false},
        {"250/750", {250, 250}, false},
        {"750/750", {500, 500}, false},
        {"es", {500, 500}, false},
        {"us", {250, 250}, true},
        {"auto", {167, 167}, true},
        {"auto", {1000, 4000}, false},  // ring-back
        {"auto", {400, 200, 400, 2000}, false},
        {"auto", {2000, 4000}, false},
        {"auto", {}, false},  // steady dial tone
    };
    for (const row &r : rows) {
        std::string name = std::string(r.configured) + " hearing";
        for (int v : r.played) name += " " + std::to_string(v);
        SCOPED_TRACE(name);
        disconnect_setting s = setting(r.configured);
        cadence_detector d;
        cadence_detect_setup(&d, &s);
        // The tone lasts 30 s, so a row that expects no recognition shows that long listening does
        // not bring one either.
        int64_t t = recognised_after(&d, samples(r.played, 1000, 31000), 1000);
        EXPECT_EQ(t >= 0, r.recognised) << t;
    }
}

TEST(CadenceDetect, FlickersInsideRunsDoNotBreakThePattern) {
    disconnect_setting s = setting("200/200");
    cadence_detector d;
    cadence_detect_setup(&d, &s);
    std::vector<int> smp = samples({200, 200}, 1000, 10000);
    // Two samples lost in every third burst, one added in every third gap.
    int burst = 0;
    for (std::size_t i = 1; i + 3 < smp.size(); ++i)
        if (smp[i] && !smp[i - 1] && ++burst % 3 == 0) {
            smp[i + 4] = smp[i + 5] = 0;
            smp[i + 16] = 1;
        }
    int64_t t = recognised_after(&d, smp, 1000);
    EXPECT_GT(t, 0);
    EXPECT_LT(t, 5000);
    // Three flickering samples are a run of their own and break it.
    cadence_detect_setup(&d, &s);
    // Made afresh, because the samples above were changed in place.
    smp = samples({200, 200}, 1000, 10000);
    for (std::size_t i = 1; i + 7 < smp.size(); ++i)
        if (smp[i] && !smp[i - 1]) smp[i + 4] = smp[i + 5] = smp[i + 6] = 0;
    // A gap of three samples, 48 ms, is no longer bridged, so the steps measured do not match 200
    // ms and the cadence is not found.
    EXPECT_EQ(recognised_after(&d, smp, 1000), -1);
}

TEST(CadenceDetect, ClearForgetsThePatternAndNoSettingNeverRecognises) {
    disconnect_setting s = setting("500/500");
    cadence_detector d;
    cadence_detect_setup(&d, &s);
    // Two and a half cycles are too few for the three that are needed, so the first feed must end
    // without a result.
    std::vector<int> smp = samples({500, 500}, 0, 2500);
    EXPECT_EQ(recognised_after(&d, smp, 0), -1);
    cadence_detect_clear(&d);
    // The clear drops what has been heard but keeps the cadences loaded by cadence_detect_setup,
    // so the detector can go on without another setup.
    EXPECT_EQ(d.count, 1);
    // Two and a half cycles before and after the clear: never three in a row.
    EXPECT_EQ(recognised_after(&d, samples({500, 500}, 0, 2500), 0), -1);
    EXPECT_GT(recognised_after(&d, samples({500, 500}, 0, 6000), 0), 0);

    disconnect_setting none = setting("");
    // Setting up with an empty setting replaces the cadence from before, and with nothing to
    // compare against even 20 s of tone give no result.
    cadence_detect_setup(&d, &none);
    EXPECT_EQ(d.count, 0);
    EXPECT_EQ(recognised_after(&d, samples({500, 500}, 0, 20000), 0), -1);
}

TEST(CadenceDetect, ReportsWhichCadenceWasRecognised) {
    disconnect_setting s = setting("uk");
    cadence_detector d;
    cadence_detect_setup(&d, &s);
    std::vector<int> smp = samples({400, 350, 225, 525}, 0, 8000);
    int found = 0;
    // The reports are fed here directly because recognised_after returns a time and drops the
    // detector's answer. The loop ends at the first hit, so a later 0 cannot overwrite it.
    for (std::size_t i = 0; i + 16 <= smp.size() && !found; i += 16) {
        uint16_t word = 0;
        for (int b = 0; b < 16; ++b)
            if (smp[i + 15 - std::size_t(b)]) word |= uint16_t(1 << b);
        found = cadence_detect_feed(&d, word);
    }
    // The answer counts from 1, with 0 for none. uk has 375/375 first and the four-step cadence
    // second, so 2 is expected. The ASSERT also keeps found - 1 a valid index below.
    ASSERT_EQ(found, 2);
    EXPECT_EQ(d.tracks[found - 1].cadence.ms[2], 225);
}

}  // namespace
