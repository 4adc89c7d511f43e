// A hung DSP on the simulated board: the daemon has both groups reloaded through
// /usr/bin/reload_dsp, and reopens them once the device announces their start on /etc/ipin.
#include <algorithm>
#include <cerrno>

#include "ata_bench.h"
#include "audio/vpdsp.h"

namespace e2e {
namespace {

using dsp_reload = ata_bench;

TEST_F(dsp_reload, a_timed_out_request_reloads_both_groups_and_the_lines_come_back) {
    server->set_reload_time(300);
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_request(0, VPDSP_GPIO_READ)) << "daemon " << daemon.state();
    uint64_t gen1 = board.group_generation(1), gen2 = board.group_generation(2);

    // The GPIO monitor's next read of line 0's DSP hangs.
    std::size_t mark = board.request_count();
    board.fail_next(0, ETIMEDOUT);
    ASSERT_TRUE(wait_request(0, VPDSP_GPIO_READ, kDeadline, mark,
                             [](const sim::request_record &r) { return r.error == ETIMEDOUT; }));

    ASSERT_TRUE(wait_log("DSP1START") && wait_log("DSP2START")) << "no start announced";
    auto calls = outside_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "reload_dsp 1"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "reload_dsp 2"), calls.end());
    EXPECT_NE(board.group_generation(1), gen1);
    EXPECT_NE(board.group_generation(2), gen2);

    // Both groups are open again and the monitor reads line 0's DSP once more.
    EXPECT_TRUE(wait_until([&] { return board.ctl_open(0) && board.ctl_open(4); }))
        << "the groups were not reopened";
    std::size_t after = board.request_count();
    EXPECT_TRUE(wait_request(0, VPDSP_GPIO_READ, kDeadline, after,
                             [](const sim::request_record &r) { return r.result == 0; }));
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

}  // namespace
}  // namespace e2e
