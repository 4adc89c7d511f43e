// The line's caller-ID standard on the manual clock: the key and its modulation, the receiver
// switched on by an idle line's alert or a ring pulse and off after its window, the caller ID
// from before the first ring kept for that ring's call and dropped when no ring follows, and
// DTMF caller ID with its codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "fake_driver.h"
#include "fxo/cid_standard.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "fxo/ring_detect.h"
#include "fxo_state/line_states.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

// An MDMF message with the number, its checksum.
bytes message(const std::string &number) {
    bytes m = {0x80, uint8_t(2 + number.size()), 0x02, uint8_t(number.size())};
    m.insert(m.end(), number.begin(), number.end());
    unsigned sum = 0;
    for (uint8_t b : m) sum += b;
    m.push_back(uint8_t(-int(sum)));
    return m;
}

// Runs one channel from driver event to log. A test calls make() first; the helpers then push raw
// records through the fake driver and one poll, and the outcome is read from the driver's requests
// and the log. Time passes only through fw_advance, which ring() and key() call themselves while
// alert() and caller_id() do not.
class CidStandard : public ::testing::Test {
  protected:
    void SetUp() override {
        coordinator_init();
        audio_dev_init();
    }
    // The key is set before the channel is created, so that the channel starts with it; nullptr
    // leaves the key absent. The channel is put into idle because alerts are for an idle line.
    fxo_channel *make(const char *standard) {
        if (standard) env.set_cfg("O_L1_CID_STANDARD", standard);
        fxo_channel *ch = fxo_create(0);
        EXPECT_NE(ch, nullptr);
        if (ch) enter_idle(ch);
        return ch;
    }
    // The poll must handle exactly one event, so each record has taken effect when this returns. A
    // failed ASSERT leaves only this helper, and the test goes on.
    void record(const bytes &r) {
        ASSERT_TRUE(drv.push_event(0, r));
        ASSERT_EQ(fw_poll_once(0), 1);
    }
    void alert(uint8_t kind) { record({DSP_EV_LINE_ALERT, 0, 0, 0, 0, 0, kind}); }
    // The number of records sets the length of the burst: at 50 ms each, 5 are a pulse of 250 ms
    // and 40 a ring of 2 s. The clock also moves after the last record.
    void ring(int records, int every_ms = 50) {
        for (int i = 0; i < records; ++i) {
            record({DSP_EV_RING, 0, 0, 0, 0, 0, 0, 0, 1});
            fw_advance(every_ms);
        }
    }
    // Sends the whole message as one last piece: byte 6 of the header is its length, byte 7 the
    // status 1 that starts the parse, and the message follows the 8 header bytes.
    void caller_id(const std::string &number) {
        bytes r = {DSP_EV_CID, 0, 0, 0, 0, 0, 0, 1};
        bytes m = message(number);
        r[6] = uint8_t(m.size());
        r.insert(r.end(), m.begin(), m.end());
        record(r);
    }
    void key(uint8_t code) {
        record({DSP_EV_KEY, 0, 0, 0, 0, 0, code});
        fw_advance(100);
    }
    // Byte 4 (on/off) and byte 5 (modulation) of each receiver setting.
    std::vector<std::pair<int, int>> receiver() const {
        std::vector<std::pair<int, int>> out;
        for (auto &r : drv.requests_for(0, VPDSP_CID_RX)) out.push_back({r.arg.at(4), r.arg.at(5)});
        return out;
    }
    // The text is matched as part of a record, so a false result also rules out longer numbers
    // that begin with these digits.
    bool delivered(const std::string &number) const {
        return env.logged("channel0 CIDReceived number " + number);
    }

    test_env env;
    fake_driver drv;
};

// The match is exact, so "ETSI" is as unknown as "v23". Both fall back to bell with a log record,
// while an absent or empty key gives bell without one.
TEST(CidStandardKey, TheKeyNamesTheStandardAndTheModulation) {
    struct row {
        const char *value;
        int standard;
        int modulation;
    } rows[] = {
        {nullptr, CID_STD_BELL, 0},
        {"", CID_STD_BELL, 0},
        {"bell", CID_STD_BELL, 0},
        {"etsi", CID_STD_ETSI, 1},
        {"etsi-dtas", CID_STD_ETSI_DTAS, 1},
        {"etsi-rpas", CID_STD_ETSI_RPAS, 1},
        {"dtmf", CID_STD_DTMF, 0},
        {"ETSI", CID_STD_BELL, 0},
        {"v23", CID_STD_BELL, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value ? r.value : "absent");
        test_env local;
        fake_driver d;
        coordinator_init();
        audio_dev_init();
        if (r.value) local.set_cfg("O_L1_CID_STANDARD", r.value);
        fxo_channel *ch = fxo_create(0);
        ASSERT_NE(ch, nullptr);
        enter_idle(ch);
        EXPECT_EQ(cid_line_standard(0), r.standard);
        // The tests for null and empty come first and keep such values away from
        // cid_standard_parse, whose negative result marks an unknown name.
        bool unknown = r.value && *r.value && cid_standard_parse(r.value) < 0;
        EXPECT_EQ(local.logged("is no caller-ID standard, taken as bell"), unknown);
        // Every setting of the receiver carries the modulation.
        fsk_detector(ch, 1);
        auto rx = d.requests_for(0, VPDSP_CID_RX);
        ASSERT_FALSE(rx.empty());
        EXPECT_EQ(rx[0].arg.at(5), r.modulation);
    }
}

TEST_F(CidStandard, AnIdleLinesAlertSwitchesTheReceiverOnForItsWindow) {
    make("etsi-dtas");
    // Start-up may have made settings of its own, so the alerts are measured by what they add to
    // this count.
    std::size_t before = receiver().size();
    alert(LINE_ALERT_REVERSAL);
    ASSERT_EQ(receiver().size(), before + 1);
    EXPECT_EQ(receiver().back(), (std::pair<int, int>{1, 1}));
    // No time passes between the two alerts, so the window ends at the same moment whichever of
    // them it is counted from.
    alert(LINE_ALERT_DTAS);  // already on: nothing new
    EXPECT_EQ(receiver().size(), before + 1);
    fw_advance(CID_ALERT_RX_MS - 1);
    EXPECT_EQ(receiver().back().first, 1);
    fw_advance(1);
    EXPECT_EQ(receiver().back(), (std::pair<int, int>{0, 1}));
    // No ring and no call came of it.
    fw_advance(20000);
    EXPECT_FALSE(env.logged("PSTNIncoming"));
}

// Each standard needs its own environment, driver and channel, which is why these are built in the
// loop. Only the number of settings is compared, so a receiver that start-up has already set does
// not matter.
TEST(CidStandardKey, AlertsMeanNothingToOtherStandards) {
    for (const char *s : {"bell", "etsi", "etsi-rpas", "dtmf"}) {
        SCOPED_TRACE(s);
        test_env local;
        fake_driver d;
        coordinator_init();
        audio_dev_init();
        local.set_cfg("O_L1_CID_STANDARD", s);
        fxo_channel *ch = fxo_create(0);
        ASSERT_NE(ch, nullptr);
        enter_idle(ch);
        std::size_t n = d.requests_for(0, VPDSP_CID_RX).size();
        ASSERT_TRUE(d.push_event(0, {DSP_EV_LINE_ALERT, 0, 0, 0, 0, 0, LINE_ALERT_REVERSAL}));
        ASSERT_EQ(fw_poll_once(0), 1);
        EXPECT_EQ(d.requests_for(0, VPDSP_CID_RX).size(), n);
    }
}

TEST_F(CidStandard, CallerIdBeforeTheRingGoesWithThatRingsCall) {
    fxo_channel *ch = make("etsi-dtas");
    alert(LINE_ALERT_REVERSAL);
    caller_id("5551234");
    EXPECT_TRUE(env.logged("channel0 caller ID kept for the next ring"));
    EXPECT_FALSE(delivered("5551234"));
    EXPECT_EQ(receiver().back().first, 0) << "off once the message is parsed";
    // The reset switches the receiver on again after this delay unless a newer setting supersedes
    // it. Switching off after the parse has to be such a setting, or the receiver would come back
    // on here.
    fw_advance(CID_RESET_DELAY_MS);
    EXPECT_EQ(receiver().back().first, 0) << "the reset after the message does not undo it";
    fw_advance(500);
    // The ring does not switch the receiver on again; its first valid window starts the call.
    std::size_t settings = receiver().size();
    ring(4);
    EXPECT_EQ(receiver().size(), settings);
    fw_advance(RING_SAMPLE_MS);
    EXPECT_TRUE(delivered("5551234"));
    EXPECT_STRNE(ch->machine.state_name, "FXO IDLE STATE");
}

// The hold time ties a number to the ring that follows it. One millisecond before its end the
// number is still kept; after it, the ring below still brings a call, but without the number.
TEST_F(CidStandard, ACallerIdWithNoRingAfterItIsNotGivenToALaterCall) {
    make("etsi-dtas");
    alert(LINE_ALERT_DTAS);
    caller_id("5551234");
    fw_advance(CID_HOLD_MS - 1);
    EXPECT_FALSE(env.logged("caller ID dropped"));
    fw_advance(1);
    EXPECT_TRUE(env.logged("channel0 caller ID dropped: no ring followed"));
    ring(10);
    fw_advance(10000);
    EXPECT_TRUE(env.logged("PSTNIncoming"));
    EXPECT_FALSE(delivered("5551234"));
}

TEST_F(CidStandard, AShortRingPulseIsAnAlertAndNoRing) {
    make("etsi-rpas");
    ring(5);  // 250 ms of ringing voltage
    EXPECT_EQ(receiver().back(), (std::pair<int, int>{1, 1}));
    // The pulse is known by the silence after it, so the verdict needs this wait, while the
    // receiver was already on during the burst. It must be, since the caller ID follows the pulse.
    fw_advance(1000);
    EXPECT_TRUE(env.logged("channel0 first burst is a ring pulse"));
    caller_id("5550001");
    EXPECT_TRUE(env.logged("caller ID kept"));
    fw_advance(500);
    ring(40);  // the first real ring, 2 s
    EXPECT_TRUE(delivered("5550001"));
}

// A pulse does start the ringing, but that ringing ends in a release and no incoming call is
// announced. The count of 2 at the end shows that the verdict is not carried over: the second
// pulse is the first burst of a new call.
TEST_F(CidStandard, APulseAloneNeverAnswersTheLine) {
    make("etsi-rpas");
    ring(5);
    fw_advance(20000);
    EXPECT_FALSE(env.logged("PSTNIncoming"));
    EXPECT_TRUE(env.logged("PSTNReleaseCall")) << "the ringing ends as any other";
    // The next call's pulse is judged afresh.
    ring(5);
    fw_advance(1000);
    EXPECT_EQ(env.count_logged("first burst is a ring pulse"), 2);
}

// Here the verdict comes from the length of the burst and is there when the 2 s are over, with no
// silence needed. No caller ID arrives, and the call is announced all the same.
TEST_F(CidStandard, ALongFirstBurstIsARingOnARingPulseLine) {
    make("etsi-rpas");
    ring(40);
    EXPECT_TRUE(env.logged("channel0 first burst is a ring"));
    fw_advance(5000);
    EXPECT_TRUE(env.logged("PSTNIncoming"));
}

TEST_F(CidStandard, DtmfCallerIdWithCodesIsKeptForTheRing) {
    make("dtmf");
    // Codes 12 and 14 are the letters A and C around the number, and digits are sent as their own
    // value. The letters must not show up in the delivered number.
    for (uint8_t k : {12, 5, 5, 5, 0, 1, 0, 0, 14}) key(k);  // A5550100C
    EXPECT_TRUE(env.logged("channel0 caller ID kept for the next ring")) << "C ends it at once";
    EXPECT_FALSE(delivered("5550100"));
    ring(4);
    fw_advance(RING_SAMPLE_MS);
    EXPECT_TRUE(delivered("5550100"));
}

TEST_F(CidStandard, DtmfReasonCodeGivesTheReason) {
    make("dtmf");
    // Code 13 is B, which opens a reason in place of a number. Such a message is kept for the ring
    // just like one with a number.
    for (uint8_t k : {13, 0, 0, 14}) key(k);  // B00C
    ring(4);
    fw_advance(RING_SAMPLE_MS);
    EXPECT_TRUE(delivered(""));
    EXPECT_TRUE(env.logged("channel0 caller ID kept"));
}

TEST_F(CidStandard, LettersAreNoCallerIdOnABellLine) {
    make(nullptr);
    for (uint8_t k : {12, 5, 5, 14}) key(k);
    // The closing letter ends nothing on this line, so the digits are given out after a pause.
    // They are delivered without any ring, not kept for one, and without the letters.
    fw_advance(1500);
    EXPECT_TRUE(delivered("55"));
}

}  // namespace
