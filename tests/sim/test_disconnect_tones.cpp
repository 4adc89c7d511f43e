// The busy and congestion tones of many countries, synthesised clean and in line noise, heard
// by the simulated DSP's detector and taken through the daemon's own DSP reader and busy-tone
// analyser. Writes the table in docs/disconnect-tones.md when ATA_UPDATE_DOCS is set, and
// otherwise checks that the committed table is what the code does today.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "audio/tone_detect.h"
#include "board.h"
#include "event_recorder.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "fxo/tone_detection.h"
#include "line_audio_helpers.h"
#include "platform/vpdsp.h"
#include "sim_helpers.h"
#include "test_env.h"
#include "tone_band_detector.h"

using namespace sim;

namespace {

constexpr int LEVEL_DBM0 = -20;   // each tone of the signal
constexpr int LISTEN_MS = 20000;  // how long the daemon is given
constexpr int PHASES = 4;         // tone starts against the report clock, 64 ms apart

struct national_tone {
    const char *country;
    const char *kind;  // "busy", "congestion"
    int f1, f2;        // f2 < 0: amplitude modulation at -f2 Hz, 0: single tone
    cadence pattern;
};

// Frequencies and cadences as listed for each country in the ITU's list of national tones.
const std::vector<national_tone> &tones() {
    static const std::vector<national_tone> t = {
        {"Australia", "busy", 425, 0, {375, 375}},
        {"Australia", "congestion", 425, 0, {375, 375}},
        {"Brazil", "busy", 425, 0, {250, 250}},
        {"Brazil", "congestion", 425, 0, {250, 250, 750, 250}},
        {"China", "busy", 450, 0, {350, 350}},
        {"China", "congestion", 450, 0, {700, 700}},
        {"France", "busy", 440, 0, {500, 500}},
        {"France", "congestion", 440, 0, {250, 250}},
        {"Germany", "busy", 425, 0, {480, 480}},
        {"Germany", "congestion", 425, 0, {240, 240}},
        {"India", "busy", 400, 0, {750, 750}},
        {"India", "congestion", 400, 0, {250, 250}},
        {"Italy", "busy", 425, 0, {500, 500}},
        {"Italy", "congestion", 425, 0, {200, 200}},
        {"Japan", "busy", 400, -16, {500, 500}},
        {"Japan", "congestion", 400, -16, {500, 500}},
        {"Netherlands", "busy", 425, 0, {500, 500}},
        {"Netherlands", "congestion", 425, 0, {250, 250}},
        {"New Zealand", "busy", 400, 0, {500, 500}},
        {"New Zealand", "congestion", 400, 0, {250, 250}},
        {"Russia", "busy", 425, 0, {400, 400}},
        {"Russia", "congestion", 425, 0, {175, 175}},
        {"Spain", "busy", 425, 0, {200, 200}},
        {"Spain", "congestion", 425, 0, {200, 200, 200, 200, 200, 600}},
        {"Sweden", "busy", 425, 0, {250, 250}},
        {"Sweden", "congestion", 425, 0, {250, 750}},
        {"Switzerland", "busy", 425, 0, {500, 500}},
        {"Switzerland", "congestion", 425, 0, {200, 200}},
        {"United Kingdom", "busy", 400, 0, {375, 375}},
        {"United Kingdom", "congestion", 400, 0, {400, 350, 225, 525}},
        {"United States", "busy", 480, 620, {500, 500}},
        {"United States", "congestion", 480, 620, {250, 250}},
    };
    return t;
}

// The tone, steady from spandsp's generator, gated by its cadence; then white noise snr_db
// below the tone's power while it sounds (no noise when snr_db is 0).
std::vector<int16_t> synthesise(const national_tone &n, double snr_db, int ms) {
    bool am = n.f2 < 0;
    tone_gen_descriptor_t *d = tone_gen_descriptor_init(nullptr, n.f1, LEVEL_DBM0, n.f2,
                                                        am     ? 85
                                                        : n.f2 ? LEVEL_DBM0
                                                               : 0,
                                                        ms, 0, 0, 0, 0);
    tone_gen_state_t *g = tone_gen_init(nullptr, d);
    std::vector<int16_t> a(static_cast<std::size_t>(ms) * 8);
    tone_gen(g, a.data(), int(a.size()));
    tone_gen_free(g);
    tone_gen_descriptor_free(d);
    int64_t period = 0;
    for (int v : n.pattern) period += v;
    double power = 0;
    std::size_t on = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        int64_t ph = int64_t(i / 8) % period;
        bool sounding = false;
        for (std::size_t k = 0; k < n.pattern.size(); ++k) {
            if (ph < n.pattern[k]) {
                sounding = k % 2 == 0;
                break;
            }
            ph -= n.pattern[k];
        }
        if (!sounding)
            a[i] = 0;
        else
            power += double(a[i]) * a[i], ++on;
    }
    if (snr_db > 0) {
        power /= double(on);
        awgn_state_t *w = awgn_init_dbm0(nullptr, 4711, -20.0f);
        std::vector<double> noise(a.size());
        double np = 0;
        for (auto &v : noise) v = awgn(w), np += v * v;
        awgn_free(w);
        np /= double(noise.size());
        double scale = std::sqrt(power / np / std::pow(10.0, snr_db / 10));
        for (std::size_t i = 0; i < a.size(); ++i)
            a[i] = int16_t(std::clamp(std::lround(a[i] + noise[i] * scale), -32768L, 32767L));
    }
    return a;
}

// Seconds from the tone's start to the daemon's "BZ_TONE_DETECTED", or -1.
double detection_time(const std::vector<int16_t> &audio, int phase_ms) {
    test_env env;
    fake_driver drv;
    coordinator_init();
    audio_dev_init();
    fxo_channel *ch = fxo_create(0);
    if (!ch) return -2;
    event_recorder rec;
    rec.attach(ch);
    enable_tone_detection(ch, 0, 18);

    board b;
    b.open({dev_kind::control, 0});
    simtest::set_hook(b, 0, 1);
    b.far_answer(0);
    std::vector<uint8_t> on = simtest::le32(TONE_MODE_DEFAULT);
    b.request({dev_kind::control, 0}, VPDSP_TONE_DETECT, on.data(), on.size());
    b.advance(256 + phase_ms);
    b.take_events(0);
    int64_t t0 = b.now();
    b.play_tone_audio(0, audio, false);
    while (b.now() - t0 < LISTEN_MS) {
        b.advance(256);
        for (auto &e : b.take_events(0)) {
            drv.push_event(0, std::vector<uint8_t>(e.bytes, e.bytes + e.len));
            fw_poll_once(0);
            if (rec.count("BZ_TONE_DETECTED")) return double(b.now() - t0) / 1000;
        }
    }
    return -1;
}

std::string cell(const national_tone &n, double snr_db) {
    std::vector<int16_t> a = synthesise(n, snr_db, LISTEN_MS);
    int found = 0;
    double sum = 0;
    for (int p = 0; p < PHASES; ++p) {
        double t = detection_time(a, p * 64);
        if (t >= 0) ++found, sum += t;
    }
    char buf[64];
    if (!found) return "no";
    if (found == PHASES)
        std::snprintf(buf, sizeof buf, "yes, %.1f s", sum / found);
    else
        std::snprintf(buf, sizeof buf, "%d of %d, %.1f s", found, PHASES, sum / found);
    return buf;
}

std::string cadence_text(const cadence &c) {
    std::string s;
    for (std::size_t i = 0; i < c.size(); ++i) s += (i ? "/" : "") + std::to_string(c[i]);
    return s;
}

std::string tone_text(const national_tone &n) {
    if (n.f2 < 0) return std::to_string(n.f1) + " x " + std::to_string(-n.f2);
    if (n.f2 > 0) return std::to_string(n.f1) + " + " + std::to_string(n.f2);
    return std::to_string(n.f1);
}

std::string make_table() {
    std::ostringstream o;
    o << "# Disconnect tones: what the busy-tone analyser makes of them\n\n"
         "Made by `tests/sim/test_disconnect_tones.cpp` (run it with `ATA_UPDATE_DOCS=1` to "
         "write this\nfile again; without, the test fails when the file and the code disagree).\n\n"
         "For each country the busy and the congestion tone, with the frequencies and cadences "
         "of the ITU's\nlist of national tones (as known when the table was made; check a "
         "figure against the current\nlist before relying on it), is synthesised at "
      << LEVEL_DBM0
      << " dBm0 per tone with spandsp's tone generator, gated by its\ncadence, and played "
         "into a seized line of the simulated board clean and with white noise 20 dB\nand "
         "10 dB below the tone. The simulated DSP's call-progress detector "
         "(docs/simulated-board.md)\nturns it into tone reports; each report goes through the "
         "daemon's DSP reader and busy-tone\nanalyser, and the time is from the tone's start to "
         "\"BZ_TONE_DETECTED\", averaged over "
      << PHASES << " starts\n64 ms apart against the report clock (\"2 of " << PHASES
      << "\": only some starts were recognised). \"no\": not\nrecognised within "
      << LISTEN_MS / 1000
      << " s. \"x 16\": amplitude-modulated at 16 Hz, 85 %.\n\n"
         "| country | tone | Hz | cadence ms | clean | SNR 20 dB | SNR 10 dB |\n"
         "|---|---|---|---|---|---|---|\n";
    for (const auto &n : tones())
        o << "| " << n.country << " | " << n.kind << " | " << tone_text(n) << " | "
          << cadence_text(n.pattern) << " | " << cell(n, 0) << " | " << cell(n, 20) << " | "
          << cell(n, 10) << " |\n";
    o << "\nThe analyser counts runs of 14 to 45 samples of 16 ms after smoothing (which shortens "
         "bursts by two\nsamples and lengthens gaps by two) and wants five alike of each kind "
         "inside its 400-sample\nwindow. So bursts shorter than about 250 ms, periods longer "
         "than about 1.25 s and cadences of\nunequal bursts or gaps are not recognised. The "
         "modulated Japanese tones fail at 10 dB because\nthe troughs of the modulation sink "
         "into the noise and break the bursts up.\n";
    return o.str();
}

}  // namespace

TEST(disconnect_tones, TableInTheDocsIsWhatTheAnalyserDoes) {
    std::string table = make_table();
    // A few anchors that hold whatever the table says.
    EXPECT_NE(table.find("| United States | busy | 480 + 620 | 500/500 | yes"), std::string::npos)
        << table;
    EXPECT_NE(table.find("| Spain | busy | 425 | 200/200 | no | no | no |"), std::string::npos)
        << table;
    std::string path = std::string(ATA_SOURCE_DIR) + "/docs/disconnect-tones.md";
    if (std::getenv("ATA_UPDATE_DOCS")) {
        std::ofstream(path) << table;
        return;
    }
    std::ifstream f(path);
    std::stringstream doc;
    doc << f.rdbuf();
    EXPECT_EQ(doc.str(), table) << "docs/disconnect-tones.md is stale: run this test with "
                                   "ATA_UPDATE_DOCS=1";
}
