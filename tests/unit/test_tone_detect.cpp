// The busy-tone analyser on its history, and the detector requests that switch it.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "audio/tone_detect.h"
#include "fake_driver.h"
#include "platform/device.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

// Feeds raw samples (oldest first) as 16-sample reports, the newest in bit 0; returns the
// result of every report.
std::vector<int> feed(uint16_t *history, const std::vector<int> &samples) {
    std::vector<int> out;
    // Only whole reports are fed. A tail of fewer than 16 samples is dropped, so callers pass
    // totals that are multiples of 16.
    for (std::size_t i = 0; i + 16 <= samples.size(); i += 16) {
        uint16_t word = 0;
        for (int b = 0; b < 16; ++b)
            if (samples[i + 15 - std::size_t(b)]) word |= uint16_t(1 << b);
        out.push_back(tone_detection_sample_analyzing(history, word));
    }
    return out;
}

// Repeats the on/off lengths until total samples exist, then cuts the overshoot: {20, 20} for 50
// gives 20 on, 20 off, 10 on. The pattern needs an even number of entries, or its last on run
// would join the first one of the next repeat, and at least one positive length, or the loop would
// not end.
std::vector<int> runs(const std::vector<int> &tone_gap, int total) {
    std::vector<int> s;
    while (int(s.size()) < total)
        for (std::size_t i = 0; i < tone_gap.size(); ++i)
            for (int k = 0; k < tone_gap[i]; ++k) s.push_back(i % 2 == 0);
    s.resize(std::size_t(total));
    return s;
}

// The index counts reports, not samples: 3 means the report that brought samples 48 to 63.
int first_true(const std::vector<int> &r) {
    for (std::size_t i = 0; i < r.size(); ++i)
        if (r[i]) return int(i);
    return -1;
}

TEST(ToneAnalyser, CadencesThatAreAndAreNotBusy) {
    struct cadence_case {
        const char *name;
        std::vector<int> pattern;  // raw samples on, off, ...
        bool busy;
    };
    const cadence_case cases[] = {
        {"20 on 20 off", {20, 20}, true},
        {"14 on 14 off: tone runs smooth to 12", {14, 14}, false},
        {"40 on 40 off: four runs fit", {40, 40}, false},
        {"steady tone", {1000, 1}, false},
        {"silence", {1, 1000}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint16_t history[TONE_HISTORY_LEN] = {};
        // 960 samples in all, so {1000, 1} never reaches its gap and {1, 1000} is a single on
        // sample followed by silence.
        std::vector<int> r = feed(history, runs(c.pattern, 16 * 60));
        EXPECT_EQ(first_true(r) >= 0, c.busy);
    }
}

TEST(ToneAnalyser, TwentyOnTwentyOffIsRecognisedOnceFiveRunsOfEachFitAndThenStays) {
    uint16_t history[TONE_HISTORY_LEN] = {};
    std::vector<int> r = feed(history, runs({20, 20}, 16 * 40));
    int first = first_true(r);
    // Above 0 rules out both -1, not recognised at all, and a result from the very first report.
    ASSERT_GT(first, 0);
    for (std::size_t i = std::size_t(first); i < r.size(); ++i) EXPECT_EQ(r[i], 1) << i;
    // Entries are 0 or 1; the newest sample sits at position 0.
    uint16_t h[TONE_HISTORY_LEN] = {};
    tone_detection_sample_analyzing(h, 0x0001);
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(h[1], 0);
    // The second report pushes the first back by 16 places, so its sample moves from 0 to 16,
    // while bit 15, the oldest of the new report, sits at 15.
    tone_detection_sample_analyzing(h, 0x8000);
    EXPECT_EQ(h[15], 1);
    EXPECT_EQ(h[16], 1);
}

// Six tone bursts of the given smoothed lengths, 20-sample gaps (22 after smoothing) between
// them, once: the tone list is exactly these lengths.
int last_report(const std::vector<int> &tones) {
    std::vector<int> s;
    for (int t : tones) {
        s.insert(s.end(), std::size_t(t + 2), 1);
        s.insert(s.end(), 20, 0);
    }
    // The padding goes in front so that the last gap keeps its length, and it makes the total a
    // multiple of 16 so that feed drops nothing. The lengths 20, 21, 20, 22, 21, 21 give 125 + 12
    // + 120 = 257 samples; 15 + 16 = 31 zeros bring them to 288, which is 18 reports.
    s.insert(s.begin(), (16 - s.size() % 16) % 16 + 16, 0);
    uint16_t history[TONE_HISTORY_LEN] = {};
    std::vector<int> r = feed(history, s);
    return r.back();
}

TEST(ToneAnalyser, FiveRunsInARowMustEachBeWithinEightPercentOfTheNext) {
    // 20 then 22 is not similar (8 x 20 = 160 is not above 100 x 2); 30 then 32 is.
    EXPECT_EQ(last_report({20, 21, 20, 22, 21, 21}), 0);
    // 8 x 30 = 240 is above 100 x 2 = 200. In the list before, 20 and 22 stand third and fourth,
    // so both groups of five neighbours among the six contain the pair that fails.
    EXPECT_EQ(last_report({30, 31, 30, 32, 31, 31}), 1);
}

TEST(ToneAnalyser, RunLengthBounds) {
    // Smoothing shortens tone runs by 2 and lengthens gaps by 2.
    struct bound_case {
        int tone, gap;
        bool busy;
    };
    const bound_case cases[] = {
        {16, 20, true},   // tone 14 counted
        {15, 20, false},  // tone 13 not
        {20, 43, true},   // gap 45 counted
        {20, 44, false},  // gap 46 not
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.tone) + "/" + std::to_string(c.gap));
        uint16_t history[TONE_HISTORY_LEN] = {};
        // 1280 samples hold 20 periods of the longest cadence, 20 + 44, so a negative result is
        // not for want of repeats.
        EXPECT_EQ(first_true(feed(history, runs({c.tone, c.gap}, 16 * 80))) >= 0, c.busy);
    }
}

class ToneRequests : public ::testing::Test {
  protected:
    void SetUp() override { fd = dev_open("/dev/vpdspctl3", 0); }
    void TearDown() override { dev_close(fd); }
    test_env env;
    fake_driver drv;
    int fd = -1;
    uint16_t history[TONE_HISTORY_LEN] = {};
};

TEST_F(ToneRequests, EnableSetsFourDetectorsThenTheMode) {
    history[5] = 1;
    EXPECT_EQ(enable_tone_detect(fd, 3, history, 0, 18), 0);
    EXPECT_EQ(history[5], 0);
    ASSERT_EQ(drv.requests.size(), 6u);
    EXPECT_EQ(drv.requests[0].code, VPDSP_TONE_DETECT);
    EXPECT_EQ(drv.requests[0].word(), 0u);
    const uint16_t numbers[] = {8, 11, 10, 12};
    for (int i = 0; i < 4; ++i) {
        const fake_request &r = drv.requests[std::size_t(i + 1)];
        EXPECT_EQ(r.code, VPDSP_TONE_DETECTOR);
        ASSERT_EQ(r.arg.size(), 40u);
        EXPECT_EQ(r.half(0), numbers[i]);
        EXPECT_EQ(r.half(1), 0);
        EXPECT_EQ(r.half(2), 18);
        EXPECT_EQ(r.half(3), numbers[i]);
        for (std::size_t b = 8; b < 40; ++b) EXPECT_EQ(r.arg[b], 0);
    }
    // A mode argument of 0 ends in 0xcab8 here, while the 7 passed below goes out unchanged.
    EXPECT_EQ(drv.requests[5].word(), 0xcab8u);
    EXPECT_TRUE(env.logged("line 3 value of threshold is 0x12"));

    drv.requests.clear();
    EXPECT_EQ(enable_tone_detect(fd, 3, history, 7, 0), 0);  // no threshold: no detectors
    ASSERT_EQ(drv.requests.size(), 2u);
    EXPECT_EQ(drv.requests[1].word(), 7u);
}

TEST_F(ToneRequests, FailuresAreLoggedAndStopTheSetUp) {
    drv.fail_next(EIO, VPDSP_TONE_DETECTOR);
    EXPECT_EQ(enable_tone_detect(fd, 3, history, 0, 18), -1);
    // One request of this code means that the opening one was sent and the closing mode was not.
    EXPECT_EQ(drv.requests_for(3, VPDSP_TONE_DETECT).size(), 1u);
    EXPECT_TRUE(env.logged("SYS ERROR: "));
    EXPECT_EQ(env.count_logged("(line 3, /dev/vpdspctl3)"), 1) << "names the line and device";
    history[0] = 1;
    drv.fail_next(EIO, VPDSP_TONE_DETECT);
    EXPECT_EQ(disable_tone_detect(fd, history), -1);
    EXPECT_EQ(env.count_logged("(line 3, /dev/vpdspctl3)"), 2);
    // The history is cleared even though the request failed.
    EXPECT_EQ(history[0], 0);
    // The injected failure is used up, so the same call now succeeds.
    EXPECT_EQ(disable_tone_detect(fd, history), 0);
    EXPECT_TRUE(env.logged("!!!!!!!!! disable tone detection !!!!!!!!!!!!!"));
}

}  // namespace
