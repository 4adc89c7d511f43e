// The board model in-process, on its own stepped clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <thread>

#include "busy_oracle.h"
#include "platform/byte_order.h"
#include "sim_helpers.h"

using namespace sim;
using simtest::BoardTest;
using simtest::halves;
using simtest::le32;
using simtest::rd16;

// ---- requests ----------------------------------------------------------------------------------

TEST_F(BoardTest, RecordsEveryRequestWithLineCodeArgumentAndTime) {
    // The clock leaves zero before the request, so a time field left at 0 could not pass for the
    // real 1234.
    b.advance(1234);
    ASSERT_EQ(req32(2, VPDSP_GEN_TONE, 0x80000000).result, 0);
    auto r = b.requests(2, VPDSP_GEN_TONE);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].dev, ctl(2));
    EXPECT_EQ(r[0].word(), 0x80000000u);
    EXPECT_EQ(r[0].time_ms, 1234);
    EXPECT_EQ(b.last_tone(2), 0x80000000u);
    EXPECT_TRUE(b.requests(3).empty());
}

// Every row goes to the same board once, in table order. An accepted row must give result 0 and
// error 0, a refused one result -1 with its errno.
TEST_F(BoardTest, AcceptsTheDriverTableAndRefusesWhatItDoesNotKnow) {
    struct row {
        dev_id dev;
        unsigned long code;
        std::vector<uint8_t> arg;
        int error;  // 0: accepted
    };
    const row rows[] = {
        {ctl(0), VPDSP_GEN_TONE, le32(2), 0},
        {ctl(0), VPDSP_GEN_DTMF, le32(0x8105), 0},
        {ctl(0), VPDSP_MUTE, le32(1), 0},
        {ctl(0), VPDSP_SET_GAIN, le32(0x1a1), 0},
        {ctl(0), VPDSP_SET_EC, le32(64), 0},
        {ctl(0), VPDSP_DTMF_DETECT, le32(3), 0},
        {ctl(0), VPDSP_RING_INPUT, halves({5, 0}), 0},
        {ctl(0), VPDSP_TONE_DETECT, le32(0xcab8), 0},
        {ctl(0), VPDSP_TONE_DETECTOR, std::vector<uint8_t>(40, 0), 0},
        {ctl(0), VPDSP_TONE_DESC, std::vector<uint8_t>(28, 0), 0},
        {ctl(0), VPDSP_INPUT_CTRL, le32(0x11f), 0},
        {ctl(0), VPDSP_CID_RX, {1, 0, 0, 13, 1, 0}, 0},
        {ctl(0), VPDSP_GPIO_WRITE, halves({1, 1, 0, 0}), 0},
        {ctl(0), VPDSP_GPIO_CONFIG2, halves({0, 0x3c0}), 0},
        {ctl(0), VPDSP_GPIO_READ, halves({0xa0, 0}), 0},
        {ctl(0), VPDSP_GPIO_CONFIG, le32(0x111), 0},
        {data(0), VPDSP_PLAY_MODE, le32(PLAY_MODE_START), 0},
        {data(0), VPDSP_PLAY_MODE, le32(PLAY_MODE_STOP), 0},
        {gpio(), GPIO_REQ_READ, std::vector<uint8_t>(8, 0), 0},
        {gpio(), GPIO_REQ_WRITE, std::vector<uint8_t>(8, 0), 0},
        // unknown codes, and codes sent to the wrong device
        {ctl(0), 0x40045699, le32(0), EINVAL},
        {ctl(0), VPDSP_PLAY_MODE, le32(PLAY_MODE_START), EINVAL},
        {data(0), VPDSP_GEN_TONE, le32(0), EINVAL},
        {gpio(), 2, std::vector<uint8_t>(8, 0), EINVAL},
        // values the driver does not know
        {ctl(0), VPDSP_GEN_DTMF, le32(0x810d), EINVAL},
        {ctl(0), VPDSP_GEN_DTMF, le32(0x0005), EINVAL},
        {ctl(0), VPDSP_DTMF_DETECT, le32(9), EINVAL},
        {data(0), VPDSP_PLAY_MODE, le32(1), EINVAL},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.code);
        auto res = req(r.dev, r.code, r.arg);
        EXPECT_EQ(res.result, r.error ? -1 : 0);
        EXPECT_EQ(res.error, r.error);
    }
    auto all = b.requests();
    // Refused requests are logged as well, so the log is as long as the table. The two checks
    // after this look at the last entry, so the final row of the table has to stay one that is
    // refused with EINVAL.
    ASSERT_EQ(all.size(), std::size(rows));
    EXPECT_EQ(all.back().result, -1);
    EXPECT_EQ(all.back().error, EINVAL);
}

TEST_F(BoardTest, NullArgumentOnlyForDtmfReset) {
    // A null pointer with length 0 is the reset form of the DTMF request and is logged with
    // null_arg set. The same call with the tone code must fail with EFAULT.
    EXPECT_EQ(b.request(ctl(1), VPDSP_GEN_DTMF, nullptr, 0).result, 0);
    auto r = b.request(ctl(1), VPDSP_GEN_TONE, nullptr, 0);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.error, EFAULT);
    EXPECT_TRUE(b.requests(1, VPDSP_GEN_DTMF)[0].null_arg);
}

TEST_F(BoardTest, GpioDeviceReadsPinLevelsAndRecordsDrivenLeds) {
    // The argument is two 32-bit little-endian words, pin number then level. The level byte starts
    // as 0xff, a value that no pin level has, so reading 1 proves that the board wrote it.
    std::vector<uint8_t> a = {5, 0, 0, 0, 0xff, 0, 0, 0};
    ASSERT_EQ(b.request(gpio(), GPIO_REQ_READ, a.data(), a.size()).result, 0);
    EXPECT_EQ(a[4], 1);  // undriven pins read high
    b.set_pin_level(5, 0);
    // The first read left 1 here, so the byte is set to 0xff again before the second read.
    a[4] = 0xff;
    b.request(gpio(), GPIO_REQ_READ, a.data(), a.size());
    EXPECT_EQ(a[4], 0);

    wiring w = b.get_wiring(3);
    // The pin is the line's LED and the level word is 0. A driven pin then reports 0, while the
    // untouched p_led reports -1, which stands for not driven yet.
    std::vector<uint8_t> lit = {w.led, 0, 0, 0, 0, 0, 0, 0};
    b.advance(700);
    ASSERT_EQ(b.request(gpio(), GPIO_REQ_WRITE, lit.data(), lit.size()).result, 0);
    EXPECT_EQ(b.led_level(w.led), 0);
    EXPECT_EQ(b.led_level(w.p_led), -1);
    line_status s = b.status(3);
    EXPECT_EQ(s.led, 0);
    EXPECT_EQ(s.p_led, -1);
    EXPECT_EQ(s.led_changed_ms, 700);
    // The GPIO device belongs to no single line, so its requests are logged under GPIO_LINE.
    EXPECT_EQ(b.requests(GPIO_LINE, GPIO_REQ_WRITE).size(), 1u);
}

// ---- hook relay and loop current ---------------------------------------------------------------

TEST_F(BoardTest, HookRelayFollowsTheConfiguredPinOnly) {
    wiring w = b.get_wiring(2);
    w.hook_pin = 0x12;  // port 1, bit 2
    b.set_wiring(2, w);
    // Another bit of the same port leaves the relay alone.
    req(ctl(2), VPDSP_GPIO_WRITE, halves({1, 1 << 3, 1 << 3, 0}));
    EXPECT_FALSE(b.off_hook(2));
    req(ctl(2), VPDSP_GPIO_WRITE, halves({1, 1 << 2, 1 << 2, 0}));
    EXPECT_TRUE(b.off_hook(2));
    // Bit 3 from the first write survives the second, whose mask covers bit 2 alone: 0x08 | 0x04 =
    // 0x0c.
    EXPECT_EQ(b.gpio_latch(1, 1), 0x0c);
    // Lines 0-3 share one DSP: line 0's device reaches line 2's relay.
    req(ctl(0), VPDSP_GPIO_WRITE, halves({1, 1 << 2, 0, 0}));
    EXPECT_FALSE(b.off_hook(2));
    // The other group's DSP has its own pins.
    req(ctl(4), VPDSP_GPIO_WRITE, halves({1, 1 << 2, 1 << 2, 0}));
    EXPECT_FALSE(b.off_hook(2));
    EXPECT_TRUE(b.off_hook(6));
}

// The two inputs are active low. Normal polarity pulls N low, reversed polarity pulls P low, and
// without loop current both read high.
TEST_F(BoardTest, LoopInputsFollowSeizureReversalAndUnplugging) {
    wiring w = b.get_wiring(1);
    w.loop_n = 9;
    w.loop_p = 12;
    b.set_wiring(1, w);
    // Picks N from bit 9 and P from bit 12, matching the wiring set above.
    auto levels = [&] {
        uint16_t word = read_gpio_word(1);
        return std::pair<int, int>((word >> 9) & 1, (word >> 12) & 1);
    };
    using lv = std::pair<int, int>;        // N, P
    EXPECT_EQ(read_gpio_word(1), 0xffff);  // on hook: no loop current anywhere
    hook(1, 1);
    EXPECT_EQ(levels(), lv(0, 1));
    // Setting bit 9 again must give back 0xffff, which shows that the seizure cleared that bit and
    // no other.
    EXPECT_EQ(read_gpio_word(1) | (1 << 9), 0xffff);  // nothing else moved
    b.far_answer(1);
    EXPECT_EQ(levels(), lv(1, 0));
    // This kind of hangup turns the polarity back to normal but keeps the current flowing, unlike
    // the open kind further down, after which both inputs read high.
    b.far_hangup(1, hangup_mode::reversal);
    EXPECT_EQ(levels(), lv(0, 1));
    b.set_plugged(1, false);
    EXPECT_EQ(levels(), lv(1, 1));
    EXPECT_FALSE(b.loop(1).current);
    b.set_plugged(1, true);
    EXPECT_EQ(levels(), lv(0, 1));
    b.far_hangup(1, hangup_mode::open);
    EXPECT_EQ(levels(), lv(1, 1));
    // After an open hangup the loop stays dead for this seizure, so the line has to go on hook
    // before a new one can bring the current back.
    hook(1, 0);
    hook(1, 1);  // a new seizure closes the loop again
    EXPECT_EQ(levels(), lv(0, 1));
    hook(1, 0);
    EXPECT_EQ(levels(), lv(1, 1));
    // Group 2 reads its own word.
    hook(5, 1);
    EXPECT_EQ(read_gpio_word(1), 0xffff);
    EXPECT_NE(read_gpio_word(5), 0xffff);
}

// ---- ringing ------------------------------------------------------------------------------------

TEST_F(BoardTest, RingRecordsFollowTheCountryCadence) {
    struct row {
        const char *country;
        std::vector<int64_t> burst_starts;  // within the first 7 s
        int64_t first_burst_ms;
    };
    // The starts follow from the on and off times: us rings for 2000 ms and starts again at 6000,
    // so its pause is 4000 ms. The uk pair of bursts at 0 and 600 repeats every 3000 ms.
    const row rows[] = {
        {"us", {0, 6000}, 2000},
        {"uk", {0, 600, 3000, 3600, 6000, 6600}, 400},
        {"de", {0, 5000}, 1000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.country);
        // A fresh board for each country starts its clock at 0, so bb.now() compares directly with
        // the table.
        sim::board bb;
        ASSERT_EQ(bb.open(ctl(0)), 0);
        std::vector<uint8_t> in = halves({0, 0});
        bb.request(ctl(0), VPDSP_RING_INPUT, in.data(), in.size());
        ring_spec spec;
        spec.pattern = *ring_cadence(r.country);
        ASSERT_TRUE(bb.ring(0, spec));
        std::vector<int64_t> on_times, starts;
        bool on = false;
        for (int t = 0; t < 7000; t += 10) {
            // Events are taken before the clock moves, so the record made at the moment of ringing
            // is stamped 0. Advancing first would shift every start by 10 ms.
            for (auto &e : bb.take_events(0)) {
                if (e.bytes[0] != DSP_EV_RING) continue;
                // Byte 8 tells a ringing record from the one that ends a burst. Records repeat
                // during a burst, so a start is noted just at the change from off to on.
                if (e.bytes[8]) {
                    if (!on) starts.push_back(bb.now());
                    on = true;
                    on_times.push_back(bb.now());
                } else {
                    on = false;
                }
            }
            bb.advance(10);
        }
        EXPECT_EQ(starts, r.burst_starts);
        // One record every 50 ms while the bell rings.
        int first_burst = 0;
        // The comparison is strict because the records of a us burst fall at 0, 50 and so on up to
        // 1950, which makes 2000 / 50 = 40. The uk burst gives 8 and the de burst 20.
        for (int64_t t : on_times) first_burst += t < r.first_burst_ms;
        EXPECT_EQ(first_burst, r.first_burst_ms / 50);
    }
}

// The board delivers ring records only while the input the DSP listens on matches the one the line
// is wired to. The call itself rings on regardless, so changing either side during the call starts
// or stops the records without a new ring().
TEST_F(BoardTest, RingingFollowsTheRingInputAndEndsWhenAnswered) {
    wiring w = b.get_wiring(0);
    w.ring_input = 3;  // the line's ringing reaches the DSP on input 3
    b.set_wiring(0, w);
    open_ctl(0);
    ASSERT_TRUE(b.ring(0));
    EXPECT_TRUE(of_type(run(0, 500), DSP_EV_RING).empty());  // listening on input 0
    EXPECT_TRUE(b.ringing(0));

    req(ctl(0), VPDSP_RING_INPUT, halves({3, 0}));
    EXPECT_FALSE(of_type(run(0, 500), DSP_EV_RING).empty());

    w.ring_input = 4;  // the line is wired to another input
    b.set_wiring(0, w);
    EXPECT_TRUE(of_type(run(0, 500), DSP_EV_RING).empty());
    w.ring_input = 3;
    b.set_wiring(0, w);

    EXPECT_EQ(b.call(0), call_state::ringing);
    hook(0, 1);
    EXPECT_EQ(b.call(0), call_state::connected);
    EXPECT_FALSE(b.ringing(0));
    // Drops the records queued before the answer, so that what the next run returns can only have
    // been produced after it.
    b.take_events(0);
    EXPECT_TRUE(of_type(run(0, 8000), DSP_EV_RING).empty());
    EXPECT_FALSE(b.ring(0));  // a seized line does not ring
}

TEST_F(BoardTest, AnyInputRingsOnTheInputTheDspStartsWith) {
    open_ctl(0);  // default wiring: any input; no ring input chosen yet
    ASSERT_TRUE(b.ring(0));
    EXPECT_FALSE(of_type(run(0, 500), DSP_EV_RING).empty());
}

TEST_F(BoardTest, CallerGivesUpAfterMaxBursts) {
    open_ctl(0);
    req(ctl(0), VPDSP_RING_INPUT, halves({0, 0}));
    ring_spec spec;
    // One burst and its pause take 2000 ms, so a 6000 ms run has room for three. It is max_bursts
    // that ends the ringing after two, which gives 2 * 1000 / 50 = 40 records with byte 8 set.
    spec.pattern = {1000, 1000};
    spec.max_bursts = 2;
    b.ring(0, spec);
    auto rings = of_type(run(0, 6000), DSP_EV_RING);
    int on = 0;
    for (auto &e : rings) on += e.e.bytes[8] != 0;
    EXPECT_EQ(on, 40);
    EXPECT_EQ(b.call(0), call_state::idle);
}

// ---- caller ID ----------------------------------------------------------------------------------

static unsigned byte_sum(const std::vector<uint8_t> &m) {
    return std::accumulate(m.begin(), m.end(), 0u) & 0xff;
}

TEST(CidMessageTest, BuildsSdmfAndMdmfWithChecksum) {
    struct row {
        caller_id c;
        std::vector<uint8_t> head;  // everything before the checksum
    };
    // Joins the parts into one byte vector. Binary bytes and digits stay in separate literals
    // because a hex escape would swallow the digits after it, and a part with an embedded zero
    // byte needs its explicit length.
    auto bytes = [](std::initializer_list<std::string> parts) {
        std::vector<uint8_t> v;
        for (auto &p : parts) v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    // The second byte counts what follows it up to the checksum. For sdmf that is 8 + 10 = 18 =
    // 0x12. In mdmf each parameter adds a type and a length byte, so BOB's message has (2 + 8) +
    // (2 + 7) + (2 + 3) = 24 = 0x18.
    std::vector<row> rows = {
        {{cid_format::sdmf, "01011200", "5551234567", ""},
         bytes({"\x04\x12", "01011200", "5551234567"})},
        {{cid_format::mdmf, "01011200", "5551234", "BOB"},
         bytes({std::string("\x80\x18\x01\x08", 4), "01011200", "\x02\x07", "5551234", "\x07\x03",
                "BOB"})},
        // an empty field adds no parameter
        {{cid_format::mdmf, "", "123", ""}, bytes({std::string("\x80\x05\x02\x03", 4), "123"})},
        {{cid_format::mdmf, "", "", ""}, bytes({std::string("\x80\x00", 2)})},
    };
    for (const row &r : rows) {
        std::vector<uint8_t> m = cid_message(r.c);
        ASSERT_EQ(m.size(), r.head.size() + 1);
        EXPECT_TRUE(std::equal(r.head.begin(), r.head.end(), m.begin()));
        EXPECT_EQ(byte_sum(m), 0u);  // two's-complement checksum
        // The three bytes left out of the length are the message type, the length itself and the
        // checksum.
        EXPECT_EQ(m[1], m.size() - 3);
    }
    caller_id bad{cid_format::mdmf, "01011200", "555", "X"};
    bad.bad_checksum = true;
    EXPECT_NE(byte_sum(cid_message(bad)), 0u);
    // DTMF caller ID is sent as key presses, so there is no message to build.
    EXPECT_TRUE(cid_message({cid_format::dtmf, "", "123", ""}).empty());
}

class CidTest : public BoardTest {
  protected:
    void SetUp() override {
        open_ctl(0);
        req(ctl(0), VPDSP_RING_INPUT, halves({0, 0}));
        req(ctl(0), VPDSP_DTMF_DETECT, le32(3));
    }
    // Byte 4 of the six is the switch, 1 for on and 0 for off.
    void receiver(bool on) { req(ctl(0), VPDSP_CID_RX, {1, 0, 0, 13, uint8_t(on), 0}); }
    // One caller ID record: its payload, its status and the time it was taken. Status 0 means more
    // follows, 1 marks the last data piece and 2 an empty piece that closes the message.
    struct piece {
        std::vector<uint8_t> data;
        int status;
        int64_t t;
    };
    // Keeps the caller ID records and cuts the payload out of each: byte 6 holds its length, byte
    // 7 the status, and the data starts at byte 8.
    std::vector<piece> pieces(const std::vector<simtest::timed_event> &evs) {
        std::vector<piece> out;
        for (auto &e : of_type(evs, DSP_EV_CID))
            out.push_back({std::vector<uint8_t>(e.e.bytes + 8, e.e.bytes + 8 + e.e.bytes[6]),
                           e.e.bytes[7], e.t});
        return out;
    }
};

TEST_F(CidTest, FskPiecesArriveAfterTheFirstRingWhileTheReceiverIsOn) {
    caller_id c{cid_format::mdmf, "03151230", "5551234", "ALICE"};
    c.piece_size = 8;
    receiver(true);
    ring_spec spec;
    spec.cid = c;
    b.ring(0, spec);
    auto ps = pieces(run(0, 6000));
    std::vector<uint8_t> all, want = cid_message(c);
    for (auto &p : ps) all.insert(all.end(), p.data.begin(), p.data.end());
    EXPECT_EQ(all, want);
    // The division rounds up. This message has (2 + 8) + (2 + 7) + (2 + 5) = 26 bytes of
    // parameters and 3 more around them, so 29 bytes make pieces of 8, 8, 8 and 5.
    ASSERT_EQ(ps.size(), (want.size() + 7) / 8);
    for (std::size_t i = 0; i + 1 < ps.size(); ++i) EXPECT_EQ(ps[i].status, 0);
    EXPECT_EQ(ps.back().status, 1);
    EXPECT_GT(ps.front().t, 2000);  // between the first and the second ring
    EXPECT_LT(ps.back().t, 6000);
}

// The transmission does not wait for the receiver. What is sent while it is off is gone, and
// switching it on later yields just the remaining pieces.
TEST_F(CidTest, PiecesAreLostWhileTheReceiverIsOff) {
    caller_id c{cid_format::sdmf, "03151230", "5551234567", ""};
    c.piece_size = 4;
    ring_spec spec;
    spec.cid = c;
    b.ring(0, spec);
    auto first = pieces(run(0, 2950));  // receiver off: the first piece goes nowhere
    EXPECT_TRUE(first.empty());
    receiver(true);
    auto rest = pieces(run(0, 3000));
    ASSERT_FALSE(rest.empty());
    // The message is 8 + 10 + 3 = 21 bytes, or six pieces of at most 4, so fewer than six may
    // arrive. The last one still carries status 1.
    EXPECT_LT(rest.size(), (cid_message(c).size() + 3) / 4);
    EXPECT_EQ(rest.back().status, 1);
}

TEST_F(CidTest, TwoBytePiecesComeSwappedAndAnEndPieceCanCloseTheMessage) {
    caller_id c{cid_format::sdmf, "01010000", "1234", ""};
    c.piece_size = 2;
    c.end_piece = true;
    receiver(true);
    ring_spec spec;
    spec.cid = c;
    // The spec is changed here, after c was assigned to it. The message now comes ahead of the
    // first burst, which is why 1500 ms are enough to collect it.
    spec.cid->before_ring = true;
    b.ring(0, spec);
    auto ps = pieces(run(0, 1500));
    std::vector<uint8_t> m = cid_message(c);  // 15 bytes: seven swapped pairs and one byte
    // Fifteen bytes in pairs make eight data pieces, and the closing piece is the ninth. With a
    // closing piece the last data piece keeps status 0, and the end is told by status 2 alone.
    ASSERT_EQ(ps.size(), 9u);
    EXPECT_EQ(ps[0].data, (std::vector<uint8_t>{m[1], m[0]}));
    EXPECT_EQ(ps[7].data, (std::vector<uint8_t>{m[14]}));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ps[i].status, 0);
    EXPECT_TRUE(ps[8].data.empty());
    EXPECT_EQ(ps[8].status, 2);
}

// These digits arrive as ordinary key records, which needs the DTMF detection from SetUp but not
// the FSK receiver.
TEST_F(CidTest, DtmfCallerIdComesAsKeysBeforeTheFirstRing) {
    caller_id c{cid_format::dtmf, "", "509*", ""};
    c.before_ring = true;
    ring_spec spec;
    spec.cid = c;
    b.ring(0, spec);
    auto evs = run(0, 3000);
    auto keys = of_type(evs, DSP_EV_KEY);
    auto rings = of_type(evs, DSP_EV_RING);
    ASSERT_EQ(keys.size(), 4u);
    std::vector<int> codes;
    for (auto &k : keys) codes.push_back(k.e.bytes[6]);
    // Key records number the keys differently from the generator words: here 0 is 0 and the star
    // is 10.
    EXPECT_EQ(codes, (std::vector<int>{5, 0, 9, 10}));
    ASSERT_FALSE(rings.empty());
    EXPECT_GT(rings.front().t, keys.back().t);
}

// ---- keys and DTMF ------------------------------------------------------------------------------

TEST_F(BoardTest, FarEndKeysAreReportedWithDspTimeStamps) {
    open_ctl(0);
    hook(0, 1);
    req32(0, VPDSP_DTMF_DETECT, 2);  // detection off: keys go unseen
    b.far_keys(0, "1");
    EXPECT_TRUE(of_type(run(0, 300), DSP_EV_KEY).empty());

    req32(0, VPDSP_DTMF_DETECT, 3);
    key_options o;
    // A key starts every 100 + 60 = 160 ms, which is 160 * 4 = 640 ticks. The time stamp in bytes
    // 4 and 5 has 16 bits and wraps after 65536 / 4 = 16384 ms, so the difference is cast back to
    // 16 bits before it is compared.
    o.on_ms = 100;
    o.gap_ms = 60;
    b.far_keys(0, "1*#0", o);
    auto keys = of_type(run(0, 1000, 1), DSP_EV_KEY);
    ASSERT_EQ(keys.size(), 4u);
    std::vector<int> codes;
    for (auto &k : keys) codes.push_back(k.e.bytes[6]);
    EXPECT_EQ(codes, (std::vector<int>{1, 10, 11, 0}));
    // Four DSP ticks per ms, keys 160 ms apart.
    EXPECT_EQ(uint16_t(rd16(keys[1].e.bytes + 4) - rd16(keys[0].e.bytes + 4)), 640);

    // One press is reported twice. With a delta of 0 both records carry the same time stamp, which
    // is how they can be told from two presses.
    o.twice = true;
    o.twice_ts_delta = 0;
    b.far_keys(0, "5", o);
    keys = of_type(run(0, 300), DSP_EV_KEY);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(rd16(keys[0].e.bytes + 4), rd16(keys[1].e.bytes + 4));

    b.far_keys(0, "7");
    hook(0, 0);  // released before the key: nobody presses it
    EXPECT_TRUE(of_type(run(0, 300), DSP_EV_KEY).empty());
}

// The VoIP caller's keys travel in the audio from the network: heard only while the DSP
// detects keys from that side (mode 1), on hook as well, and never by the line-side receiver.
TEST_F(BoardTest, KeysFromTheVoipSideAreHeardOnlyByNetworkSideDetection) {
    open_ctl(0);
    req32(0, VPDSP_DTMF_DETECT, 3);  // line side on
    b.voip_keys(0, "12");
    EXPECT_TRUE(of_type(run(0, 500), DSP_EV_KEY).empty());
    // Line-side detection is confirmed on, so the silence above comes from the side the keys
    // arrive on and not from a detector that is off.
    EXPECT_TRUE(b.dtmf_detect(0));
    req32(0, VPDSP_DTMF_DETECT, 1);  // network side on, the line on hook
    b.voip_keys(0, "4#");
    auto keys = of_type(run(0, 500), DSP_EV_KEY);
    std::vector<int> codes;
    for (auto &k : keys) codes.push_back(k.e.bytes[6]);
    EXPECT_EQ(codes, (std::vector<int>{4, 11}));
    b.far_keys(0, "5");  // the PSTN party is not on the line: on hook, no loop
    EXPECT_TRUE(of_type(run(0, 300), DSP_EV_KEY).empty());
    req32(0, VPDSP_DTMF_DETECT, 0);  // network side off again
    b.voip_keys(0, "7");
    EXPECT_TRUE(of_type(run(0, 300), DSP_EV_KEY).empty());
}

TEST_F(BoardTest, DtmfGenerationCompletesAfterTheToneAndReachesTheFarEnd) {
    open_ctl(0);
    hook(0, 1);
    EXPECT_EQ(b.call(0), call_state::dialtone);
    // The low byte runs 1 to 9 for those digits, then 0x0a for the star, 0x0b for zero and 0x0c
    // for the hash. Key records use 10, 0 and 11 for these three, so the two numberings must not
    // be mixed.
    const std::pair<uint32_t, char> digits[] = {
        {0x8101, '1'}, {0x8109, '9'}, {0x810a, '*'}, {0x810b, '0'}, {0x810c, '#'}};
    std::string want;
    for (auto [word, ch] : digits) {
        // The reset goes out before each digit. It produces no event of its own, as the empty
        // queue 99 ms later shows.
        b.request(ctl(0), VPDSP_GEN_DTMF, nullptr, 0);
        ASSERT_EQ(req32(0, VPDSP_GEN_DTMF, word).result, 0);
        // Stopping 1 ms short and then taking the last one pins the completion to exactly 100 ms
        // after the request.
        b.advance(99);
        EXPECT_TRUE(b.take_events(0).empty());
        b.advance(1);
        auto evs = b.take_events(0);
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(evs[0].bytes[0], DSP_EV_DTMF_DONE);
        want += ch;
    }
    EXPECT_EQ(b.dialled(0), want);
    EXPECT_EQ(b.call(0), call_state::dialling);

    // A second digit while one sounds waits for it; each gets its own completion.
    req32(0, VPDSP_GEN_DTMF, 0x8102);
    // Sent at the same moment as the digit before it, this one starts when that one ends, so the
    // completions are 100 ms apart instead of together.
    req32(0, VPDSP_GEN_DTMF, 0x8103);
    auto done = of_type(run(0, 300, 1), DSP_EV_DTMF_DONE);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[1].t - done[0].t, 100);
}

TEST_F(BoardTest, FarEndAutoAnswersAfterTheDialledNumber) {
    open_ctl(0);
    // The far end answers 500 ms after the start of the third digit.
    b.far_auto_answer(0, 3, 500);
    hook(0, 1);
    for (uint32_t w : {0x8105u, 0x8105u, 0x8105u}) {
        req32(0, VPDSP_GEN_DTMF, w);
        b.advance(200);
    }
    EXPECT_EQ(b.dialled(0), "555");  // the last digit sounded at 400 ms
    // The digits start at 0, 200 and 400 ms and the loop ends at 600, so the answer is due at 400
    // + 500 = 900. The two checks fall at 850 and 950, one on each side. The answer shows as
    // reversed polarity.
    b.advance(250);
    EXPECT_FALSE(b.loop(0).reversed);
    b.advance(100);
    EXPECT_TRUE(b.loop(0).reversed);
    EXPECT_EQ(b.call(0), call_state::connected);
}

// ---- tone reports -------------------------------------------------------------------------------

TEST_F(BoardTest, ToneReportPutsTheNewestSampleInBitZero) {
    open_ctl(0);
    hook(0, 1);
    // Going off hook brings dial tone, which would fill the report with ones, so the line is
    // silenced first.
    b.set_tone(0, {});
    req32(0, VPDSP_TONE_DETECT, 0xcab8);
    // A report holds 16 samples taken 16 ms apart, 256 ms in all, and the 11th falls at 11 * 16 =
    // 176. It already hears the tone set at that moment, so samples 11 to 16 are ones. The newest
    // is in bit 0, which puts them in bits 5 to 0: 0x3f.
    b.advance(176);
    b.set_tone(0, {line_tone::steady, {}});  // tone from the 11th sample of the report on
    b.advance(80);
    auto evs = b.take_events(0);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].bytes[0], DSP_EV_TONE);
    EXPECT_EQ(rd16(evs[0].bytes + 6), 0x003f);
    EXPECT_EQ(rd16(evs[0].bytes + 8) | rd16(evs[0].bytes + 10) | rd16(evs[0].bytes + 12), 0);
    b.advance(256);
    EXPECT_EQ(rd16(b.take_events(0).at(0).bytes + 6), 0xffff);

    req32(0, VPDSP_TONE_DETECT, 0);
    // At one report per 256 ms, three would have come in this second if detection were still on.
    EXPECT_TRUE(run(0, 1000).empty());
}

TEST(BusyToneTest, CadencesAsTheDaemonsAnalyserSeesThem) {
    // Which presets the analyser's run lengths (14 to 45 samples after smoothing, five runs of
    // each kind in 400 samples) admit at 16 ms per sample, whatever the cadence's phase
    // against the sample clock.
    struct row {
        const char *country;
        bool recognised;
    };
    const row rows[] = {
        {"us", true}, {"uk", true}, {"de", true},  {"fr", true}, {"jp", true},  {"cn", true},
        {"au", true}, {"ru", true}, {"es", false}, {"se", true}, {"in", false}, {"reorder", true},
    };
    for (const row &r : rows) {
        // Samples are 16 ms apart, so phases from 0 to 15 ms in steps of 3 spread the cadence over
        // one whole sample period.
        for (int phase = 0; phase < 16; phase += 3) {
            SCOPED_TRACE(testing::Message() << r.country << " phase " << phase);
            sim::board bb;
            ASSERT_EQ(bb.open({dev_kind::control, 0}), 0);
            simtest::set_hook(bb, 0, 1);
            std::vector<uint8_t> on = le32(0xcab8);
            bb.request({dev_kind::control, 0}, VPDSP_TONE_DETECT, on.data(), on.size());
            bb.advance(phase);
            bb.set_busy_country(0, r.country);
            bb.far_hangup(0, hangup_mode::busy);
            // The oracle keeps its history between feeds, so every country and phase needs a new
            // one.
            simtest::busy_oracle oracle;
            bool seen = false;
            // Sixty reports are 960 samples, more than twice the 400 the analyser looks at.
            for (int i = 0; i < 60; ++i) {  // about 15 s of reports
                bb.advance(256);
                for (auto &e : bb.take_events(0))
                    if (e.bytes[0] == DSP_EV_TONE) seen |= oracle.feed(rd16(e.bytes + 6));
            }
            EXPECT_EQ(seen, r.recognised);
        }
    }
}

TEST_F(BoardTest, SteadyToneSilenceAndOnHookNeverLookBusy) {
    open_ctl(0);
    req32(0, VPDSP_TONE_DETECT, 0xcab8);
    // One oracle serves all three stretches, so the changes from one to the next must not look
    // like a busy tone either.
    simtest::busy_oracle oracle;
    // Feeds every record to the oracle without looking at its type, so nothing but tone reports
    // may be switched on in this test. Forty reports make 640 samples, enough to fill the
    // analyser's 400.
    auto feed = [&](int reports) {
        bool seen = false;
        for (int i = 0; i < reports; ++i) {
            b.advance(256);
            for (auto &e : b.take_events(0)) seen |= oracle.feed(rd16(e.bytes + 6));
        }
        return seen;
    };
    // Off hook this cadence would give runs of about 500 / 16 = 31 samples, well within the 14 to
    // 45 that count as busy. Staying on hook is what keeps it from being recognised.
    b.set_tone(0, {line_tone::cadenced, {500, 500}});  // on hook: the DSP hears nothing
    EXPECT_FALSE(feed(40));
    hook(0, 1);  // dial tone: steady
    EXPECT_FALSE(feed(40));
    b.set_tone(0, {});
    EXPECT_FALSE(feed(40));
}

// ---- data device --------------------------------------------------------------------------------

// A frame as the daemon builds it: word k from file bytes 2k (high) and 2k + 1 (low).
static std::vector<uint8_t> audio_frame(const std::vector<uint8_t> &file, std::size_t at) {
    std::vector<uint8_t> f(128, 0);
    f[0] = 1;
    f[2] = 40;
    for (std::size_t k = 0; k < 40 && at + 2 * k + 1 < file.size(); ++k) {
        f[6 + 2 * k] = file[at + 2 * k + 1];
        f[7 + 2 * k] = file[at + 2 * k];
    }
    return f;
}

class DataTest : public BoardTest {
  protected:
    void SetUp() override {
        ASSERT_EQ(b.open(data(1)), 0);
        // Since 7 is odd, the 160 values are all different modulo 256, so a swapped, lost or
        // repeated byte shows up in the comparisons.
        for (int i = 0; i < 160; ++i) file.push_back(uint8_t(i * 7));
        req(data(1), VPDSP_PLAY_MODE, le32(PLAY_MODE_START));
        for (std::size_t at = 0; at < file.size(); at += 80) {
            auto f = audio_frame(file, at);
            ASSERT_EQ(b.write(data(1), f.data(), f.size()).result, 128);
        }
    }
    std::vector<uint8_t> file;
};

TEST_F(DataTest, FramesAreCountedAndTheirAudioKeptInSampleOrder) {
    EXPECT_TRUE(b.playing(1));
    EXPECT_EQ(b.frames(1), 2);
    EXPECT_EQ(b.audio_frames(1), 2);
    // The frames were written with their bytes swapped, so equality with the file means the board
    // has put them back in playing order.
    EXPECT_EQ(b.audio(1), file);
    std::vector<uint8_t> short_frame(100, 0);
    // A frame of the wrong length and a write to a control device are both refused, and the frame
    // count checked after them must not move.
    EXPECT_EQ(b.write(data(1), short_frame.data(), short_frame.size()).error, EINVAL);
    EXPECT_EQ(b.write(ctl(1), file.data(), 128).error, EINVAL);
    EXPECT_EQ(b.frames(1), 2);
    req(data(1), VPDSP_PLAY_MODE, le32(PLAY_MODE_STOP));
    EXPECT_FALSE(b.playing(1));
}

static std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Reads a little-endian field at byte offset i. Nothing checks the range, so i + 4 must lie within
// the string.
static uint32_t at32(const std::string &s, std::size_t i) {
    return get_le32(reinterpret_cast<const uint8_t *>(s.data() + i));
}
static uint16_t at16(const std::string &s, std::size_t i) {
    return get_le16(reinterpret_cast<const uint8_t *>(s.data() + i));
}

TEST_F(DataTest, WritesWhatTheLinePlayedAsWav) {
    // The name sits in a writable array because mkstemp replaces the X characters in place. It
    // also creates the file, but just the name is needed, so the descriptor is closed at once.
    char tmpl[] = "/tmp/atawav.XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::string path = tmpl;

    ASSERT_TRUE(b.write_wav(1, path, wav_format::pcm16));
    std::string w = slurp(path);
    // A 44-byte header and two bytes for each of the 160 mu-law bytes make 364. The RIFF size
    // leaves out its own first 8 bytes, so it reads 356.
    ASSERT_EQ(w.size(), 44 + 2 * file.size());
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    EXPECT_EQ(at32(w, 4), w.size() - 8);
    EXPECT_EQ(w.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(at16(w, 20), 1);  // PCM
    EXPECT_EQ(at32(w, 24), 8000u);
    EXPECT_EQ(at16(w, 34), 16);
    EXPECT_EQ(w.substr(36, 4), "data");
    for (std::size_t i = 0; i < file.size(); ++i)
        ASSERT_EQ(int16_t(at16(w, 44 + 2 * i)), mulaw_decode(file[i])) << i;

    // Writing to the same path must replace the old contents, or the size checks on the second
    // file would fail.
    ASSERT_TRUE(b.write_wav(1, path, wav_format::mulaw));
    w = slurp(path);
    EXPECT_EQ(at16(w, 20), 7);  // mu-law
    EXPECT_EQ(at16(w, 34), 8);
    // The data chunk is searched for here instead of being expected at byte 36, so the test does
    // not depend on the header length of this format.
    std::size_t data_at = w.find("data");
    ASSERT_NE(data_at, std::string::npos);
    EXPECT_EQ(at32(w, data_at + 4), file.size());
    EXPECT_EQ(w.substr(data_at + 8), std::string(file.begin(), file.end()));
    EXPECT_EQ(at32(w, 4), w.size() - 8);
    std::remove(path.c_str());
}

TEST(MulawTest, DecodesTheG711Table) {
    // The top bit is the sign and the code is stored inverted, so 0xff and 0x7f are both zero. For
    // 0xf0 the inverted byte is 0x0f, segment 0 and step 15, which gives 15 * 8 = 120.
    const std::pair<uint8_t, int16_t> rows[] = {{0xff, 0},      {0x7f, 0},   {0x80, 32124},
                                                {0x00, -32124}, {0xf0, 120}, {0x70, -120}};
    for (auto [u, v] : rows) EXPECT_EQ(mulaw_decode(u), v) << int(u);
}

// ---- faults and reload --------------------------------------------------------------------------

TEST_F(BoardTest, FaultsFailChosenRequestsOnly) {
    // Without a code or a count, a fault hits the next request on that line, whatever it is, and
    // is then used up. The second one waits for its own code and fails two of them.
    b.fail_next(0, ETIMEDOUT);
    b.fail_next(4, EIO, VPDSP_GPIO_READ, 2);
    b.fail_next(GPIO_LINE, EBUSY);
    EXPECT_EQ(req32(1, VPDSP_GEN_TONE, 0).result, 0);  // other line
    auto r = req32(0, VPDSP_GEN_TONE, 5);
    EXPECT_EQ(r.error, ETIMEDOUT);
    EXPECT_EQ(b.last_tone(0), std::nullopt);  // a failed request has no effect
    EXPECT_EQ(req32(0, VPDSP_GEN_TONE, 5).result, 0);

    // A request with another code passes and does not use up the waiting fault, so the two reads
    // after it still fail and the third succeeds.
    EXPECT_EQ(req32(4, VPDSP_GEN_TONE, 0).result, 0);
    EXPECT_EQ(req(ctl(4), VPDSP_GPIO_READ, halves({0xa0, 0})).error, EIO);
    EXPECT_EQ(req(ctl(4), VPDSP_GPIO_READ, halves({0xa0, 0})).error, EIO);
    EXPECT_EQ(req(ctl(4), VPDSP_GPIO_READ, halves({0xa0, 0})).result, 0);

    std::vector<uint8_t> a(8, 0);
    EXPECT_EQ(b.request(gpio(), GPIO_REQ_WRITE, a.data(), a.size()).error, EBUSY);
    auto recorded = b.requests(0, VPDSP_GEN_TONE);
    // The failed attempt and the repeat that succeeded are both in the log.
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].error, ETIMEDOUT);

    // The empty code matches any request, and a count of -1 keeps the fault in force until
    // clear_faults().
    b.fail_next(ANY_LINE, ENOMEM, {}, -1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(req32(i, VPDSP_MUTE, 0).error, ENOMEM);
    b.clear_faults();
    EXPECT_EQ(req32(0, VPDSP_MUTE, 0).result, 0);
}

TEST_F(BoardTest, ReadFailuresQueueInOrderWithRecords) {
    // Failures and records share one queue, so the reader meets two failures, the key record and
    // then the EINTR, in the order they were put in. EIO is the error when none is given.
    b.fail_reads(2, 2);  // not open yet: they wait for the opening
    open_ctl(2);
    uint8_t rec[8] = {DSP_EV_KEY};
    b.push_record(2, rec, sizeof rec);
    b.fail_reads(2, 1, EINTR);
    auto evs = b.take_events(2);
    ASSERT_EQ(evs.size(), 4u);
    EXPECT_TRUE(evs[0].failed && evs[1].failed);
    EXPECT_EQ(evs[0].error, EIO);
    EXPECT_FALSE(evs[2].failed);
    EXPECT_EQ(evs[2].len, 8);
    EXPECT_TRUE(evs[3].failed);
    EXPECT_EQ(evs[3].error, EINTR);
}

TEST_F(BoardTest, MissingDevicesCannotBeOpened) {
    b.set_missing(ctl(2));
    b.set_missing(gpio());
    EXPECT_EQ(b.open(ctl(2)), ENOENT);
    EXPECT_EQ(b.open(gpio()), ENOENT);
    // Marking the control device missing leaves the data device of the same line usable.
    EXPECT_EQ(b.open(data(2)), 0);
    b.set_missing(ctl(2), false);
    EXPECT_EQ(b.open(ctl(2)), 0);
}

TEST_F(BoardTest, ReloadTakesTheGroupAwayAndBringsItBackFresh) {
    open_ctl(1);
    open_ctl(5);
    hook(1, 1);
    hook(5, 1);
    req32(1, VPDSP_TONE_DETECT, 0xcab8);
    req(ctl(1), VPDSP_CID_RX, {1, 0, 0, 13, 1, 0});
    req32(1, VPDSP_DTMF_DETECT, 3);
    // This tone would complete after 100 ms, so it is still sounding when the reload comes.
    req32(1, VPDSP_GEN_DTMF, 0x8101);
    // Kept from before the reload, to act later as a holder of an old opening would.
    uint64_t gen = b.group_generation(1);

    b.reload(1, 2000);
    // The generation changes as soon as the group goes down, not when it returns, so old openings
    // are out of date from the start.
    EXPECT_GT(b.group_generation(1), gen);
    EXPECT_FALSE(b.group_up(1));
    EXPECT_EQ(b.open(ctl(1)), ENODEV);
    EXPECT_EQ(req32(1, VPDSP_GEN_TONE, 0).error, ENODEV);
    EXPECT_FALSE(b.off_hook(1));  // the relay dropped with the DSP
    EXPECT_TRUE(b.off_hook(5));   // the other group goes on
    EXPECT_FALSE(b.tone_detect(1));
    EXPECT_FALSE(b.cid_rx(1));
    EXPECT_FALSE(b.dtmf_detect(1));

    b.advance(2000);
    EXPECT_TRUE(b.group_up(1));
    // The group returns without its openings, so a control device has to be opened again before it
    // can be used.
    EXPECT_FALSE(b.ctl_open(1));  // the old openings are gone
    EXPECT_TRUE(b.ctl_open(5));
    ASSERT_EQ(b.open(ctl(1)), 0);
    EXPECT_TRUE(run(1, 500).empty());  // the old DSP's DTMF completion never comes
    b.close(ctl(1), gen);              // a close of the old generation changes nothing
    EXPECT_TRUE(b.ctl_open(1));
    std::vector<uint8_t> a = le32(0);  // nor does a request through an old opening
    EXPECT_EQ(b.request(ctl(1), VPDSP_GEN_TONE, a.data(), a.size(), gen).error, ENODEV);
    EXPECT_EQ(b.request(ctl(1), VPDSP_GEN_TONE, a.data(), a.size(), b.group_generation(1)).result,
              0);
}

TEST_F(BoardTest, WaitUntilSeesChangesFromAnotherThread) {
    std::thread t([&] { hook(3, 1); });
    // The ten seconds are an upper limit, not a delay: the wait returns once the condition holds.
    // The later wait, for a line that nobody seizes, has to return false when its time runs out.
    EXPECT_TRUE(b.wait_until([&] { return b.off_hook(3); }, std::chrono::seconds(10)));
    t.join();
    EXPECT_FALSE(b.wait_until([&] { return b.off_hook(2); }, std::chrono::milliseconds(1)));
}
