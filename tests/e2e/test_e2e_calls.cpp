// Calls through the real daemon on the simulated board, with the agent peer: a PSTN call
// forwarded to VoIP, a VoIP call dialled out on the line with its pacing, a busy far end, and
// the release of every line at start-up.
#include <string>
#include <vector>

#include "ata_bench.h"
#include "platform/vpdsp.h"

namespace e2e {
namespace {

class calls : public ata_bench {};

TEST_F(calls, pstn_call_forwarded_with_caller_id_connects_and_ends_by_reversal) {
    options.config.push_back({"L1_FW_NUM_TO_VOIP", "5550100"});
    // The default answer delay (4 s) lets the caller ID after the first ring come first.
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_ready()) << daemon.state();
    agent_says(0, "SVRD");

    sim::ring_spec spec;
    spec.cid = sim::caller_id{};
    spec.cid->format = sim::cid_format::mdmf;
    spec.cid->number = "5551234";
    spec.cid->name = "ALICE";
    ASSERT_TRUE(board.ring(0, spec));
    long rpid = wait_agent(0, "RPID 5551234");
    ASSERT_GE(rpid, 0) << daemon_log();
    long hd = wait_agent(0, "hd", kDeadline, std::size_t(rpid));
    ASSERT_GT(hd, rpid);
    ASSERT_GT(wait_agent(0, "5550100", kDeadline, std::size_t(hd)), hd);
    EXPECT_FALSE(board.off_hook(0));  // forwarded while the line still rings

    agent_says(0, "CONNECTED");
    ASSERT_TRUE(wait_until([&] { return board.off_hook(0); })) << daemon_log();
    // The loop inputs are read every 500 ms: the daemon must have seen the current flow before
    // the caller hangs up, as it always has on a real line.
    std::size_t seized_at = board.request_count();
    auto first = wait_request(0, VPDSP_GPIO_READ, kDeadline, seized_at);
    ASSERT_TRUE(first);
    ASSERT_TRUE(wait_request(0, VPDSP_GPIO_READ, kDeadline, board.request_count()));
    std::size_t before = agent->received(0).size();
    board.far_hangup(0, sim::hangup_mode::reversal);
    EXPECT_GE(wait_agent(0, "hu", kDeadline, before), 0) << daemon_log();
    EXPECT_TRUE(wait_until([&] { return !board.off_hook(0); }));
}

TEST_F(calls, voip_call_dials_the_configured_number_at_the_paced_times) {
    options.config.push_back({"L2_FW_NUM_TO_PSTN", "5551234"});
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_ready()) << daemon.state();
    agent_says(1, "SVRD");
    agent_says(1, "rg");
    ASSERT_GE(wait_agent(1, "hd"), 0) << daemon_log();
    ASSERT_TRUE(wait_until([&] { return board.dialled(1) == "5551234"; }, 20s))
        << "dialled " << board.dialled(1);
    // One tone request per digit (each preceded by a stop request without argument).
    std::vector<int64_t> at;
    for (auto &r : board.requests(1, VPDSP_GEN_DTMF))
        if (!r.null_arg) at.push_back(r.time_ms);
    ASSERT_EQ(at.size(), 7u);
    EXPECT_NEAR(double(at[1] - at[0]), 1000, 150);
    for (std::size_t i = 2; i < at.size(); ++i) EXPECT_NEAR(double(at[i] - at[i - 1]), 200, 150);

    // The far end answers and later hangs up with busy tone: the call ends by itself.
    board.far_answer(1);
    std::size_t before = agent->received(1).size();
    board.far_hangup(1, sim::hangup_mode::busy);
    EXPECT_GE(wait_agent(1, "hu", kDeadline, before), 0) << daemon_log();
    EXPECT_TRUE(wait_until([&] { return !board.off_hook(1); }));
}

TEST_F(calls, voip_call_on_a_line_with_outgoing_calls_disabled_gets_hu_only) {
    options.config.push_back({"O_L3_DISABLE_OUT", "1"});
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_ready()) << daemon.state();
    std::size_t before = agent->received(2).size();
    agent_says(2, "rg");
    ASSERT_GE(wait_agent(2, "hu", kDeadline, before), 0) << daemon_log();
    EXPECT_FALSE(board.off_hook(2));
}

TEST_F(calls, start_up_releases_a_relay_left_closed) {
    // A daemon that crashed in a call left line 3's relay closed.
    uint16_t pin = board.get_wiring(3).hook_pin;
    int port = pin >> 4, bit = pin & 15;
    ASSERT_EQ(board.open({sim::dev_kind::control, 3}), 0);
    uint32_t cfg = uint32_t(1 + bit * 16 + port * 256);
    uint8_t cfg_arg[4] = {uint8_t(cfg), uint8_t(cfg >> 8), 0, 0};
    board.request({sim::dev_kind::control, 3}, VPDSP_GPIO_CONFIG, cfg_arg, sizeof cfg_arg);
    uint16_t wr[4] = {uint16_t(port), uint16_t(1 << bit), uint16_t(1 << bit), 0};
    board.request({sim::dev_kind::control, 3}, VPDSP_GPIO_WRITE, reinterpret_cast<uint8_t *>(wr),
                  sizeof wr);
    board.close({sim::dev_kind::control, 3});
    ASSERT_TRUE(board.off_hook(3));

    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_ready()) << daemon.state();
    for (int line = 0; line < sim::NUM_LINES; ++line)
        EXPECT_GE(wait_agent(line, "hu"), 0) << "line " << line;
    EXPECT_TRUE(wait_until([&] { return !board.off_hook(3); })) << daemon_log();
}

}  // namespace
}  // namespace e2e
