// Key, tone and caller-ID records of a line: key events, repeat suppression on the framework
// clock, DTMF caller ID on hook, busy tone and FSK caller ID reaching their events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "event_recorder.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/key_events.h"
#include "fxo/registry.h"
#include "fxo/ring_detect.h"
#include "fxo_state/line_states.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

using names = std::vector<std::string>;

// Pushes raw DSP records into the fake driver and checks the events, channel fields and log text
// that result. Small builders lay out the bytes; key_record, for instance, stores stamp 0x1234 low
// byte first, as 0x34 then 0x12. deliver() queues a record and runs the loop once, and the
// recorder collects what the channel emits. Time moves through fw_advance, which the repeat window
// and the caller-ID delay depend on. The channel's in_use decides the path of a key: set, it
// becomes a key event; clear, it is collected as caller ID.
std::vector<uint8_t> key_record(uint8_t code, uint16_t ts) {
    std::vector<uint8_t> r(8, 0);
    r[0] = DSP_EV_KEY;
    r[4] = uint8_t(ts);
    r[5] = uint8_t(ts >> 8);
    r[6] = code;
    return r;
}

class KeyEvents : public ::testing::Test {
  protected:
    // The coordinator and audio device are set up before the channel is created, and the recorder
    // is attached last, so recording begins with the line already idle.
    void SetUp() override {
        coordinator_init();
        audio_dev_init();
        ch = fxo_create(0);
        ASSERT_NE(ch, nullptr);
        enter_idle(ch);
        rec.attach(ch);
    }
    // The poll does not wait, and its result of 1 shows that the loop really served the record.
    // Records are delivered one at a time, so each is fully handled before the next.
    void deliver(const std::vector<uint8_t> &record) {
        ASSERT_TRUE(drv.push_event(0, record));
        ASSERT_EQ(fw_poll_once(0), 1);
    }

    test_env env;
    fake_driver drv;
    event_recorder rec;
    fxo_channel *ch = nullptr;
};

TEST_F(KeyEvents, KeyRecordReachesKeyProcessingWithCodeAndStamp) {
    // Without this the keys would be collected as caller ID instead of giving key events.
    ch->in_use = 1;
    deliver(key_record(11, 0x1234));
    EXPECT_EQ(rec.names(), names{"PoundKeyPress"});
    EXPECT_EQ(rec.events[0].key, "#");
    EXPECT_EQ(ch->last_key, 11);
    EXPECT_EQ(ch->last_key_ts, 0x1234);
    deliver(key_record(10, 1));
    deliver(key_record(0, 2));
    deliver(key_record(9, 3));
    deliver(key_record(12, 4));  // not a key
    EXPECT_EQ(rec.names(),
              (names{"PoundKeyPress", "StarKeyPress", "DTMFKeyPress", "DTMFKeyPress"}));
    EXPECT_EQ(rec.events[1].key, "*");
    EXPECT_EQ(rec.events[2].key, "0");
    EXPECT_EQ(rec.events[3].key, "9");
    // The log shows the code in hex, so 12 appears as c. It is logged although it gives no event.
    EXPECT_TRUE(env.logged("channel->in_use=1 key=c"));
}

TEST_F(KeyEvents, RepeatsAreDroppedByStampDistanceWithinHalfASecond) {
    struct key_report {
        uint8_t code;
        uint16_t ts;
        int after_ms;  // since the report before
    };
    struct repeat_case {
        const char *name;
        const char *gap;  // "DTMF_MIN_TGAP", null: absent
        std::vector<key_report> reports;
        int taken;
    };
    // A key is a repeat if its code is the same, it comes less than 500 ms after the last and its
    // stamp distance is neither 0 nor at least the minimum, 20 by default. From 65530 to 5 the
    // distance wraps to 11. In the sliding run 125 is compared with the dropped 110, giving 15,
    // not with 100. A configured gap counts four units each: with 10, distance 39 is dropped and
    // 40 taken. The cut value 16383 gives 65532, still within 16 bits.
    const repeat_case cases[] = {
        {"distance 10 is a repeat", nullptr, {{5, 100, 0}, {5, 110, 100}}, 1},
        {"distance equal to the minimum is new", nullptr, {{5, 100, 0}, {5, 120, 100}}, 2},
        {"the stamp wraps at 65535", nullptr, {{5, 65530, 0}, {5, 5, 100}}, 1},
        {"equal stamps are never a repeat", nullptr, {{5, 7, 0}, {5, 7, 100}}, 2},
        {"another key", nullptr, {{5, 100, 0}, {6, 101, 10}}, 2},
        {"600 ms apart", nullptr, {{5, 100, 0}, {5, 101, 600}}, 2},
        {"499 ms apart", nullptr, {{5, 100, 0}, {5, 101, 499}}, 1},
        {"500 ms apart", nullptr, {{5, 100, 0}, {5, 101, 500}}, 2},
        {"a run slides", nullptr, {{5, 100, 0}, {5, 110, 10}, {5, 125, 10}}, 1},
        {"gap 10 is 40 units", "10", {{5, 100, 0}, {5, 139, 10}, {5, 179, 10}}, 2},
        {"empty gap drops nothing", "", {{5, 100, 0}, {5, 101, 10}}, 2},
        {"negative gap is 0", "-3", {{5, 100, 0}, {5, 101, 10}}, 2},
        {"huge gap is cut", "99999999999", {{5, 100, 0}, {5, 60000, 10}}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The key outlives a case, so a case without a gap has to remove what the one before it
        // set.
        if (c.gap)
            env.set_cfg("DTMF_MIN_TGAP", c.gap);
        else
            env.unset_cfg("DTMF_MIN_TGAP");
        ch->in_use = 1;
        // No key has code 20, so the first report of a case cannot be taken as a repeat of the
        // previous case's last key.
        ch->last_key = 20;
        ch->last_key_ts = 0;
        rec.events.clear();
        for (const auto &r : c.reports) {
            fw_advance(r.after_ms);
            deliver(key_record(r.code, r.ts));
        }
        EXPECT_EQ(int(rec.events.size()), c.taken);
    }
    // The log is not cleared between cases, so these lines may come from any of them.
    EXPECT_TRUE(env.logged("DTMF_MIN_TGAP 99999999999 out of range 0-16383, taken as 16383"));
    EXPECT_TRUE(env.logged("CHECK POINT"));
    EXPECT_TRUE(env.logged("pre_timestamp=100 timestamp=110"));
}

// The result is 1 when the first time is less than 500000 microseconds after the second: 499999
// gives 1, exactly 500000 gives 0.
TEST_F(KeyEvents, TimeComparisonWrapsInUnsignedArithmetic) {
    EXPECT_EQ(t_cmp({10, 499999}, {10, 0}), 1);
    EXPECT_EQ(t_cmp({11, 0}, {10, 500001}), 1);
    EXPECT_EQ(t_cmp({11, 0}, {10, 500000}), 0);

    EXPECT_EQ(t_cmp({10, 0}, {10, 1}), 0);           // the second later: a huge difference
    // In microseconds 4294967000 lies 296 below the 32-bit limit, and 4295000000 wraps to 32704.
    // Their unsigned difference is still the true 33000, so the result is 1.
    EXPECT_EQ(t_cmp({4295, 0}, {4294, 967000}), 1);  // across the 32-bit wrap
}

TEST_F(KeyEvents, KeysWhileTheAgentRelaysAreDroppedEvenOnHook) {
    ch->agent_dtmf = 1;
    deliver(key_record(5, 100));
    ch->in_use = 1;
    deliver(key_record(6, 200));
    // Twice the 1500 ms after which collected digits are delivered, so a digit wrongly kept on
    // hook would have appeared as "CIDReceived" by now.
    fw_advance(3000);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_STREQ(ch->dtmf_cid, "");
}

TEST_F(KeyEvents, PasswordKeysAreMaskedInTheLogButStillDelivered) {
    struct Case {
        const char *name;
        int voip_auth;
        int keys_secret;  // set by entering "PSTN AUTH STATE" or "VOIP AUTH STATE"
    };
    const Case cases[] = {
        {"PSTN caller's password", 0, 1},
        {"VoIP password state", 0, 1},
        {"VoIP caller's password being relayed", 1, 0},
    };
    // Runs on across the cases in steps of 100, far above the minimum distance of 20, so no key is
    // dropped as a repeat.
    uint16_t ts = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ch->in_use = 1;
        ch->voip_auth = c.voip_auth;
        ch->keys_secret = c.keys_secret;
        env.logs.clear();
        rec.events.clear();
        deliver(key_record(7, ts += 100));
        deliver(key_record(3, ts += 100));
        deliver(key_record(11, ts += 100));
        ASSERT_EQ(rec.names(), (names{"DTMFKeyPress", "DTMFKeyPress", "PoundKeyPress"}));
        EXPECT_EQ(rec.events[0].key, "7");
        // Three keys give six masked lines, as each key is logged at two places; both have to mask
        // it.
        EXPECT_EQ(env.count_logged("key=*"), 6);
        for (auto &r : env.logs) {
            std::string text = r.text;  // the temporary root's name may hold any digit
            for (std::size_t at; (at = text.find(env.root())) != std::string::npos;)
                text.erase(at, env.root().size());
            // The pound key could show up as # or as its code 11, which is b in hex, so both are
            // searched for.
            EXPECT_EQ(text.find_first_of("73#b"), std::string::npos) << r.text;
        }
    }
    // Dialling a destination is no secret: its keys are logged.
    ch->voip_auth = 0;
    ch->keys_secret = 0;  // as "FXO DIAL STATE" leaves it
    env.logs.clear();
    deliver(key_record(7, ts += 100));
    EXPECT_TRUE(env.logged("key=7"));
}

TEST_F(KeyEvents, DtmfCallerIdOnHookIsDeliveredOneAndAHalfSecondsAfterTheLastDigit) {
    // Each digit restarts the delay. The digits come 1000 ms apart, so the string stays open until
    // the line has been quiet for 1500 ms; 1000 of these have passed when the loop ends.
    for (uint8_t code : {1, 2, 3}) {
        deliver(key_record(code, 0));
        fw_advance(1000);
    }
    EXPECT_TRUE(rec.events.empty());
    fw_advance(499);
    EXPECT_TRUE(rec.events.empty());
    fw_advance(1);
    ASSERT_EQ(rec.names(), names{"CIDReceived"});
    EXPECT_STREQ(rec.events[0].cid.number, "123");
    EXPECT_STREQ(rec.events[0].cid.name, "");
    EXPECT_STREQ(ch->dtmf_cid, "");
    EXPECT_TRUE(env.logged("CID Received"));
    // A further digit starts a new string.
    deliver(key_record(11, 0));
    fw_advance(1500);
    ASSERT_EQ(rec.count("CIDReceived"), 2);
    EXPECT_STREQ(rec.events[1].cid.number, "#");
}

TEST_F(KeyEvents, LongDtmfCallerIdIsCutToItsFields) {
    // Neighbouring codes always differ, so none of the 200 digits can be dropped as a repeat.
    for (int i = 0; i < 200; ++i) deliver(key_record(uint8_t(i % 10), 0));
    EXPECT_EQ(std::string(ch->dtmf_cid).size(), 127u);
    fw_advance(1500);
    ASSERT_EQ(rec.count("CIDReceived"), 1);
    std::string digits;
    // The digits kept are the first ones: collection stops at 127 characters, and the number field
    // takes the leading 63 of those.
    for (int i = 0; i < 63; ++i) digits += char('0' + i % 10);
    EXPECT_EQ(std::string(rec.events[0].cid.number), digits);
}

TEST_F(KeyEvents, CallerIdDigitIsRingActivityAndCancelsTheAnswerDelay) {
    for (int i = 0; i < 4; ++i) deliver({DSP_EV_RING, 0, 0, 0, 0, 0, 0, 0, 1});
    fw_advance(1000);  // the answer delay is armed
    deliver(key_record(4, 0));
    EXPECT_EQ(ch->ring_detect->answer_pending, 1);
    // The 6000 ms count from the digit, not from the last ring. The caller ID falls due at 1500 ms
    // within that time, and the release comes with the last millisecond.
    fw_advance(5999);
    EXPECT_EQ(rec.names(), names{"CIDReceived"});  // no "PSTNIncoming"
    fw_advance(1);
    EXPECT_EQ(rec.names(), (names{"CIDReceived", "PSTNReleaseCall"}));
}

TEST_F(KeyEvents, KeyRestartsBusyToneDetection) {
    // Marks at both ends of the range show that the key clears the whole history and not just its
    // newest part.
    ch->tone_history[0] = 1;
    ch->tone_history[399] = 1;
    ch->in_use = 1;
    deliver(key_record(5, 0));
    EXPECT_EQ(ch->tone_history[0], 0);
    EXPECT_EQ(ch->tone_history[399], 0);
}

TEST_F(KeyEvents, ToneReportsGoToTheAnalyserWhichReportsABusyCadence) {
    // The newest sample in bit 0: 20 samples of tone, 20 without, as 16-sample reports.
    int phase = 0;
    // 40 reports of 16 samples are 640 samples, or 16 full cycles of 40. The phase carries over
    // from one report to the next, so the cadence does not break at report edges.
    for (int report = 0; report < 40; ++report) {
        uint16_t word = 0;
        for (int b = 15; b >= 0; --b, ++phase)
            if (phase % 40 < 20) word |= uint16_t(1 << b);
        // Split over the four words: the report is their OR.
        std::vector<uint8_t> r(14, 0);
        // The four words start at bytes 6, 8, 10 and 12, low byte first. A report of 0xABCD is
        // spread as 0x0D, 0xA0 in a high byte, 0xC0, and 0x0B in a high byte; only the OR of all
        // four words restores it.
        r[0] = DSP_EV_TONE;
        r[6] = uint8_t(word & 0x0f);
        r[9] = uint8_t(word >> 8 & 0xf0);
        r[10] = uint8_t(word & 0xf0);
        r[13] = uint8_t(word >> 8 & 0x0f);
        deliver(r);
    }
    EXPECT_GT(rec.count("BZ_TONE_DETECTED"), 0);
    EXPECT_TRUE(env.logged("Busy tones is detected at line #0!!!"));
    // A report of four zero words still advances the history.
    ch->tone_history[0] = 1;
    // Each report moves the history on by 16 samples, so the mark set at index 0 must turn up at
    // 16.
    deliver({DSP_EV_TONE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(ch->tone_history[16], 1);
}

// An MDMF message as the exchange sends it: number and name.
std::vector<uint8_t> mdmf(const std::string &number, const std::string &name) {
    // The second byte is a placeholder for the length, filled in once the parameters are in place.
    std::vector<uint8_t> m = {0x80, 0};
    m.push_back(0x01);
    m.push_back(8);
    for (char c : std::string("01020304")) m.push_back(uint8_t(c));
    m.push_back(0x02);
    m.push_back(uint8_t(number.size()));
    for (char c : number) m.push_back(uint8_t(c));
    m.push_back(0x07);
    m.push_back(uint8_t(name.size()));
    for (char c : name) m.push_back(uint8_t(c));
    // The length leaves out the type and length bytes and is taken before the checksum is added.
    // For "5551234" and "ALICE" it is 10 + 9 + 7 = 26.
    m[1] = uint8_t(m.size() - 2);
    unsigned sum = 0;
    for (uint8_t b : m) sum += b;
    // The checksum is the negated sum, so that all bytes of the message together add up to 0
    // modulo 256. It has to come last, because it covers the length byte as well.
    m.push_back(uint8_t(-sum));
    return m;
}

// Status 0 marks a piece with more to follow and 1 the last piece. The data length must fit the
// single byte that holds it.
std::vector<uint8_t> cid_record(const std::vector<uint8_t> &data, uint8_t status) {
    std::vector<uint8_t> r = {DSP_EV_CID, 0, 0, 0, 0, 0, uint8_t(data.size()), status};
    for (uint8_t b : data) r.push_back(b);
    return r;
}

TEST_F(KeyEvents, CallerIdRecordsGiveOneCidReceivedPerMessage) {
    std::vector<uint8_t> m = mdmf("5551234", "ALICE");
    // The cut after 10 bytes falls inside the date parameter, with six of its eight digits sent,
    // so neither piece can be decoded alone.
    deliver(cid_record({m.begin(), m.begin() + 10}, 0));
    deliver(cid_record({m.begin() + 10, m.end()}, 1));
    ASSERT_EQ(rec.names(), names{"CIDReceived"});
    EXPECT_STREQ(rec.events[0].cid.number, "5551234");
    EXPECT_STREQ(rec.events[0].cid.name, "ALICE");
    EXPECT_STREQ(rec.events[0].cid.date_time, "01020304");
    EXPECT_TRUE(env.logged("num:5551234 name:ALICE data:01020304"));
    EXPECT_TRUE(env.logged("channel0 CIDReceived number 5551234 name ALICE"));
}

TEST_F(KeyEvents, CallerIdRecordsAreDroppedWhenIncomingCallsAreDisabled) {
    // Keys number the lines from 1, so this one belongs to channel 0.
    env.set_cfg("O_L1_DISABLE_IN", "1");
    std::vector<uint8_t> m = mdmf("5551234", "ALICE");
    deliver(cid_record(m, 1));
    EXPECT_TRUE(rec.events.empty());
    // The records are not even requested from the DSP; the check covers the whole test, set-up
    // included.
    EXPECT_TRUE(drv.requests_for(0, VPDSP_CID_RX).empty());
    // DTMF caller ID is still collected and delivered.
    deliver(key_record(7, 0));
    fw_advance(1500);
    EXPECT_EQ(rec.names(), names{"CIDReceived"});
}

}  // namespace
