// Loop detection: dead lines, polarity reversals confirmed by a fresh reading, the counters
// and stored levels, and releases inside and outside the poll.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "event_recorder.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/hook.h"
#include "fxo/loop_detect.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

using names = std::vector<std::string>;

// Releases the line as the hook action does to the loop detector.
int release(state_machine *machine, const char *, void *) {
    auto *ch = reinterpret_cast<fxo_channel *>(machine);
    loop_detect_release(ch->loop_detector);
    ch->in_use = 0;
    return 0;
}

class LoopDetect : public ::testing::Test {
  protected:
    void SetUp() override {
        coordinator_init();
        audio_dev_init();
        env.set_cfg("O_L1_LOOP_N", "2");
        env.set_cfg("O_L1_LOOP_P", "0x13");  // bit 3: only the low 4 bits count
        ch = fxo_create(0);
        ASSERT_NE(ch, nullptr);
        enter_idle(ch);
        det = ch->loop_detector;
        ASSERT_NE(det, nullptr);
        rec.attach(ch);
        levels(1, 1);
        fw_advance(100);  // polls fall on 200, 400, ... from here on, mid-interval
    }
    // The word the monitor holds and the DSP's inputs now, both the same unless told.
    void levels(int n, int p, bool dsp_too = true) {
        uint16_t word = uint16_t(0xffff & ~(1 << 2) & ~(1 << 3));
        word |= uint16_t(n << 2 | p << 3);
        gpio_state[0] = uint8_t(word);
        gpio_state[1] = uint8_t(word >> 8);
        if (dsp_too) drv.set_dsp_gpio_state(1, word);
    }
    void seize() { loop_detect_seize(det); }
    // One poll; a reversal also waits for its confirming reading.
    void poll(bool reversal = false) { fw_advance(reversal ? 500 : 200); }

    test_env env;
    fake_driver drv;
    event_recorder rec;
    fxo_channel *ch = nullptr;
    loop_detect *det = nullptr;
};

TEST_F(LoopDetect, KeysAndFirstLevels) {
    EXPECT_EQ(ch->loop_detector, det);
    EXPECT_EQ(det->channel, ch);
    EXPECT_EQ(det->n_bit, 2);
    EXPECT_EQ(det->p_bit, 0x13);
    EXPECT_EQ(get_loop_state(det), 0);  // both high
    levels(0, 1);
    EXPECT_EQ(get_loop_state(det), 1);
}

TEST_F(LoopDetect, DeadLineReportedOnceOnTheFifthPollAfterASeizureOnly) {
    for (int i = 0; i < 10; ++i) poll();  // both high from the start: nothing
    EXPECT_TRUE(rec.events.empty());

    seize();
    for (int i = 0; i < 4; ++i) poll();
    EXPECT_TRUE(rec.events.empty());
    poll();
    EXPECT_EQ(rec.names(), names{"LineDiscnt"});
    EXPECT_TRUE(env.logged("channel0 LineDiscnt"));
    for (int i = 0; i < 20; ++i) poll();
    EXPECT_EQ(rec.names(), names{"LineDiscnt"});
}

TEST_F(LoopDetect, ASeizureCountsADeadLineFromNothingWhateverTheLastCallLeft) {
    hook_up(ch);
    levels(0, 1);
    poll();
    // The far end goes: four polls without loop current, then the agent's "idle" releases
    // the line outside the poll, before the fifth.
    levels(1, 1);
    for (int i = 0; i < 4; ++i) poll();
    EXPECT_TRUE(rec.events.empty());
    fxo_hook_down(ch);
    for (int i = 0; i < 10; ++i) poll();

    // The next call: the monitor shows its older word (both high) for the first polls.
    hook_up(ch);
    poll();
    poll();
    EXPECT_TRUE(rec.events.empty()) << "a dead line reported at the seizure";
    levels(0, 1);
    poll();
    EXPECT_EQ(det->open_count, 0);
    // A line that really is dead is still reported on the fifth poll.
    levels(1, 1);
    for (int i = 0; i < 4; ++i) poll();
    EXPECT_TRUE(rec.events.empty());
    poll();
    EXPECT_EQ(rec.names(), names{"LineDiscnt"});
}

// The agent's "cnt" for a call the PSTN caller dialled seizes a line seized already: a
// reversal not yet polled (the caller hanging up just before) still counts.
TEST_F(LoopDetect, HookUpOnALineSeizedAlreadyKeepsAReversalNotYetPolled) {
    hook_up(ch);
    levels(0, 1);
    poll();
    levels(1, 0);
    hook_up(ch);
    poll(true);
    EXPECT_EQ(rec.names(), names{"LineRvs"});
    EXPECT_EQ(det->reversals, 1);

    // The automatic dialler seizes the line without restarting the detector, which may still
    // poll the on-hook line (a release inside its poll): the hook-up that follows (the far
    // end's answer) starts it from nothing.
    for (bool polled_on_hook : {false, true}) {
        SCOPED_TRACE(polled_on_hook ? "polled on hook" : "not polled");
        loop_detect_release(det);
        if (polled_on_hook) start_timer(det->poll_timer, 1);
        levels(1, 1);
        poll();
        ch->in_use = 1;
        EXPECT_FALSE(loop_detect_follows_seizure(det));
        hook_up(ch);
        EXPECT_TRUE(loop_detect_follows_seizure(det));
        EXPECT_EQ(det->open_count, 0);
        EXPECT_EQ(det->last_n, 0);
        EXPECT_EQ(det->last_p, 0);
    }
}

// The line is seized again just after a call the far end ended by a reversal: the monitor's
// word still shows that call's reversed levels until its next read. Taken for this seizure's
// levels, the normal polarity read next would count as a reversal (the far end's answer of a
// VoIP call), and the real answer later as its hang-up. Judged from the polarity the line
// showed on an earlier call, the stale word is a reversal the fresh reading does not confirm.
TEST_F(LoopDetect, ASeizureJustAfterAReversedCallJudgesFromTheLinesOwnPolarity) {
    struct {
        const char *what;
        int n, p;  // the line's own levels with current: its wiring's polarity
    } lines[] = {{"normal wiring", 0, 1}, {"wires swapped", 1, 0}};
    for (const auto &line : lines) {
        SCOPED_TRACE(line.what);
        det->normal_known = false;  // a line whose polarity is not known yet
        rec.events.clear();
        // A call long enough to show the line's polarity, ended by the far end's reversal.
        seize();
        levels(line.n, line.p);
        for (int i = 0; i < LEARN_POLLS + 2; ++i) poll();
        levels(line.p, line.n);
        poll(true);
        ASSERT_EQ(rec.names(), names{"LineRvs"});
        loop_detect_release(det);
        rec.events.clear();
        // At once the next call; the monitor has not read since.
        levels(line.n, line.p);         // the DSP
        levels(line.p, line.n, false);  // the monitor's word
        seize();
        poll(true);              // the stale word, not confirmed
        levels(line.n, line.p);  // the monitor's next read
        for (int i = 0; i < 5; ++i) poll();
        EXPECT_EQ(rec.names(), names{});
        // The far end's answer is the call's first reversal.
        levels(line.p, line.n);
        poll(true);
        EXPECT_EQ(rec.names(), names{"LineRvs"});
        loop_detect_release(det);
    }
}

// A caller who hangs up by reversal before the line's levels held teaches no polarity: the
// next call is judged from nothing, and its normal levels are no reversal.
TEST_F(LoopDetect, AReversalBeforeTheLevelsHeldTeachesNoPolarity) {
    seize();
    levels(0, 1);
    poll();
    poll();
    levels(1, 0);
    poll(true);
    ASSERT_EQ(rec.names(), names{"LineRvs"});
    EXPECT_FALSE(det->normal_known);
    loop_detect_release(det);
    rec.events.clear();
    levels(0, 1);
    seize();
    for (int i = 0; i < 5; ++i) poll();
    EXPECT_EQ(rec.names(), names{});
}

// A line rewired while the daemon runs: the first call judged from the old polarity sees a
// reversal at once, and puts the polarity in doubt; the next call is judged from nothing and
// its levels are no reversal.
TEST_F(LoopDetect, AReversalAtOnceOnALearnedLinePutsItsPolarityInDoubt) {
    seize();
    levels(0, 1);
    for (int i = 0; i < LEARN_POLLS + 2; ++i) poll();
    ASSERT_TRUE(det->normal_known);
    loop_detect_release(det);
    levels(1, 0);  // the wires swapped
    seize();
    poll(true);
    EXPECT_EQ(rec.names(), names{"LineRvs"});
    EXPECT_FALSE(det->normal_known);
    loop_detect_release(det);
    rec.events.clear();
    seize();
    for (int i = 0; i < LEARN_POLLS + 2; ++i) poll();
    EXPECT_EQ(rec.names(), names{});
    EXPECT_TRUE(det->normal_known);
    EXPECT_EQ(det->normal_n, 1);
    EXPECT_EQ(det->normal_p, 0);
}

TEST_F(LoopDetect, LoopCurrentBeforeTheFifthPollStartsTheCountAgain) {
    seize();
    for (int i = 0; i < 4; ++i) poll();
    levels(1, 0);
    poll();
    EXPECT_EQ(det->open_count, 0);
    EXPECT_TRUE(rec.events.empty());
}

TEST_F(LoopDetect, FirstReversalIsLineRvsEveryLaterOnePstnCallDrop) {
    seize();
    levels(0, 1);  // loop current: one input differs from the stored 0 and 0
    poll();
    EXPECT_TRUE(rec.events.empty());
    levels(1, 0);
    poll(true);
    EXPECT_EQ(rec.names(), names{"LineRvs"});
    levels(0, 1);
    poll(true);
    levels(1, 0);
    poll(true);
    EXPECT_EQ(rec.names(), (names{"LineRvs", "PSTNCallDrop", "PSTNCallDrop"}));
    EXPECT_EQ(det->reversals, 3);
    EXPECT_EQ(env.count_logged("channel0 PSTNCallDrop"), 2);
}

TEST_F(LoopDetect, ReversalIsCountedOnlyAfterTheConfirmingReading) {
    seize();
    levels(0, 1);
    poll();
    levels(1, 0);
    fw_advance(200);  // the poll that sees it
    EXPECT_TRUE(rec.events.empty());
    const std::size_t reads = drv.requests_for(0, VPDSP_GPIO_READ).size();
    fw_advance(299);
    EXPECT_TRUE(rec.events.empty());
    fw_advance(1);
    EXPECT_EQ(rec.names(), names{"LineRvs"});
    EXPECT_EQ(drv.requests_for(0, VPDSP_GPIO_READ).size(), reads + 1);
    // Polling goes on from the reading.
    levels(1, 1);
    for (int i = 0; i < 5; ++i) poll();
    EXPECT_EQ(rec.names(), (names{"LineRvs", "LineDiscnt"}));
}

TEST_F(LoopDetect, ReversalTheFreshReadingNoLongerShowsIsForgotten) {
    seize();
    levels(0, 1);
    poll();
    levels(1, 0, false);  // the monitor's word shows it, the DSP's inputs do not
    poll(true);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(det->reversals, 0);
    EXPECT_EQ(det->last_n, 0);
    EXPECT_EQ(det->last_p, 1);
    // A failed reading confirms nothing either.
    drv.fail_next(EIO, VPDSP_GPIO_READ);
    levels(1, 0);
    poll(true);
    EXPECT_TRUE(rec.events.empty());
    // Once the reading agrees, the reversal counts.
    poll(true);
    EXPECT_EQ(rec.names(), names{"LineRvs"});
}

TEST_F(LoopDetect, BothInputsChangingTogetherIsAReversalAndLineDiscntResetsTheCount) {
    levels(0, 0);  // from both high (fresh) to both low in one poll
    poll(true);
    EXPECT_EQ(rec.names(), names{"LineRvs"});
    seize();
    levels(1, 1);
    for (int i = 0; i < 5; ++i) poll();
    EXPECT_EQ(det->reversals, 0);
    levels(0, 0);
    poll(true);
    EXPECT_EQ(rec.names(), (names{"LineRvs", "LineDiscnt", "LineRvs"}));
}

TEST_F(LoopDetect, ReleaseInsideThePollKeepsPollingWithThePolledLevels) {
    static const state_entry releasing[] = {{"PSTNCallDrop", release}, {nullptr, nullptr}};
    seize();
    levels(0, 1);
    poll();
    levels(1, 0);
    poll(true);
    _ata_load_state(&ch->machine, "RELEASING", releasing, -1, 0, nullptr);
    levels(0, 1);
    poll(true);
    EXPECT_EQ(det->reversals, 0);
    EXPECT_EQ(det->last_n, 0);
    EXPECT_EQ(det->last_p, 1);
    // Still polled on hook: a dead line after it is seen.
    rec.attach(ch);
    rec.events.clear();
    levels(1, 1);
    for (int i = 0; i < 5; ++i) poll();
    EXPECT_EQ(rec.names(), names{"LineDiscnt"});
}

TEST_F(LoopDetect, ReleaseOutsideThePollStopsPollingAndDropsAPendingReversal) {
    seize();
    levels(0, 1);
    poll();
    levels(1, 0);
    fw_advance(200);  // reversal seen, waiting for its reading
    release(&ch->machine, "IPPINFO_IDLE", nullptr);
    fw_advance(300);
    EXPECT_TRUE(rec.events.empty());
    levels(0, 1);
    for (int i = 0; i < 10; ++i) poll();
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(det->last_n, 0);
    EXPECT_EQ(det->last_p, 0);
}

// The caller hangs up by a reversal and the handler releases the seized line: the detector
// stays re-armed as the release left it, so the on-hook line is no lost line a second later.
TEST_F(LoopDetect, ReleaseOfTheSeizedLineByAReversalStopsPolling) {
    static const state_entry hanging_up[] = {{"LineRvs", release}, {nullptr, nullptr}};
    _ata_load_state(&ch->machine, "CALL", hanging_up, -1, 0, nullptr);
    ch->in_use = 1;
    seize();
    levels(0, 1);
    poll();
    levels(1, 0);
    poll(true);
    EXPECT_EQ(det->last_n, 0);
    EXPECT_EQ(det->last_p, 0);
    EXPECT_EQ(fw_timer_remaining_ms(det->poll_timer), -1);
    rec.attach(ch);
    rec.events.clear();
    levels(1, 1);  // on hook: no current
    for (int i = 0; i < 10; ++i) poll();
    EXPECT_TRUE(rec.events.empty());
}

}  // namespace
