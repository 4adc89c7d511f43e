// The agent's words and the device's notifications reach the real daemon over its sockets and
// pipe, and show in the status keys other processes read.
#include "ata_bench.h"

namespace e2e {
namespace {

using agent_link = ata_bench;

TEST_F(agent_link, registration_follows_the_agent_words) {
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_ready()) << "daemon " << daemon.state();

    agent_says(1, "SVRD");
    EXPECT_TRUE(wait_until([&] { return cfg("STATUS_LINE1") == "LOGIN"; })) << daemon_log();
    EXPECT_EQ(cfg("WD_TIMER"), "1000");
    EXPECT_EQ(cfg("STATUS_LINE0"), std::nullopt) << "another line was logged in";

    agent_says(1, "RSIP");
    EXPECT_TRUE(wait_until([&] { return cfg("STATUS_LINE1") == "LOGOUT"; })) << daemon_log();
    EXPECT_EQ(cfg("WD_TIMER"), "100");
}

TEST_F(agent_link, netdown_marks_every_served_line_down) {
    options.telport = 3;
    start_daemon();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(wait_ready()) << "daemon " << daemon.state();

    notify("NETDOWN from the network manager");
    EXPECT_TRUE(wait_until([&] {
        return cfg("STATUS_LINE0") == "DOWN" && cfg("STATUS_LINE1") == "DOWN" &&
               cfg("STATUS_LINE2") == "DOWN";
    })) << daemon_log();
    EXPECT_EQ(cfg("STATUS_LINE3"), std::nullopt);
    EXPECT_EQ(cfg("WD_TIMER"), "100");
}

}  // namespace
}  // namespace e2e
