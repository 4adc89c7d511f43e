// Status on demand from the real daemon: kill -USR1 logs every line and the loop's figures,
// and a storm of the signal leaves the lines answering.
#include <signal.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "ata_bench.h"

namespace e2e {
namespace {

using Status = ata_bench;

int count_of(const std::string &text, const std::string &what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(Status, Sigusr1LogsEveryLineAndTheLoopsFigures) {
    options.telport = 3;
    ASSERT_NO_FATAL_FAILURE(start_ready());
    agent_says(1, "SVRD");
    ASSERT_TRUE(wait_until([&] { return cfg("STATUS_LINE1") == "LOGIN"; }));

    std::size_t from = log_size();
    ASSERT_TRUE(daemon.kill(SIGUSR1));
    ASSERT_TRUE(wait_log("loop: ", kDeadline, from)) << daemon_log();
    std::string report = daemon_log().substr(from);
    EXPECT_NE(report.find("line 0: FXO IDLE STATE, in_use 0, login 0, hook relay"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("line 1: FXO IDLE STATE, in_use 0, login 1, hook relay"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("from agent \"SVRD\""), std::string::npos) << report;
    EXPECT_NE(report.find("line 2: "), std::string::npos) << report;
    EXPECT_EQ(report.find("line 3: "), std::string::npos) << "only the served lines";
    EXPECT_NE(report.find("callbacks since start, longest "), std::string::npos) << report;
    EXPECT_NE(report.find(" timers armed"), std::string::npos) << report;
}

TEST_F(Status, AStormOfSigusr1LeavesTheLinesAnswering) {
    ASSERT_NO_FATAL_FAILURE(start_ready());
    std::size_t from = log_size();
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    pid_t pid = daemon.pid();
    // The daemon object is the test thread's: the storm sends by pid, about 10000 a second,
    // paced by a periodic timer (one signal for each of its expirations, so a storm thread that
    // falls behind catches up in bursts).
    int pace = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    ASSERT_GE(pace, 0);
    itimerspec every = {{0, 100000}, {0, 100000}};
    ASSERT_EQ(timerfd_settime(pace, 0, &every, nullptr), 0);
    auto began = std::chrono::steady_clock::now();
    std::thread storm([&] {
        uint64_t expired = 0;
        while (!done && read(pace, &expired, sizeof expired) == ssize_t(sizeof expired)) {
            for (uint64_t i = 0; i < expired && i < 50; ++i) {
                if (::kill(pid, SIGUSR1) != 0) return;
                ++sent;
            }
        }
    });
    if (!wait_until([&] { return sent >= 2000; })) {
        done = true;
        storm.join();
        close(pace);
        FAIL() << "the storm did not start";
    }
    // The agent logs every line in while the signals pour in; each login is answered.
    for (int line = 0; line < 8; ++line) {
        agent_says(line, "SVRD");
        std::string key = "STATUS_LINE" + std::to_string(line);
        EXPECT_TRUE(wait_until([&] { return cfg(key) == "LOGIN"; })) << key;
    }
    done = true;
    storm.join();
    close(pace);
    auto lasted = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(daemon.running()) << daemon.state() << "\n" << daemon_log();
    // One report at once and at most one for every 5 s of the storm after it (the last one
    // may come once the storm is over).
    auto st = stop_daemon();
    EXPECT_TRUE(exited_with(st, 0)) << describe(st);
    std::string log = daemon_log().substr(from);
    int figures = count_of(log, "loop: ");
    long spells = long(std::chrono::duration_cast<ms>(lasted).count() / 5000);
    EXPECT_GE(figures, 1);
    EXPECT_LE(figures, 2 + spells) << sent.load() << " signals in " << spells << " spells of 5 s";
}

}  // namespace
}  // namespace e2e
