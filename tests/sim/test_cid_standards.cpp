// Caller ID in each standard on the simulated board: the exchange's alerts and timing, the
// signal as line audio, and the DSP's FSK receiver (Bell 202 or V.23 as switched on) and DTMF
// receiver hearing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "board.h"
#include "cid_signals.h"
#include "key_detector.h"
#include "platform/vpdsp.h"
#include "sim_helpers.h"

using namespace sim;
using simtest::timed_event;

namespace {

const std::vector<uint8_t> MESSAGE = {0x80, 5, 0x02, 3, '5', '5', '5', 0x1c};

TEST(CidSignals, EachReceiverReadsItsOwnModulationOnly) {
    for (fsk_mod sent : {fsk_mod::bell202, fsk_mod::v23}) {
        for (fsk_mod rx : {fsk_mod::bell202, fsk_mod::v23}) {
            SCOPED_TRACE(int(sent) * 10 + int(rx));
            auto got = fsk_receive(rx, fsk_audio(sent, MESSAGE));
            // A receiver of the wrong modulation must give no message at all; a garbled one would
            // also fail here.
            if (sent != rx) {
                EXPECT_TRUE(got.empty());
                continue;
            }
            ASSERT_EQ(got.size(), 1u);
            // The eight bytes at ten bits each make 80 bits, so with the 480 bits before them the
            // end falls at 560 * 8000 / 1200 = 3733.3 samples.
            EXPECT_EQ(got[0].bytes, MESSAGE);
            // 300 seizure and 180 mark bits, then ten bits a byte: the last stop bit's end.
            EXPECT_NEAR(double(got[0].end_sample.back()), (480 + 80) * 8000.0 / 1200, 2);
        }
    }
    // Without seizure (as the UK sends it) and at a low level the message still comes.
    std::vector<int16_t> quiet = fsk_audio(fsk_mod::v23, MESSAGE, 0, 80);
    // A tenth of the amplitude is 20 dB down.
    for (auto &s : quiet) s = int16_t(s / 10);
    auto got = fsk_receive(fsk_mod::v23, quiet);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].bytes, MESSAGE);
    EXPECT_TRUE(fsk_receive(fsk_mod::v23, dtas_audio()).empty());
    EXPECT_TRUE(fsk_receive(fsk_mod::v23, dtmf_audio("A555C")).empty());
}

TEST(CidSignals, NoiseOnTheLineAndAnotherClockStillReadTheMessage) {
    struct row {
        const char *what;
        double noise;  // peak of white noise, against the tones' 6000
        double speed;  // the sender's clock against the receiver's
    } rows[] = {
        {"noise 20 dB below", 600, 1},
        {"a clock 1% fast", 0, 1.01},
        {"a clock 1% slow", 0, 0.99},
        {"noise and a fast clock", 600, 1.01},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        for (fsk_mod m : {fsk_mod::bell202, fsk_mod::v23}) {
            // The receiver gets only the resampled copy in a, which starts empty for each
            // modulation.
            std::vector<int16_t> clean = fsk_audio(m, MESSAGE), a;
            // The seed restarts for every run, so the noise is the same each time and a failure
            // can be repeated.
            uint32_t seed = 12345;
            // Played at another speed: read between the samples (linear interpolation).
            for (double at = 0; at + 1 < double(clean.size()); at += r.speed) {
                // The loop stops while at + 1 is still inside the audio, so i + 1 is a valid
                // index. At speed 1.01 the second output sample has at = 1.01: i is 1, and the
                // value lies a hundredth of the way from sample 1 to sample 2.
                auto i = std::size_t(at);
                double v = clean[i] + (clean[i + 1] - clean[i]) * (at - double(i));
                seed = seed * 1103515245u + 12345u;
                // The 15 bits taken from the seed run from 0 to 32767, which the division and the
                // subtraction map to -1 to 1; with r.noise at 600 the sample moves by at most 600
                // either way.
                v += r.noise * (double(seed >> 16 & 0x7fff) / 16383.5 - 1);
                a.push_back(int16_t(std::lround(v)));
            }
            auto got = fsk_receive(m, a);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].bytes, MESSAGE);
        }
    }
}

TEST(CidSignals, TheDualToneAlertIsFoundAndNothingElseIsTakenForIt) {
    std::vector<int16_t> a(800, 0);  // 100 ms of silence
    std::vector<int16_t> alert = dtas_audio(100);
    a.insert(a.end(), alert.begin(), alert.end());
    std::vector<int16_t> fsk = fsk_audio(fsk_mod::v23, MESSAGE);
    a.insert(a.end(), fsk.begin(), fsk.end());
    auto ends = dtas_ends(a);
    ASSERT_EQ(ends.size(), 1u);
    // 800 samples of silence and 800 of tone put the end at 1600; the 80 allowed are 10 ms at 8
    // kHz.
    EXPECT_NEAR(double(ends[0]), 1600, 80) << "at the end of the tone";
    EXPECT_TRUE(dtas_ends(dtas_audio(40)).empty()) << "too short";
    EXPECT_TRUE(dtas_ends(fsk).empty());
    EXPECT_TRUE(dtas_ends(fsk_audio(fsk_mod::bell202, MESSAGE)).empty());
    EXPECT_TRUE(dtas_ends(dtmf_audio("A5551234C#*D")).empty());
}

class CidStandards : public simtest::BoardTest {
  protected:
    void SetUp() override { open_ctl(0); }
    // The line's caller-ID receiver on or off with this modulation byte.
    void receiver(bool on, uint8_t modulation) {
        // Only the last two bytes vary: the switch, then the modulation, where 0 goes with Bell
        // 202 and 1 with V.23 in the tests below.
        ASSERT_EQ(req(ctl(0), VPDSP_CID_RX, {1, 1, 0, 13, uint8_t(on), modulation}).result, 0);
    }
    // Inside the fixture this name hides sim::detect_keys, which works on samples, so calls to
    // that one must be qualified.
    void detect_keys() { ASSERT_EQ(req32(0, VPDSP_DTMF_DETECT, 3).result, 0); }  // line side
    // With a reason for absence the number is left empty, while the name stays set.
    static ring_spec calling(cid_standard s, cid_absence absent = cid_absence::none) {
        ring_spec r;
        r.cid = caller_id{};
        r.cid->number = absent == cid_absence::none ? "5551234" : "";
        r.cid->name = "ALICE";
        r.cid->standard = s;
        r.cid->absent = absent;
        return r;
    }
    // The message the caller-ID records carry, pieces joined (two-byte pieces swapped back).
    static std::vector<uint8_t> joined(const std::vector<timed_event> &records) {
        // Byte 6 of a record is the length of its piece and the data starts at byte 8. Pieces are
        // joined in record order, so the records must be passed as they came. A two-byte piece
        // held as 5, 0x80 comes out as 0x80, 5; other lengths are copied as they are.
        std::vector<uint8_t> out;
        for (const auto &r : records) {
            std::vector<uint8_t> piece(r.e.bytes + 8, r.e.bytes + 8 + r.e.bytes[6]);
            if (piece.size() == 2) std::swap(piece[0], piece[1]);
            out.insert(out.end(), piece.begin(), piece.end());
        }
        return out;
    }
    // Returns the time of the first record strictly later than after whose byte 8 is not zero,
    // since a zero there marks the end of ringing. The -1 for no ring makes the callers' "later
    // than the data" checks fail.
    static int64_t first_ring(const std::vector<timed_event> &v, int64_t after) {
        for (const auto &r : of_type(v, DSP_EV_RING))
            if (r.t > after && r.e.bytes[8]) return r.t;
        return -1;
    }
};

TEST_F(CidStandards, DualToneAlertThenV23BeforeTheFirstRing) {
    receiver(true, 1);
    ASSERT_TRUE(b.ring(0, calling(cid_standard::etsi_dtas)));
    auto v = run(0, 4000);
    auto alerts = of_type(v, DSP_EV_LINE_ALERT);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].e.bytes[6], LINE_ALERT_REVERSAL);
    EXPECT_EQ(alerts[1].e.bytes[6], LINE_ALERT_DTAS);
    EXPECT_NEAR(double(alerts[1].t - alerts[0].t), 200, 10);
    auto pieces = of_type(v, DSP_EV_CID);
    ASSERT_FALSE(pieces.empty());
    EXPECT_EQ(pieces.back().e.bytes[7], 1) << "the last piece ends the message";
    // The expected bytes are encoded from an identical ring_spec, so this compares what was
    // received with the encoder's output, not with fixed bytes.
    caller_id c = *calling(cid_standard::etsi_dtas).cid;
    EXPECT_EQ(joined(pieces), cid_message(c));
    int64_t ring = first_ring(v, 0);
    ASSERT_GT(ring, pieces.back().t);
    EXPECT_NEAR(double(ring - pieces.back().t), 500, 20) << "the first ring follows the data";
}

TEST_F(CidStandards, AReceiverOffOrSetToTheOtherModulationHearsNothing) {
    struct row {
        const char *what;
        bool on;
        uint8_t modulation;
        cid_standard standard;
        bool heard;
    } rows[] = {
        {.what = "V.23 heard by V.23",
         .on = true,
         .modulation = 1,
         .standard = cid_standard::etsi_dtas,
         .heard = true},
        {.what = "V.23 on a Bell 202 receiver",
         .on = true,
         .modulation = 0,
         .standard = cid_standard::etsi_dtas,
         .heard = false},
        {.what = "V.23, receiver off",
         .on = false,
         .modulation = 1,
         .standard = cid_standard::etsi_dtas,
         .heard = false},
        {.what = "Bell 202 after the ring, Bell receiver",
         .on = true,
         .modulation = 0,
         .standard = cid_standard::bell,
         .heard = true},
        {.what = "Bell 202 after the ring, V.23 receiver",
         .on = true,
         .modulation = 1,
         .standard = cid_standard::bell,
         .heard = false},
        {.what = "V.23 after the ring",
         .on = true,
         .modulation = 1,
         .standard = cid_standard::etsi,
         .heard = true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Set again for each row, so no row depends on the switch or modulation left by the one
        // before.
        receiver(r.on, r.modulation);
        ASSERT_TRUE(b.ring(0, calling(r.standard)));
        auto pieces = of_type(run(0, 5000), DSP_EV_CID);
        EXPECT_EQ(!pieces.empty(), r.heard);
        // The ring is ended and 100 ms of records are dropped, so the tail of this call is not
        // counted in the next row.
        b.stop_ring(0);
        run(0, 100);
    }
}

TEST_F(CidStandards, RingPulseThenDataThenTheRing) {
    receiver(true, 1);
    ASSERT_TRUE(b.ring(0, calling(cid_standard::etsi_rpas, cid_absence::withheld)));
    auto v = run(0, 4000);
    auto rings = of_type(v, DSP_EV_RING);
    ASSERT_FALSE(rings.empty());
    // The pulse: ring records for 250 ms, then its end.
    int64_t pulse_end = -1;
    // Ring records repeat while the pulse lasts, so its end is the first one with byte 8 at zero.
    // If none comes, pulse_end stays -1 and the length check fails.
    for (const auto &r : rings)
        if (!r.e.bytes[8]) {
            pulse_end = r.t;
            break;
        }
    EXPECT_NEAR(double(pulse_end - rings[0].t), 250, 20);
    auto pieces = of_type(v, DSP_EV_CID);
    ASSERT_FALSE(pieces.empty());
    EXPECT_GT(pieces.front().t, pulse_end + 500);
    // Withheld: the reason for the absence of the number (parameter 0x04, "P") in its place.
    caller_id c = *calling(cid_standard::etsi_rpas, cid_absence::withheld).cid;
    std::vector<uint8_t> m = joined(pieces);
    EXPECT_EQ(m, cid_message(c));
    const std::vector<uint8_t> reason = {0x04, 1, 'P'};
    // The three bytes must stand side by side, wherever the parameter lies in the message.
    EXPECT_NE(std::search(m.begin(), m.end(), reason.begin(), reason.end()), m.end());
    // The search starts after the last piece, because the alerting pulse is itself reported as
    // ringing and would be found first from 0.
    EXPECT_GT(first_ring(v, pieces.back().t), pieces.back().t);
}

TEST_F(CidStandards, DtmfWithStartEndAndReasonCodesReachesTheKeyReceiver) {
    // A digit that is certain to be in the audio shows whether key detection works at all in this
    // build.
    if (sim::detect_keys(dtmf_audio("5")).empty())
        GTEST_SKIP() << "this simulator was built without spandsp: no DTMF receiver on audio";
    detect_keys();
    struct row {
        cid_absence absent;
        // Digits arrive as their own value. In these rows 12 opens a number, 13 opens a reason and
        // 14 closes either, so 5551234 gives nine codes. The three fives must come as three
        // separate records.
        std::vector<uint8_t> codes;
    } rows[] = {
        {cid_absence::none, {12, 5, 5, 5, 1, 2, 3, 4, 14}},
        {cid_absence::withheld, {13, 0, 0, 14}},
        {cid_absence::unavailable, {13, 1, 0, 14}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(int(r.absent));
        ASSERT_TRUE(b.ring(0, calling(cid_standard::dtmf, r.absent)));
        auto v = run(0, 3000);
        std::vector<uint8_t> codes;
        int64_t last = 0;
        for (const auto &k : of_type(v, DSP_EV_KEY)) {
            codes.push_back(k.e.bytes[6]);
            last = k.t;
        }
        EXPECT_EQ(codes, r.codes);
        ASSERT_EQ(of_type(v, DSP_EV_LINE_ALERT).size(), 1u);
        EXPECT_GT(first_ring(v, last), last);
        b.stop_ring(0);
        run(0, 100);
    }
}

TEST_F(CidStandards, ARecordingPlaysBeforeTheRingOrInTheFirstSilence) {
    receiver(true, 0);
    std::string err;
    ring_spec r;
    // No r.cid is given, so the message can only come from the recording.
    r.cid_audio =
        std::make_shared<const std::vector<int16_t>>(fsk_audio(fsk_mod::bell202, MESSAGE));
    r.cid_audio_before = false;
    ASSERT_TRUE(b.ring(0, r));
    auto v = run(0, 4000);
    auto pieces = of_type(v, DSP_EV_CID);
    EXPECT_EQ(joined(pieces), MESSAGE);
    ASSERT_FALSE(pieces.empty());
    EXPECT_GT(pieces.front().t, 2000) << "after the first burst";
    EXPECT_TRUE(of_type(v, DSP_EV_LINE_ALERT).empty());
    b.stop_ring(0);
    run(0, 100);

    // The same recording now goes ahead of the first ring and is announced by a line alert, which
    // the call above must not have.
    r.cid_audio_before = true;
    receiver(true, 0);
    ASSERT_TRUE(b.ring(0, r));
    v = run(0, 3000);
    pieces = of_type(v, DSP_EV_CID);
    EXPECT_EQ(joined(pieces), MESSAGE);
    ASSERT_EQ(of_type(v, DSP_EV_LINE_ALERT).size(), 1u) << "a reversal first";
    ASSERT_FALSE(pieces.empty());
    EXPECT_GT(first_ring(v, 0), pieces.back().t);
    // A recording that holds the dual-tone alert: the DSP reports it when it ends.
    b.stop_ring(0);
    run(0, 100);
    std::vector<int16_t> with_alert = dtas_audio(100);
    // Adds 800 zero samples, 100 ms of silence between the alert and the data. The receiver is
    // still set to Bell 202 while this data is V.23, but only the alerts are checked here.
    with_alert.resize(with_alert.size() + 800, 0);
    std::vector<int16_t> fsk = fsk_audio(fsk_mod::v23, MESSAGE);
    with_alert.insert(with_alert.end(), fsk.begin(), fsk.end());
    r.cid_audio = std::make_shared<const std::vector<int16_t>>(with_alert);
    ASSERT_TRUE(b.ring(0, r));
    auto alerts = of_type(run(0, 3000), DSP_EV_LINE_ALERT);
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0].e.bytes[6], LINE_ALERT_REVERSAL);
    EXPECT_EQ(alerts[1].e.bytes[6], LINE_ALERT_DTAS);
    EXPECT_NEAR(double(alerts[1].t - alerts[0].t), 400, 20) << "300 ms, then 100 ms of tone";
    // A file that cannot be read must make the call return false and leave the reason in err.
    EXPECT_FALSE(b.ring_cid_wav(0, "/no/such.wav", true, {}, &err));
    // The file is named (a simulator without spandsp says that it reads no WAV file at all).
    if (!sim::detect_keys(dtmf_audio("5")).empty()) {
        EXPECT_NE(err.find("/no/such.wav"), std::string::npos) << err;
    } else {
        EXPECT_NE(err.find("without spandsp"), std::string::npos) << err;
    }
}

}  // namespace
