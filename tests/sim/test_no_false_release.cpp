// What must never end a call: speech, music (a melody, drum beats of 100-140 bpm, a staccato
// beat of 392-659 Hz notes) and every ring-back and dial tone of the national tone table,
// played for 30 s into a connected line of the simulated board, through the simulated DSP's
// call-progress detector and the daemon's busy-tone detection, with the line's
// "O_L%d_DISCONNECT_TONE" absent, set to "auto" and set to each country.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "audio/cadence_detect.h"
#include "call_audio.h"
#include "disconnect_harness.h"
#include "tone_band_detector.h"

using namespace simtest;

namespace {

constexpr int PLAY_MS = 30000;

struct signal {
    std::string name;
    std::vector<int16_t> audio;
};

std::vector<signal> signals() {
    std::vector<signal> out = {
        {"speech, a man's voice", speech_audio(PLAY_MS, 120)},
        {"speech, a woman's voice", speech_audio(PLAY_MS, 210)},
        {"a melody of plucked notes", melody_audio(PLAY_MS)},
        {"staccato beat of 392-659 Hz notes, 120 bpm", staccato_audio(PLAY_MS, 120)},
        {"staccato beat, 100 bpm", staccato_audio(PLAY_MS, 100)},
        {"staccato beat, 140 bpm", staccato_audio(PLAY_MS, 140)},
        {"drums, 100 bpm", drums_audio(PLAY_MS, 100)},
        {"drums, 120 bpm", drums_audio(PLAY_MS, 120)},
        {"drums, 140 bpm", drums_audio(PLAY_MS, 140)},
    };
    std::size_t n;
    const national_tones *t = national_tone_table(&n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(
            {std::string(t[i].code) + " ring-back", national_tone_audio(t[i].ringback, PLAY_MS)});
        out.push_back(
            {std::string(t[i].code) + " dial tone", national_tone_audio(t[i].dial, PLAY_MS)});
    }
    return out;
}

// Every setting: absent, "auto" and each country.
std::vector<const char *> settings() {
    std::vector<const char *> out = {nullptr, "auto"};
    std::size_t n;
    const national_tones *t = national_tone_table(&n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(t[i].code);
    return out;
}

TEST(NoFalseRelease, SpeechMusicRingBackAndDialToneNeverEndACall) {
    disconnect_line line;
    std::vector<const char *> all = settings();
    for (const signal &s : signals()) {
        SCOPED_TRACE(s.name);
        auto heard = std::make_shared<const std::vector<uint8_t>>(sim::tone_band_samples(s.audio));
        std::vector<tone_report> reports = board_reports(heard, 0, PLAY_MS);
        ASSERT_GE(reports.size(), std::size_t(PLAY_MS / 256 - 1));
        for (const char *setting : all)
            EXPECT_EQ(line.release_after(reports, setting), -1)
                << "ended the call with the key " << (setting ? setting : "absent");
    }
}

// The call-progress detector hears the tones as tone, and music and speech at most in bits too
// short to be a step of any setting: a drum, a plucked note or a voice is not a steady tone.
TEST(NoFalseRelease, TheDetectorHearsTonesAndNotMusicOrSpeech) {
    std::size_t n;
    const national_tones *t = national_tone_table(&n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(t[i].code);
        std::vector<uint8_t> dial = sim::tone_band_samples(national_tone_audio(t[i].dial, 3000));
        int on = 0;
        for (uint8_t v : dial) on += v;
        int period = 0, sounding = 0;
        for (int k = 0; k < t[i].dial.cadence.steps; ++k)
            period += t[i].dial.cadence.ms[k], sounding += k % 2 ? 0 : t[i].dial.cadence.ms[k];
        double share = period ? double(sounding) / period : 1.0;
        EXPECT_GE(on, int(share * double(dial.size()) * 0.9)) << "of " << dial.size();
    }
    // Modulated tones of 16-25 Hz, clean and in noise, count as tone too.
    for (national_tone m : {national_tone{400, -16, {}}, national_tone{425, -20, {}},
                            national_tone{425, -25, {}}, national_tone{400, -25, {}}}) {
        for (double snr : {0.0, 20.0}) {
            SCOPED_TRACE(std::to_string(m.f1) + " x " + std::to_string(-m.f2) + " at SNR " +
                         std::to_string(int(snr)));
            std::vector<int16_t> a = national_tone_audio(m, 2000);
            if (snr > 0) add_noise_at_snr(&a, snr);
            std::vector<uint8_t> h = sim::tone_band_samples(a);
            int on = 0;
            for (uint8_t v : h) on += v;
            EXPECT_GE(on, int(double(h.size()) * 0.9)) << "of " << h.size();
        }
    }
    // The shortest run any setting counts for a step.
    int tol = std::max(MIN_CADENCE_STEP_MS * CADENCE_TOLERANCE_PERCENT / 100,
                       CADENCE_TOLERANCE_SAMPLES * CADENCE_SAMPLE_MS);
    int shortest = (MIN_CADENCE_STEP_MS - tol) / CADENCE_SAMPLE_MS;
    for (const signal &s : signals()) {
        if (s.name.find("ring-back") != std::string::npos ||
            s.name.find("dial") != std::string::npos)
            continue;
        SCOPED_TRACE(s.name);
        std::vector<uint8_t> h = sim::tone_band_samples(s.audio);
        int run = 0, longest = 0;
        for (uint8_t v : h) longest = std::max(longest, run = v ? run + 1 : 0);
        EXPECT_LT(longest, shortest) << "samples of tone in a row";
    }
}

}  // namespace
