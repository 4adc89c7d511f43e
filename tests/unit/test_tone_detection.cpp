// A line's busy-tone detection: the disconnect-tone setting taken at each seizure, the common
// analyser without it, the setting's cadences with it, and a refused value logged once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "event_recorder.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "fxo/tone_detection.h"
#include "fxo_state/line_states.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

class ToneDetection : public ::testing::Test {
  protected:
    void SetUp() override {
        coordinator_init();
        audio_dev_init();
        ch = fxo_create(0);
        ASSERT_NE(ch, nullptr);
        enter_idle(ch);
        rec.attach(ch);
        ch->in_use = 1;
    }
    // Tone reports of an on/off cadence in ms, 16 ms a sample, for total_ms; the time of the
    // first "BZ_TONE_DETECTED" they bring, or -1.
    int64_t play(const std::vector<int> &ms, int total_ms) {
        int period = 0;
        for (int v : ms) period += v;
        int64_t first = -1;
        // Only detections from this call count, so a test can play several stretches on one
        // channel.
        int before = rec.count("BZ_TONE_DETECTED");
        // A report covers 16 x 16 = 256 ms and a part report is not sent: 2560 ms gives 10
        // reports, 20000 ms gives 78. The cadence starts again at phase 0 on each call.
        for (int t = 0; t + 256 <= total_ms; t += 256) {
            uint16_t word = 0;
            for (int b = 0; b < 16; ++b) {
                int at = t + (15 - b) * 16, ph = at % period;
                bool on = false;
                // Walks the steps, taking each passed length off ph; even steps are tone. For
                // {200, 200} at 208 ms, ph is 208 in step 0 and 8 in step 1, so the sample is a
                // gap.
                for (std::size_t i = 0; i < ms.size(); ph -= ms[i], ++i)
                    if (ph < ms[i]) {
                        on = i % 2 == 0;
                        break;
                    }
                if (on) word |= uint16_t(1 << b);
            }
            std::vector<uint8_t> r(14, 0);
            r[0] = DSP_EV_TONE;
            // The word goes low byte first into bytes 6 and 7.
            r[6] = uint8_t(word);
            r[7] = uint8_t(word >> 8);
            EXPECT_TRUE(drv.push_event(0, r));
            // Handling each report before the next is pushed ties a detection to the report that
            // caused it.
            EXPECT_EQ(fw_poll_once(0), 1);
            // The time is that of the report's end, so the earliest possible answer is 256.
            if (first < 0 && rec.count("BZ_TONE_DETECTED") > before) first = t + 256;
        }
        return first;
    }

    test_env env;
    fake_driver drv;
    event_recorder rec;
    fxo_channel *ch = nullptr;
};

TEST_F(ToneDetection, TheSettingDecidesWhichCadencesEndACall) {
    struct row {
        const char *value;  // nullptr: the key is absent
        std::vector<int> played;
        bool ends;
    };
    // At 16 ms a sample, 200 ms is 12 or 13 samples, 10 or 11 once smoothed, under the 14 that the
    // common analyser counts; 320 ms is 20 samples, which it accepts. These two cadences therefore
    // show which detector is in use.
    const row rows[] = {
        {nullptr, {320, 320}, true},  // 20 samples on, 20 off: the common analyser
        {nullptr, {200, 200}, false},  {"", {320, 320}, true},
        {"", {200, 200}, false},       {"es", {200, 200}, true},
        {"es", {320, 320}, false},  // not a Spanish cadence
        {"in", {750, 750}, true},      {"uk", {400, 350, 225, 525}, true},
        {"200/300", {200, 300}, true}, {"auto", {700, 700}, true},
        {"auto", {1000, 4000}, false}, {"xx", {320, 320}, true},  // refused: the common analyser
        {"xx", {200, 200}, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(absent)");
        if (r.value) {
            env.set_cfg("O_L1_DISCONNECT_TONE", r.value);
        } else {
            env.unset_cfg("O_L1_DISCONNECT_TONE");
        }
        // The key has to be set or removed before this call, which is where it is read.
        ASSERT_EQ(enable_tone_detection(ch, 0, 18), 0);
        int64_t t = play(r.played, 20000);
        EXPECT_EQ(t >= 0, r.ends) << t;
        if (r.ends) {
            // With reports 256 ms apart, the latest one that passes ends at 5888 ms.
            EXPECT_LE(t, 6000);
        }
        disable_tone_detection(ch);
    }
}

TEST_F(ToneDetection, TheKeyIsReadAtEachSeizureOnly) {
    env.set_cfg("O_L1_DISCONNECT_TONE", "es");
    ASSERT_EQ(enable_tone_detection(ch, 0, 18), 0);
    env.set_cfg("O_L2_DISCONNECT_TONE", "us");  // another line's key changes nothing here
    env.unset_cfg("O_L1_DISCONNECT_TONE");
    EXPECT_GE(play({200, 200}, 8000), 0) << "the setting of the seizure holds for the call";
    disable_tone_detection(ch);
    ASSERT_EQ(enable_tone_detection(ch, 0, 18), 0);
    // With the key gone the common analyser is back, and 200 ms runs are too short for it.
    EXPECT_EQ(play({200, 200}, 8000), -1) << "the next seizure reads the key again";
}

TEST_F(ToneDetection, ARefusedValueIsLoggedOnceUntilItChanges) {
    env.set_cfg("O_L1_DISCONNECT_TONE", "zz");
    const std::string text =
        "O_L1_DISCONNECT_TONE 'zz' is not a country of the tone table (two lower-case letters "
        "such as us, de): line 0 uses the common busy-tone detector";
    for (int i = 0; i < 3; ++i) enable_tone_detection(ch, 0, 18);
    EXPECT_EQ(env.count_logged(text), 1);
    // No steps are held after a refusal, which leaves the common analyser in charge.
    EXPECT_EQ(ch->disconnect.count, 0);
    env.set_cfg("O_L1_DISCONNECT_TONE", "50/50");
    enable_tone_detection(ch, 0, 18);
    enable_tone_detection(ch, 0, 18);
    EXPECT_EQ(env.count_logged("O_L1_DISCONNECT_TONE '50/50' has a step outside 150-5000 ms"), 1);
    // Good again, then the same bad value: logged again, since it was put right in between.
    env.set_cfg("O_L1_DISCONNECT_TONE", "de");
    enable_tone_detection(ch, 0, 18);
    EXPECT_EQ(ch->disconnect.count, 2);
    env.set_cfg("O_L1_DISCONNECT_TONE", "zz");
    enable_tone_detection(ch, 0, 18);
    EXPECT_EQ(env.count_logged(text), 2);
}

TEST_F(ToneDetection, AKeyOrAReleaseRestartsTheCadenceFromNothing) {
    env.set_cfg("O_L1_DISCONNECT_TONE", "500/500");
    ASSERT_EQ(enable_tone_detection(ch, 0, 18), 0);
    // 2560 ms is about two and a half periods, too few to be recognised.
    EXPECT_EQ(play({500, 500}, 2560), -1);
    std::vector<uint8_t> key(8, 0);
    key[0] = DSP_EV_KEY;
    key[6] = 5;
    ASSERT_TRUE(drv.push_event(0, key));
    ASSERT_EQ(fw_poll_once(0), 1);
    // Without a reset the two stretches would add up to 5120 ms of cadence.
    EXPECT_EQ(play({500, 500}, 2560), -1) << "the key must have cleared the runs before it";
    disable_tone_detection(ch);
    EXPECT_EQ(ch->disconnect.run_len, 0);
    // No enable comes between: the release drops the run in progress, but the setting stays with
    // the channel.
    EXPECT_GE(play({500, 500}, 8000), 0);
    EXPECT_TRUE(env.logged("line 0: disconnect tone 500/500 recognised"));
}

}  // namespace
