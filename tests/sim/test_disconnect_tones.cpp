// The busy and congestion tones of every country of the national tone table, synthesised clean
// and in line noise, heard by the simulated DSP's detector and taken through the daemon's own
// DSP reader and busy-tone detection: with the line's "O_L%d_DISCONNECT_TONE" set to the
// country, set to "auto", and absent. Writes the table in docs/disconnect-tones.md when
// ATA_UPDATE_DOCS is set, and otherwise checks that the committed table is what the code does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "audio/cadence_detect.h"
#include "call_audio.h"
#include "disconnect_harness.h"
#include "tone_band_detector.h"

using namespace simtest;

namespace {

// Measures how long each national busy and congestion tone takes to end a call, and keeps the
// results as a document. For each tone the test makes audio at every noise level, turns it into
// detector samples once, cuts those into reports from several starting points, and feeds each set
// of reports to one line under three settings. The release times gather in cells, the cells become
// table rows, and doc_text sets the rows into the full page. That page is then either written out
// or compared with the one on disk, so results must be the same on every run.
constexpr int LISTEN_MS = 12000;    // how long the daemon is given
// A report holds 16 samples of 16 ms, 256 ms in all, so starts at 0, 64, 128 and 192 ms spread
// evenly over one report period.
constexpr int PHASES = 4;           // tone starts against the report clock, 64 ms apart
// The 10 dB level is measured for the table only; the limits and totals checked below leave it
// out.
const double SNRS[] = {0, 20, 10};  // 0: clean

// Results of one setting at one noise level: found counts the starts that ended the call, and sum
// adds up their times in seconds. The mean is taken over those starts alone, so two successes
// totalling 7 s read "2 of 4, 3.5 s". Returning "no" first also keeps the division away from zero.
struct cell {
    int found = 0;
    double sum = 0;
    std::string text() const {
        char buf[48];
        if (!found) return "no";
        if (found == PHASES)
            std::snprintf(buf, sizeof buf, "%.1f s", sum / found);
        else
            std::snprintf(buf, sizeof buf, "%d of %d, %.1f s", found, PHASES, sum / found);
        return buf;
    }
};

// Joins the steps with slashes and puts none in front of the first, so steps of 400, 350, 225 and
// 525 give "400/350/225/525".
std::string cadence_text(const tone_cadence &c) {
    std::string s;
    for (int i = 0; i < c.steps; ++i) s += (i ? "/" : "") + std::to_string(c.ms[i]);
    return s;
}

// The sign of f2 tells the kind of tone: negative is a modulation rate, positive a second
// frequency, zero a single tone. So 400 with -16 reads "400 x 16", and 480 with 620 reads "480 +
// 620".
std::string tone_text(const national_tone &n) {
    if (n.f2 < 0) return std::to_string(n.f1) + " x " + std::to_string(-n.f2);
    if (n.f2 > 0) return std::to_string(n.f1) + " + " + std::to_string(n.f2);
    return std::to_string(n.f1);
}

// A slow cadence (on and off of 700 ms or more) may take 6 s, the others 5 s.
int limit_ms(const tone_cadence &c) {
    // Both steps must reach 700 ms: three cycles of 700/700 already take 4.2 s, which leaves
    // little of the 5 s. A cadence of 1000/500, or one with four steps, keeps the shorter limit.
    return c.steps == 2 && c.ms[0] >= 700 && c.ms[1] >= 700 ? 6000 : 5000;
}

// Builds the whole page from fixed wording, the detector's constants and the measured rows. The
// result is compared character by character with the file on disk, so a change to any literal
// here, to PHASES or LISTEN_MS, or to the cadence constants calls for writing the document again.
std::string doc_text(const std::string &rows, int ended, int runs) {
    std::ostringstream o;
    o << "# Disconnect tones\n\n"
         "A call on an FXO line ends when the far end's exchange plays its busy or congestion "
         "tone and the\nline recognises it. Without a setting the line uses the common busy-tone "
         "analyser\n(docs/busy-tone.md), which needs runs of 224-720 ms; many national tones "
         "are outside that. The\nper-line key `O_L<n>_DISCONNECT_TONE` (line numbered from 1; "
         "read each time the line is seized,\nso a change takes effect at the next call) names "
         "the tones that end a call instead:\n\n"
         "| value | the line recognises |\n|---|---|\n"
         "| absent or empty | what the common analyser recognises, as before |\n"
         "| a country code of the table below (`us`, `de`, `es`, ...) | that country's busy and "
         "congestion cadences |\n"
         "| on/off steps in ms: `200/200`, `400/350,225/525` | that cadence (steps of 150-5000 "
         "ms, at most four pairs) |\n"
         "| `auto` | every busy and congestion cadence of the table |\n\n"
         "Anything else is named by `ata-cfg check` and the line uses the common analyser (one "
         "log record,\nuntil the value changes). Example: `ata-cfg set O_L1_DISCONNECT_TONE "
         "es`.\n\n"
         "With the key set, only its cadences end a call: the common analyser still keeps its "
         "history but\nno longer decides, so a line set to `es` is not released by a 500/500 "
         "tone. Steps shorter than\n150 ms are refused: music and speech can give the "
         "simulated DSP's detector bits of tone of\nabout 80 ms, and no national tone has "
         "steps that short. A key the DSP reports restarts the\ncadence from nothing, as it "
         "clears the common history.\n\n"
         "## How a cadence is recognised\n\n"
         "From the DSP's tone reports (16 presence samples of 16 ms each), beside the 400-sample "
         "history of\nthe common analyser (which keeps its meaning): the samples are run-length "
         "coded as they come\n(flickers of up to "
      << CADENCE_GLITCH_SAMPLES
      << " samples belong to the run around them), and for each configured cadence the\nline "
         "counts how many of the latest runs in a row match its steps, in every alignment. A "
         "run\nmatches a step when it is within "
      << CADENCE_TOLERANCE_PERCENT << " % of the step or " << CADENCE_TOLERANCE_SAMPLES
      << " samples, whichever is more. The cadence is\nrecognised after three whole cycles, and "
         "no less than 3 s of pattern for fast cadences (eight\ncycles of 200/200); the last "
         "silence counts once it has lasted as long as its step allows.\nThen the line gets "
         "\"BZ_TONE_DETECTED\" as with the common analyser. Storage is fixed per line\n"
         "(src/audio/cadence_detect.h); bench/bench_cadence.cpp measures the cost of a report.\n\n"
         "The tolerance was measured with this table and the tests: at 10 % or 1 sample, "
         "every tone\nclean and at 20 dB is still recognised, but at 10 dB New Zealand's busy "
         "tone is missed from 2 of\n4 starts; at 25 % or 3 samples music, speech, ring-back "
         "and dial tone\nstill end no call, but 200/200 and 250/250 "
         "(or 500/500 and 620/620) are no longer told apart, so a\nline set to `es` would be "
         "released by a North American reorder tone. 15 % or 2 samples misses\nnothing here "
         "and keeps them apart (tests/unit/test_cadence_detect.cpp).\n\n"
         "## The table and what was measured\n\n"
         "Frequencies and cadences are entered from the ITU's list of national tones (the "
         "supplement to\nITU-T E.180, \"Various tones used in national networks\") and "
         "operators' published tone plans, as\nthe author knew them; nothing was fetched. Check "
         "a figure against the current list before\nrelying on it, and set the cadence itself "
         "(`400/400`) where the table is wrong for an exchange.\nThe table is "
         "src/utils/national_tones.cpp; it also gives the dial and ring-back tones, and the\n"
         "simulator plays its busy and congestion tones (console `tone LINE busy CC`, `tone "
         "LINE congestion CC`).\n\n"
         "Made by `tests/sim/test_disconnect_tones.cpp` (run it with `ATA_UPDATE_DOCS=1` to "
         "write this file\nagain; without, the test fails when the file and the code "
         "disagree). Each tone is synthesised\nat -20 dBm0 per frequency, gated by its cadence, "
         "clean and with white noise 20 dB and 10 dB\nbelow it, played into a connected line "
         "of the simulated board, heard by the simulated DSP's\ncall-progress detector "
         "(docs/simulated-board.md) and taken through the daemon's DSP reader and\nbusy-tone "
         "detection. The time is from the tone's start to \"BZ_TONE_DETECTED\", averaged over "
      << PHASES
      << " starts\n64 ms apart against the report clock (\"2 of 4\": only some starts were "
         "recognised); \"no\": not\nwithin "
      << LISTEN_MS / 1000
      << " s. \"x 16\": amplitude-modulated at 16 Hz, 85 %. Columns: the line's key set to the "
         "country's code,\nset to `auto`, and absent.\n\n"
         "| country | code | tone | Hz | cadence ms | code: clean | 20 dB | 10 dB | auto: clean "
         "| 20 dB | 10 dB | no key: clean | 20 dB | 10 dB |\n"
         "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n"
      << rows << "\nWith the key set, " << ended << " of " << runs
      << " runs (country and auto, clean and at 20 dB, every start) ended the call, none "
         "late.\ntests/sim/test_no_false_release.cpp plays what must never end a call (speech, "
         "music, every\nring-back and dial tone of the table) for 30 s with each setting.\n";
    // Each row in rows must end with a newline: the "\n" put after them then makes the blank line
    // that closes the Markdown table.
    return o.str();
}

TEST(DisconnectTones, EveryCountryEndsACallWithItsOwnSettingAndWithAuto) {
    disconnect_line line;
    std::size_t n;
    const national_tones *table = national_tone_table(&n);
    std::ostringstream rows;
    // Each tone adds 16 to runs: two settings, two noise levels and four starts. A country with
    // its busy and congestion tones therefore adds 32.
    int runs = 0, ended = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const national_tones &t = table[i];
        for (int kind = 0; kind < 2; ++kind) {
            const national_tone &tone = kind ? t.congestion : t.busy;
            SCOPED_TRACE(std::string(t.code) + (kind ? " congestion" : " busy"));
            // Declared inside the loop, so the counts begin at zero for every tone.
            cell cells[3][3];  // setting (own, auto, none) x SNR
            for (int s = 0; s < 3; ++s) {
                // Made anew for each level, so noise is added to a clean tone and never on top of
                // earlier noise.
                std::vector<int16_t> audio = national_tone_audio(tone, LISTEN_MS);
                // The seed depends only on the country's place in the table and the noise level,
                // for example 3001 for index 3 at 20 dB... or whichever level stands second in
                // SNRS. Fixed seeds keep the measured times, and so the page, the same from run to
                // run.
                if (SNRS[s] > 0) add_noise_at_snr(&audio, SNRS[s], unsigned(1000 * i + s));
                // The detector runs once per audio; the four starts share its samples, and only
                // the cutting into reports differs.
                auto heard =
                    std::make_shared<const std::vector<uint8_t>>(sim::tone_band_samples(audio));
                for (int p = 0; p < PHASES; ++p) {
                    std::vector<tone_report> words = board_reports(heard, p * 64, LISTEN_MS);
                    // The order must match the first index of cells and the column groups of the
                    // table. A null pointer stands for the key being absent.
                    const char *settings[] = {t.code, "auto", nullptr};
                    for (int k = 0; k < 3; ++k) {
                        int64_t ms = line.release_after(words, settings[k]);
                        // A negative time means that the call was not ended within the reports
                        // given; it adds nothing to the cell.
                        if (ms >= 0) {
                            ++cells[k][s].found;
                            cells[k][s].sum += double(ms) / 1000;
                        }
                        // Counts only the country's own code and "auto", clean and at 20 dB. Runs
                        // without the key or at 10 dB may fail, and they show up in the table
                        // alone.
                        if (k < 2 && SNRS[s] != 10) {
                            ++runs;
                            if (ms >= 0) ++ended;
                            // This holds only for lateness: a run that did not end the call has a
                            // negative time and passes here, and counts against the total checked
                            // after the loops.
                            EXPECT_LE(ms, limit_ms(tone.cadence))
                                << settings[k] << " at SNR " << SNRS[s] << ", start " << p;
                        }
                    }
                }
            }
            rows << "| " << t.country << " | " << t.code << " | " << (kind ? "congestion" : "busy")
                 << " | " << tone_text(tone) << " | " << cadence_text(tone.cadence);
            // Goes through the settings, and within each through the noise levels, which gives the
            // nine result columns in the order of the table's header.
            for (auto &setting : cells)
                for (auto &c : setting) rows << " | " << c.text();
            rows << " |\n";
        }
    }
    // Whole-number arithmetic for at least 95 percent: of 640 runs, 608 must end the call.
    EXPECT_GE(ended * 100, runs * 95) << ended << " of " << runs << " ended the call";

    std::string text = doc_text(rows.str(), ended, runs);
    std::string path = std::string(ATA_SOURCE_DIR) + "/docs/disconnect-tones.md";
    // Any value of the variable will do, even an empty one, as only its presence is tested. The
    // page is written even if checks above have failed, since those do not stop the test, and the
    // comparison is skipped.
    if (std::getenv("ATA_UPDATE_DOCS")) {
        std::ofstream(path) << text;
        return;
    }
    std::ifstream f(path);
    std::stringstream doc;
    // If the file cannot be opened nothing is copied, doc stays empty and the comparison fails, so
    // a missing page is reported like a stale one.
    doc << f.rdbuf();
    EXPECT_EQ(doc.str(), text) << "docs/disconnect-tones.md is stale: run this test with "
                                  "ATA_UPDATE_DOCS=1";
}

}  // namespace
