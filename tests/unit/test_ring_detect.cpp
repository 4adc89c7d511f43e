// Ring detection: the sampling window, the answer delay, the ring-stop timer and the caller-ID
// receiver switched with the ringing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "event_recorder.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "fxo/ring_detect.h"
#include "fxo_state/line_states.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

class RingDetect : public ::testing::Test {
  protected:
    void SetUp() override {
        coordinator_init();
        audio_dev_init();
    }
    fxo_channel *make(int line = 0) {
        fxo_channel *ch = fxo_create(line);
        if (ch) enter_idle(ch);
        if (ch) rec.attach(ch);
        return ch;
    }
    void ring_records(int line, int n, uint8_t state = 1) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(drv.push_event(line, {DSP_EV_RING, 0, 0, 0, 0, 0, 0, 0, state}));
            ASSERT_EQ(fw_poll_once(0), 1);
        }
    }
    // Receiver settings sent on the line: byte 4 of each (1 on, 0 off).
    std::vector<int> receiver(int line) const {
        std::vector<int> out;
        for (auto &r : drv.requests_for(line, VPDSP_CID_RX)) out.push_back(r.arg.at(4));
        return out;
    }
    int64_t at(const std::string &name) const {
        const recorded_event *e = rec.last(name);
        return e ? e->at_ms : -1;
    }

    test_env env;
    fake_driver drv;
    event_recorder rec;
};

TEST(RingTimeline, AnswerDelayAndRingStopFromTheFirstRecords) {
    struct ring_case {
        const char *answer_t;  // "O_L1_VOIP_ANSWER_T", null: absent
        int records;           // ring records at time 0, then silence
        int64_t incoming_ms;   // -1: never
        const char *logged;    // a log text the value must give, or null
    };
    const ring_case cases[] = {
        {nullptr, 4, 4300, nullptr},
        {"", 4, 4300, nullptr},
        {"2", 4, 2300, nullptr},
        {"abc", 4, 300, nullptr},   // a non-number is 0 s
        {nullptr, 3, -1, nullptr},  // three records in the window are no ring
        {"10", 4, -1, nullptr},     // the ringing stops 6 s before the delay ends
        {"-5", 4, 300, "O_L1_VOIP_ANSWER_T -5 out of range 0-3600 s, taken as 0"},
        {"99999999999", 40, -1, "taken as 3600"},  // would overflow as milliseconds
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer_t ? c.answer_t : "absent");
        test_env local;
        fake_driver d;
        event_recorder r;
        coordinator_init();
        audio_dev_init();
        if (c.answer_t) local.set_cfg("O_L1_VOIP_ANSWER_T", c.answer_t);
        fxo_channel *ch = fxo_create(0);
        ASSERT_NE(ch, nullptr);
        enter_idle(ch);
        r.attach(ch);
        for (int i = 0; i < c.records; ++i) {
            ASSERT_TRUE(d.push_event(0, {DSP_EV_RING, 0, 0, 0, 0, 0, 0, 0, 1}));
            ASSERT_EQ(fw_poll_once(0), 1);
        }
        // The receiver comes on with the first ring record.
        ASSERT_FALSE(d.requests_for(0, VPDSP_CID_RX).empty());
        EXPECT_EQ(d.requests_for(0, VPDSP_CID_RX)[0].arg.at(4), 1);
        fw_advance(20000);
        const recorded_event *in = r.last("PSTNIncoming");
        if (c.incoming_ms < 0) {
            EXPECT_EQ(in, nullptr);
        } else {
            ASSERT_NE(in, nullptr);
            EXPECT_EQ(in->at_ms, c.incoming_ms);
        }
        const recorded_event *rel = r.last("PSTNReleaseCall");
        ASSERT_NE(rel, nullptr);
        EXPECT_EQ(rel->at_ms, 6000);
        EXPECT_EQ(r.count("PSTNReleaseCall"), 1);
        // Off at the answer or at the end, and only once.
        auto rx = d.requests_for(0, VPDSP_CID_RX);
        ASSERT_EQ(rx.size(), 2u);
        EXPECT_EQ(rx[1].arg.at(4), 0);
        if (c.logged) {
            EXPECT_TRUE(local.logged(c.logged));
        }
    }
}

TEST_F(RingDetect, RecordWithoutRingingVoltageChangesNothing) {
    fxo_channel *ch = make();
    ASSERT_NE(ch, nullptr);
    ring_records(0, 10, 0);
    fw_advance(20000);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_TRUE(receiver(0).empty());
    EXPECT_EQ(ch->ring_detect->ring_count, 0);
}

TEST_F(RingDetect, OngoingRingingArmsTheDelayOnceAndReleasesSixSecondsAfterTheLastRecord) {
    fxo_channel *ch = make();
    ASSERT_NE(ch, nullptr);
    // A record every 50 ms for 5 s: many valid windows, one answer delay.
    for (int i = 0; i < 100; ++i) {
        ring_records(0, 1);
        fw_advance(50);
    }
    EXPECT_EQ(at("PSTNIncoming"), 4300);
    EXPECT_EQ(rec.count("PSTNIncoming"), 1);
    fw_advance(20000);
    EXPECT_EQ(at("PSTNReleaseCall"), 4950 + 6000);
    // Off at the answer; ringing that goes on (nothing answered here) turns it on again until
    // the end.
    EXPECT_EQ(receiver(0), (std::vector<int>{1, 0, 1, 0}));
}

TEST_F(RingDetect, DisabledIncomingCallsGiveOnlyTheRelease) {
    env.set_cfg("O_L1_DISABLE_IN", "1");
    fxo_channel *ch = make();
    ASSERT_NE(ch, nullptr);
    ring_records(0, 4);
    fw_advance(20000);
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"PSTNReleaseCall"}));
}

TEST_F(RingDetect, ClearStopsSamplingAndAnsweringButNotTheRingStop) {
    fxo_channel *ch = make();
    ASSERT_NE(ch, nullptr);
    ring_records(0, 4);
    fw_advance(1000);  // the delay is armed
    ASSERT_EQ(ch->ring_detect->answer_pending, 1);
    pstn_ring_clear(ch->ring_detect, 0);
    EXPECT_EQ(ch->ring_detect->answer_pending, 0);
    fw_advance(20000);
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"PSTNReleaseCall"}));
    EXPECT_EQ(at("PSTNReleaseCall"), 6000);

    // With the restart flag the ring-stop timer runs again from now.
    rec.events.clear();
    pstn_ring_clear(ch->ring_detect, 1);
    fw_advance(5999);
    EXPECT_TRUE(rec.events.empty());
    fw_advance(1);
    EXPECT_EQ(rec.names(), (std::vector<std::string>{"PSTNReleaseCall"}));
    pstn_ring_clear(nullptr, 1);  // a line without a detector
}

TEST_F(RingDetect, AnswerDelayIsReadAfreshForEveryCall) {
    fxo_channel *ch = make();
    ASSERT_NE(ch, nullptr);
    ring_records(0, 4);
    fw_advance(10000);
    EXPECT_EQ(at("PSTNIncoming"), 4300);
    env.set_cfg("O_L1_VOIP_ANSWER_T", "1");
    int64_t start = fw_now_ms();
    ring_records(0, 4);
    fw_advance(10000);
    EXPECT_EQ(at("PSTNIncoming"), start + 1300);
}

TEST_F(RingDetect, RingInputIsChosenAtCreation) {
    env.set_cfg("O_L3_RING", "0x10002");
    fxo_channel *ch = make(2);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->ring_detect->ring_input, 2u);  // low 16 bits
    auto sent = drv.requests_for(2, VPDSP_RING_INPUT);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].arg, (std::vector<uint8_t>{2, 0, 0, 0}));
}

}  // namespace
