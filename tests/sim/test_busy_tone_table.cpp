// Busy tone of every country preset as the daemon's analyser sees it: the board's own tone
// reports after a hang-up, fed to the analyser for 16 moments of the hang-up against the
// report clock. The table is docs/busy-tone.md; ATA_UPDATE_DOCS=1 writes it afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/tone_detect.h"
#include "board.h"
#include "platform/vpdsp.h"
#include "sim_helpers.h"

namespace {

using sim::dev_kind;

// One step per 16 ms tone sample, so the phases 0 to 240 ms cover one whole 256 ms report period.
constexpr int PHASES = 16;
// Each pass of the loop advances 16 + 240 = 256 ms, so 80 passes give 20.48 s.
constexpr int REPORTS = 80;  // about 20 s

struct result {
    std::string country;
    std::string cadence;
    int recognised = 0;  // phases in which the analyser reported busy tone
    // Over the recognised phases only; all three stay 0 and mean nothing while recognised is 0.
    int64_t min_ms = 0, max_ms = 0, sum_ms = 0;
};

// Milliseconds from the hang-up to the first report the analyser takes for busy, or -1.
int64_t first_busy(const std::string &country, int phase_ms) {
    // A fresh board for each call, so no tone history or line state carries over between phases or
    // countries. This function returns a value and so cannot use ASSERT macros; a failed open
    // comes back as -2 for the test to assert on.
    sim::board b;
    if (b.open({dev_kind::control, 0}) != 0) return -2;
    simtest::set_hook(b, 0, 1);
    std::vector<uint8_t> on = simtest::le32(0xcab8);
    b.request({dev_kind::control, 0}, VPDSP_TONE_DETECT, on.data(), on.size());
    b.advance(phase_ms);
    b.set_busy_country(0, country);
    int64_t t0 = b.now();
    b.far_hangup(0, sim::hangup_mode::busy);
    // Lives across all reports of the call, because the analyser judges each new word against the
    // ones before it.
    uint16_t history[TONE_HISTORY_LEN] = {};
    for (int i = 0; i < REPORTS; ++i) {
        b.advance(16);
        for (auto &e : b.take_events(0)) {
            if (e.bytes[0] != DSP_EV_TONE) continue;
            // A sample counts as tone if its bit is set in at least one of the four detector
            // words.
            uint16_t word = uint16_t(simtest::rd16(e.bytes + 6) | simtest::rd16(e.bytes + 8) |
                                     simtest::rd16(e.bytes + 10) | simtest::rd16(e.bytes + 12));
            // Events are collected only after the 16 ms step, so the result is 16 + 256 * i ms: a
            // hit in the third pass gives 528.
            if (tone_detection_sample_analyzing(history, word)) return b.now() - t0;
        }
        b.advance(240);
    }
    return -1;
}

// The test compares this text exactly with the document, so any change of wording or number format
// here requires writing the document afresh.
std::string table(const std::vector<result> &rows) {
    std::ostringstream out;
    out << "# Busy tone by country\n\n"
           "What the daemon's busy-tone analyser makes of the simulated board's busy tone of "
           "every\ncountry preset: the board's tone reports (16 samples of 16 ms each, the "
           "newest in bit 0)\nafter the far end hangs up with busy tone, fed to the analyser for "
        << PHASES << " moments of the\nhang-up against the report clock (0 to " << (PHASES - 1) * 16
        << " ms after a report). Time is from the hang-up to the first\nreport the analyser takes "
           "for busy "
           "tone; the aim is 3 to 6 s. Written by\n`tests/sim/test_busy_tone_table.cpp` "
           "(`ATA_UPDATE_DOCS=1` writes it afresh).\n\n"
           "| preset | on/off ms | recognised | first | average | last |\n"
           "|---|---|---|---|---|---|\n";
    for (const result &r : rows) {
        out << "| " << r.country << " | " << r.cadence << " | " << r.recognised << " of " << PHASES
            << " |";
        // Guards the division below; either branch completes the row begun above with its last
        // three cells.
        if (r.recognised) {
            char buf[64];
            std::snprintf(buf, sizeof buf, " %.1f s | %.1f s | %.1f s |", r.min_ms / 1000.0,
                          double(r.sum_ms) / r.recognised / 1000.0, r.max_ms / 1000.0);
            out << buf << "\n";
        } else {
            out << " - | - | - |\n";
        }
    }
    return out.str();
}

TEST(BusyToneTable, EveryCountryPresetAgainstTheAnalyser) {
    std::vector<result> rows;
    for (const std::string &country : sim::busy_countries()) {
        result r;
        r.country = country;
        auto c = sim::busy_cadence(country);
        ASSERT_TRUE(c);
        for (std::size_t i = 0; i < c->size(); ++i)
            r.cadence += (i ? "/" : "") + std::to_string((*c)[i]);
        for (int phase = 0; phase < PHASES; ++phase) {
            int64_t t = first_busy(country, phase * 16);
            ASSERT_NE(t, -2);
            // An unrecognised phase (-1) stays out of the times and shows only as a lower count.
            if (t < 0) continue;
            // The first hit replaces the initial 0, which would otherwise remain the minimum;
            // recognised must therefore be incremented after this.
            r.min_ms = r.recognised ? std::min(r.min_ms, t) : t;
            r.max_ms = std::max(r.max_ms, t);
            r.sum_ms += t;
            ++r.recognised;
        }
        rows.push_back(r);
    }
    // The common national cadence is recognised within the aim.
    auto us = std::find_if(rows.begin(), rows.end(), [](auto &r) { return r.country == "us"; });
    ASSERT_NE(us, rows.end());
    // Checked along with the maximum, since a missed phase leaves no trace in max_ms.
    EXPECT_EQ(us->recognised, PHASES);
    EXPECT_LE(us->max_ms, 6000);

    std::string text = table(rows);
    std::string path = std::string(ATA_SOURCE_DIR) + "/docs/busy-tone.md";
    const char *update = std::getenv("ATA_UPDATE_DOCS");
    if (update && std::string(update) == "1") {
        // The temporary stream is flushed and closed at the end of this statement.
        std::ofstream(path) << text;
        return;
    }
    std::ifstream in(path);
    std::stringstream doc;
    doc << in.rdbuf();
    // A missing document reads as empty and fails here too, with the same hint.
    EXPECT_EQ(doc.str(), text) << "docs/busy-tone.md is out of date: run this test with "
                                  "ATA_UPDATE_DOCS=1";
}

}  // namespace
