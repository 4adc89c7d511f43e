// DTMF generation and the per-line digit queue: digit words, muting while digits are sent,
// one digit per completion event, the queue limit, and characters that cannot be sent.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "audio/dsp_control.h"
#include "audio/dtmf_queue.h"
#include "fake_driver.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

constexpr uint32_t MUTED_GAIN = 0x1a1;
constexpr uint32_t RESTORED_GAIN = 0x1b0;  // no calibration configured: -80

class DtmfQueue : public ::testing::Test {
  protected:
    void SetUp() override {
        register_audio(&s, 0);
        s.ctl_fd = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(s.ctl_fd, 0);
    }
    void TearDown() override {
        dev_close(s.ctl_fd);
        destroy_timer(s.unmute_timer);
    }

    // Digit words sent, skipping the argument-less request that precedes each of them.
    std::vector<uint32_t> digit_words() const {
        std::vector<uint32_t> out;
        for (auto &r : drv.requests_for(0, VPDSP_GEN_DTMF))
            if (!r.null_arg) out.push_back(r.word());
        return out;
    }
    std::vector<uint32_t> gains() const {
        std::vector<uint32_t> out;
        for (auto &r : drv.requests_for(0, VPDSP_SET_GAIN)) out.push_back(r.word());
        return out;
    }
    std::string queue() const { return std::string(s.dtmf_q, strnlen(s.dtmf_q, sizeof s.dtmf_q)); }

    test_env env;
    fake_driver drv;
    dsp_stream s{};
};

TEST_F(DtmfQueue, DigitWords) {
    const std::pair<char, uint32_t> cases[] = {
        {'1', 0x8101}, {'5', 0x8105}, {'9', 0x8109}, {'*', 0x810a}, {'0', 0x810b}, {'#', 0x810c},
    };
    for (auto [digit, word] : cases) {
        SCOPED_TRACE(digit);
        drv.requests.clear();
        s.dtmf_pending = 0;
        EXPECT_EQ(gen_dtmf(&s, digit), 0);
        auto reqs = drv.requests_for(0, VPDSP_GEN_DTMF);
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_TRUE(reqs[0].null_arg);
        EXPECT_FALSE(reqs[1].null_arg);
        EXPECT_EQ(reqs[1].word(), word);
        EXPECT_EQ(s.dtmf_pending, 1);
        EXPECT_TRUE(env.logged(std::string("key: ") + digit));
    }
}

TEST_F(DtmfQueue, CharactersWithoutDigitCodeSendNothing) {
    for (char c : {'A', 'D', 'a', ' ', ',', '\x01'}) {
        SCOPED_TRACE(int(c));
        EXPECT_EQ(gen_dtmf(&s, c), -1);
    }
    EXPECT_TRUE(drv.requests.empty());
    EXPECT_EQ(s.dtmf_pending, 0);
}

TEST_F(DtmfQueue, DigitsFollowCompletionEventsAndInputReturnsOneSecondAfterTheLast) {
    EXPECT_EQ(dsp_play_dtmf(&s, '1'), 0);
    EXPECT_EQ(dsp_play_dtmf(&s, '2'), 0);
    EXPECT_EQ(dsp_play_dtmf(&s, '3'), 0);
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8101}));
    EXPECT_EQ(gains(), (std::vector<uint32_t>{MUTED_GAIN}));  // muted once, for the sequence
    EXPECT_TRUE(env.logged("add dtmf_q=12"));
    EXPECT_TRUE(env.logged("add dtmf_q=123"));

    fw_advance(600);
    dtmf_queue_step(&s);
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8101, 0x8102}));
    EXPECT_EQ(queue(), "23");

    fw_advance(600);  // 1200 ms: the timer re-armed by '2' has not yet run out
    EXPECT_EQ(gains(), (std::vector<uint32_t>{MUTED_GAIN}));
    dtmf_queue_step(&s);
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8101, 0x8102, 0x8103}));

    dtmf_queue_step(&s);
    EXPECT_EQ(queue(), "");
    EXPECT_EQ(digit_words().size(), 3u);

    fw_advance(999);
    EXPECT_EQ(gains(), (std::vector<uint32_t>{MUTED_GAIN}));
    fw_advance(1);
    EXPECT_EQ(gains(), (std::vector<uint32_t>{MUTED_GAIN, RESTORED_GAIN}));
    EXPECT_EQ(s.muted, 0);

    dtmf_queue_step(&s);  // a late duplicate completion with nothing queued
    EXPECT_EQ(digit_words().size(), 3u);
}

TEST_F(DtmfQueue, QueueHoldsAtMost128Digits) {
    for (int i = 0; i < 128; ++i) ASSERT_EQ(dsp_play_dtmf(&s, char('0' + i % 10)), 0) << i;
    EXPECT_EQ(dsp_play_dtmf(&s, '7'), -1);
    EXPECT_EQ(queue().size(), 128u);  // full: no terminating 0 inside the queue
    EXPECT_EQ(s.dtmf_q[127], '7');

    dtmf_queue_step(&s);
    EXPECT_EQ(queue().size(), 127u);
    EXPECT_EQ(s.dtmf_q[127], 0);
    EXPECT_EQ(digit_words().back(), 0x8101u);  // second digit '1'
    EXPECT_EQ(dsp_play_dtmf(&s, '#'), 0);
    EXPECT_EQ(s.dtmf_q[127], '#');
}

TEST_F(DtmfQueue, CharacterWithoutCodeDoesNotBlockTheQueue) {
    dsp_play_dtmf(&s, '1');
    dsp_play_dtmf(&s, 'A');
    dsp_play_dtmf(&s, 'B');
    dsp_play_dtmf(&s, '2');
    dtmf_queue_step(&s);
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8101, 0x8102}));
    EXPECT_EQ(queue(), "2");
    EXPECT_EQ(s.dtmf_pending, 1);
}

TEST_F(DtmfQueue, LoneCharacterWithoutCodeLeavesTheQueueFreeAndTheInputRestored) {
    EXPECT_EQ(dsp_play_dtmf(&s, 'A'), 0);
    EXPECT_EQ(queue(), "");
    EXPECT_TRUE(digit_words().empty());
    EXPECT_EQ(s.dtmf_pending, 0);
    fw_advance(1000);
    EXPECT_EQ(gains(), (std::vector<uint32_t>{MUTED_GAIN, RESTORED_GAIN}));

    EXPECT_EQ(dsp_play_dtmf(&s, '4'), 0);  // starts at once, not queued behind anything
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8104}));
}

TEST_F(DtmfQueue, DigitRefusedByTheDspEndsTheSequence) {
    dsp_play_dtmf(&s, '1');
    dsp_play_dtmf(&s, '2');
    dsp_play_dtmf(&s, '3');
    drv.fail_next(EIO, VPDSP_GEN_DTMF);  // the argument-less request
    drv.fail_next(EIO, VPDSP_GEN_DTMF);  // the digit itself
    dtmf_queue_step(&s);

    EXPECT_EQ(err, EIO);
    EXPECT_TRUE(env.logged("SYS ERROR: "));
    EXPECT_EQ(queue(), "");
    EXPECT_EQ(s.dtmf_pending, 0);
    dtmf_queue_step(&s);
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8101, 0x8102}));  // '3' never tried
    fw_advance(1000);
    EXPECT_EQ(gains().back(), RESTORED_GAIN);
}

TEST_F(DtmfQueue, ClearingEmptiesTheQueueButLeavesTheUnmuteTimer) {
    dsp_play_dtmf(&s, '1');
    dsp_play_dtmf(&s, '2');
    clear_dtmf_buf(&s);
    clear_dtmf_buf(nullptr);
    EXPECT_EQ(queue(), "1") << "the digit being generated is still awaited";
    EXPECT_EQ(s.dtmf_pending, 1);
    EXPECT_EQ(gains(), (std::vector<uint32_t>{MUTED_GAIN}));

    dtmf_queue_step(&s);
    EXPECT_EQ(queue(), "");
    EXPECT_EQ(s.dtmf_pending, 0);
    EXPECT_EQ(digit_words().size(), 1u);
    fw_advance(1000);
    EXPECT_EQ(gains(), (std::vector<uint32_t>{MUTED_GAIN, RESTORED_GAIN}));

    // With nothing in flight the queue is emptied whole.
    dsp_play_dtmf(&s, '3');
    dtmf_queue_step(&s);
    clear_dtmf_buf(&s);
    EXPECT_EQ(queue(), "");
    EXPECT_EQ(s.dtmf_pending, 0);
}

TEST_F(DtmfQueue, ADigitAfterAClearWaitsForTheOneTheDspIsGenerating) {
    // "DTMF 1", then "ss" while the DSP generates it, then "DTMF 5": the 5 must not go to
    // the generator before the 1 is finished, or every such pair leaves the DSP one more
    // digit behind, for all later calls.
    dsp_play_dtmf(&s, '1');
    clear_dtmf_buf(&s);
    dsp_play_dtmf(&s, '5');
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8101}));
    EXPECT_EQ(queue(), "15");
    dtmf_queue_step(&s);
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8101, 0x8105}));
    dtmf_queue_step(&s);
    EXPECT_EQ(queue(), "");

    // A storm of such pairs keeps one digit at the DSP at a time.
    drv.requests.clear();
    for (int i = 0; i < 50; ++i) {
        dsp_play_dtmf(&s, '7');
        clear_dtmf_buf(&s);
    }
    EXPECT_EQ(digit_words().size(), 1u);
    dtmf_queue_step(&s);
    EXPECT_EQ(queue(), "");
}

TEST_F(DtmfQueue, ACompletionThatNeverComesBlocksNothing) {
    dsp_play_dtmf(&s, '1');
    clear_dtmf_buf(&s);
    dsp_play_dtmf(&s, '2');
    fw_advance(999);
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8101}));
    fw_advance(1);  // a second after the 1 started: taken as sent, the 2 follows
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x8101, 0x8102}));
    EXPECT_TRUE(env.logged("no completion for DTMF '1': taken as sent"));
    EXPECT_EQ(gains(), (std::vector<uint32_t>{MUTED_GAIN}));
    dtmf_queue_step(&s);
    fw_advance(1000);
    EXPECT_EQ(gains(), (std::vector<uint32_t>{MUTED_GAIN, RESTORED_GAIN}));

    // A closed device's completions never come: its queue is forgotten whole.
    dsp_play_dtmf(&s, '3');
    dtmf_queue_reset(&s);
    EXPECT_EQ(queue(), "");
    EXPECT_EQ(s.dtmf_pending, 0);
}

TEST_F(DtmfQueue, DigitStringIsQueuedInOrder) {
    EXPECT_EQ(dsp_play_digits(&s, nullptr), -1);
    EXPECT_EQ(dsp_play_digits(&s, ""), -1);
    EXPECT_TRUE(drv.requests.empty());
    EXPECT_EQ(dsp_play_digits(&s, "*90#"), 0);
    EXPECT_EQ(queue(), "*90#");
    for (int i = 0; i < 3; ++i) dtmf_queue_step(&s);
    EXPECT_EQ(digit_words(), (std::vector<uint32_t>{0x810a, 0x8109, 0x810b, 0x810c}));
}

}  // namespace
