// The line's senses on the real daemon and the simulated board: ringing to "PSTNIncoming" and
// "PSTNReleaseCall", FSK and DTMF caller ID parsed per line, records routed by the reader, the
// ring set-up after a DSP reload, and incoming calls disabled.
#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "ata_bench.h"
#include "platform/vpdsp.h"

namespace e2e {
namespace {

using Senses = ata_bench;

// Receiver settings the daemon sent on the line at or after index from: byte 4, 1 on, 0 off.
std::vector<sim::request_record> receiver(const sim::board &b, int line, int64_t after_ms = -1) {
    std::vector<sim::request_record> out;
    for (auto &r : b.requests(line, VPDSP_CID_RX))
        if (r.time_ms >= after_ms) out.push_back(r);
    return out;
}

bool is_off(const sim::request_record &r) {
    return r.arg.size() > 4 && r.arg[1] == 1 && r.arg[4] == 0;
}

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct answer_case {
    const char *name;
    const char *answer_t;  // "O_L1_VOIP_ANSWER_T"; null: absent (4 s)
    int64_t delay_ms;      // from the first ring record to "PSTNIncoming"
};

class AnswerDelay : public ata_bench, public ::testing::WithParamInterface<answer_case> {};

// The answer delay runs from the end of the first 300 ms window; the caller-ID receiver is on
// while the line rings and off at the answer.
TEST_P(AnswerDelay, IncomingCallIsReportedAfterTheWindowAndTheDelay) {
    const answer_case c = GetParam();
    if (c.answer_t) options.config.emplace_back("O_L1_VOIP_ANSWER_T", c.answer_t);
    ASSERT_NO_FATAL_FAILURE(start_ready());

    std::size_t mark = board.request_count();
    int64_t t0 = board.now();
    ASSERT_TRUE(board.ring(0));
    ASSERT_TRUE(wait_until([&] { return board.cid_rx(0); })) << "the receiver never came on";
    ASSERT_TRUE(wait_log("PSTNIncoming")) << daemon.state();
    auto off = wait_request(0, VPDSP_CID_RX, kDeadline, mark, is_off);
    ASSERT_TRUE(off) << "the receiver was not switched off at the answer";
    // Ring records come every 50 ms from the start; a loaded machine may add a little.
    EXPECT_GE(off->time_ms - t0, c.delay_ms - 50);
    EXPECT_LE(off->time_ms - t0, c.delay_ms + 400);
    EXPECT_FALSE(board.cid_rx(0));
    board.stop_ring(0);
}

INSTANTIATE_TEST_SUITE_P(Ring, AnswerDelay,
                         ::testing::Values(answer_case{"default", nullptr, 4300},
                                           answer_case{"two_seconds", "2", 2300}),
                         [](const auto &info) { return std::string(info.param.name); });

// A caller who gives up: "PSTNReleaseCall" 6 s after the last ring record, the receiver off.
TEST_F(Senses, RingingThatStopsIsReleasedSixSecondsAfterTheLastRing) {
    options.config.emplace_back("O_L1_VOIP_ANSWER_T", "10");  // longer than the ringing
    ASSERT_NO_FATAL_FAILURE(start_ready());
    sim::ring_spec spec;
    spec.max_bursts = 1;  // one 2 s burst
    std::size_t mark = board.request_count();
    int64_t t0 = board.now();
    ASSERT_TRUE(board.ring(0, spec));
    ASSERT_TRUE(wait_log("PSTNReleaseCall", 20s)) << daemon.state();
    auto off = wait_request(0, VPDSP_CID_RX, kDeadline, mark, is_off);
    ASSERT_TRUE(off);
    EXPECT_GE(off->time_ms - t0, 2000 + 6000 - 100);
    EXPECT_LE(off->time_ms - t0, 2000 + 6000 + 500);
    EXPECT_EQ(count(daemon_log(), "PSTNIncoming"), 0);
}

struct cid_case {
    const char *name;
    sim::cid_format format;
    int piece_size;
    bool end_piece;
    bool before_ring;
    const char *logged;  // the parsed caller as the daemon logs it; null: never received
};

class CallerId : public ata_bench, public ::testing::WithParamInterface<cid_case> {};

TEST_P(CallerId, FskCallerIdIsParsedOncePerMessage) {
    const cid_case c = GetParam();
    ASSERT_NO_FATAL_FAILURE(start_ready());
    sim::ring_spec spec;
    sim::caller_id id;
    id.format = c.format;
    id.number = "5551234";
    id.name = c.format == sim::cid_format::mdmf ? "ALICE" : "";
    id.datetime = "03141592";
    id.piece_size = c.piece_size;
    id.end_piece = c.end_piece;
    id.before_ring = c.before_ring;
    spec.cid = id;
    ASSERT_TRUE(board.ring(0, spec));
    if (c.logged) {
        ASSERT_TRUE(wait_log(c.logged)) << daemon_log();
    }
    // A caller ID received starts the call at once (the line is seized and the ring counting
    // starts afresh); without one the answer delay does it.
    const char *started = c.logged ? "state=1!!!" : "PSTNIncoming";
    ASSERT_TRUE(wait_log(started)) << daemon.state();
    board.stop_ring(0);
    std::string log = daemon_log();
    EXPECT_EQ(count(log, "channel0 CIDReceived"), c.logged ? 1 : 0);
    if (c.logged) {
        EXPECT_LT(log.find(c.logged), log.find(started));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CallerId,
    ::testing::Values(cid_case{"mdmf", sim::cid_format::mdmf, 16, false, false,
                               "num:5551234 name:ALICE data:03141592"},
                      cid_case{"sdmf", sim::cid_format::sdmf, 16, false, false,
                               "num:5551234 name: data:03141592"},
                      cid_case{"mdmf_small_pieces_data_less_end", sim::cid_format::mdmf, 1, true,
                               false, "num:5551234 name:ALICE data:03141592"},
                      cid_case{"mdmf_one_piece", sim::cid_format::mdmf, 120, false, false,
                               "num:5551234 name:ALICE data:03141592"},
                      // Before the first ring the receiver is still off: the pieces are lost, the
                      // call is reported without its caller.
                      cid_case{"early", sim::cid_format::mdmf, 16, false, true, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// Two calls arriving together: each line parses its own caller's number.
TEST_F(Senses, TwoLinesRingingTogetherEachGetTheirOwnCaller) {
    ASSERT_NO_FATAL_FAILURE(start_ready());
    sim::ring_spec a, b;
    sim::caller_id ca, cb;
    ca.number = "5551234";
    ca.name = "ALICE";
    ca.piece_size = 3;
    cb.format = sim::cid_format::sdmf;
    cb.number = "5559876";
    cb.piece_size = 3;
    a.cid = ca;
    b.cid = cb;
    ASSERT_TRUE(board.ring(0, a));
    ASSERT_TRUE(board.ring(1, b));
    EXPECT_TRUE(wait_log("channel0 CIDReceived number 5551234 name ALICE")) << daemon_log();
    EXPECT_TRUE(wait_log("channel1 CIDReceived number 5559876 name  date")) << daemon_log();
    board.stop_ring(0);
    board.stop_ring(1);
}

TEST_F(Senses, DtmfCallerIdOnHookIsOneEventAfterTheLastDigit) {
    ASSERT_NO_FATAL_FAILURE(start_ready());
    sim::ring_spec spec;
    sim::caller_id id;
    id.format = sim::cid_format::dtmf;
    id.number = "5551234";
    spec.cid = id;
    ASSERT_TRUE(board.ring(2, spec));
    ASSERT_TRUE(wait_log("channel2 CIDReceived number 5551234")) << daemon_log();
    board.stop_ring(2);
    EXPECT_EQ(count(daemon_log(), "channel2 CIDReceived"), 1);
}

// Records as any DSP may send them, through the real reader.
TEST_F(Senses, RecordsReachKeyProcessingAndTheRingDetector) {
    ASSERT_NO_FATAL_FAILURE(start_ready());
    uint8_t no_ring[9] = {DSP_EV_RING, 0, 0, 0, 0, 0, 0, 0, 0};
    board.push_record(3, no_ring, sizeof no_ring);
    uint8_t key[8] = {DSP_EV_KEY, 0, 0, 0, 0x34, 0x12, 11, 0};
    board.push_record(3, key, sizeof key);
    ASSERT_TRUE(wait_log("channel->in_use=0 key=b")) << daemon_log();
    EXPECT_TRUE(wait_log("key=#"));
    // An on-hook key is a caller-ID digit; the ring record without voltage changed nothing.
    EXPECT_TRUE(wait_log("channel3 CIDReceived number #"));
    EXPECT_TRUE(receiver(board, 3).empty());
}

// After a DSP reload the reopened lines get their ring input again and busy tone off.
TEST_F(Senses, ReopenedLineGetsItsRingInputAndBusyToneOff) {
    options.config.emplace_back("AUTO_RELOAD_COUNT", "30");
    ASSERT_NO_FATAL_FAILURE(start_polling());
    std::size_t mark = board.request_count();
    board.fail_next(0, ETIMEDOUT);
    ASSERT_TRUE(wait_log("DSP1START")) << daemon.state();
    for (int line : {0, 3, 5}) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(wait_request(line, VPDSP_RING_INPUT, kDeadline, mark));
        EXPECT_TRUE(wait_request(line, VPDSP_TONE_DETECT, kDeadline, mark,
                                 [](const sim::request_record &r) { return r.word() == 0; }));
    }
    // The line rings again on the new DSP.
    ASSERT_TRUE(board.ring(0));
    EXPECT_TRUE(wait_until([&] { return board.cid_rx(0); }));
    board.stop_ring(0);
}

TEST_F(Senses, DisabledIncomingCallsGiveOnlyTheRelease) {
    options.config.emplace_back("O_L1_DISABLE_IN", "1");
    ASSERT_NO_FATAL_FAILURE(start_ready());
    sim::ring_spec spec;
    sim::caller_id id;
    id.number = "5551234";
    spec.cid = id;
    spec.max_bursts = 2;
    ASSERT_TRUE(board.ring(0, spec));
    ASSERT_TRUE(wait_log("PSTNReleaseCall", 25s)) << daemon.state();
    std::string log = daemon_log();
    EXPECT_EQ(count(log, "PSTNIncoming"), 0);
    EXPECT_EQ(count(log, "CIDReceived"), 0);
}

}  // namespace
}  // namespace e2e
