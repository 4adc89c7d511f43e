// Start-up and shutdown of the real daemon on the simulated board.
#include <sys/stat.h>

#include "ata_bench.h"
#include "platform/vpdsp.h"

namespace e2e {
namespace {

// A path that does not exist makes stat fail and yields false, so the same call proves both that a
// socket is there and that it is gone.
bool is_socket(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

using Startup = ata_bench;

struct telport_case {
    const char *value;  // null: key absent
    int lines;
};

class StartupLines : public ata_bench, public ::testing::WithParamInterface<telport_case> {};

// The GPIO monitor starts after every channel exists, so its first port read marks the end
// of channel creation: from then on exactly the configured lines have their devices and sockets.
TEST_P(StartupLines, ServesTheConfiguredLines) {
    const telport_case c = GetParam();
    // An absent key is a case of its own: it goes to options.unset, since an empty value would
    // still be a key that is present.
    if (c.value)
        options.config.emplace_back("TELPORT", c.value);
    else
        options.unset.push_back("TELPORT");
    ASSERT_NO_FATAL_FAILURE(start_polling());
    for (int line = 0; line < sim::NUM_LINES; ++line) {
        bool served = line < c.lines;
        EXPECT_EQ(board.ctl_open(line), served) << "control device of line " << line;
        EXPECT_EQ(is_socket(path("/tmp/.ippui" + std::to_string(line))), served)
            << "agent socket of line " << line;
    }
    EXPECT_TRUE(daemon.running()) << daemon.state();
}

// The value may be written in hexadecimal, so "0x2" means two lines; without the key the daemon
// serves eight.
INSTANTIATE_TEST_SUITE_P(Telport, StartupLines,
                         ::testing::Values(telport_case{nullptr, 8}, telport_case{"4", 4},
                                           telport_case{"0x2", 2}),
                         [](const auto &info) {
                             return info.param.value ? "telport_" + std::to_string(info.param.lines)
                                                     : std::string("absent");
                         });

TEST_F(Startup, SigtermEndsTheLoopWithStatus0) {
    ASSERT_NO_FATAL_FAILURE(start_polling());

    ASSERT_TRUE(daemon.kill(SIGTERM));
    auto status = wait_exit();
    EXPECT_TRUE(exited_with(status, 0)) << describe(status);
}

TEST_F(Startup, MissingGpioDeviceIsFatalBeforeAnyLine) {
    board.set_missing({sim::dev_kind::gpio, sim::GPIO_LINE});
    // The board drops its socket some time after set_missing, so the daemon must not start before
    // the path is gone, or it could still open the device.
    ASSERT_TRUE(wait_until([&] { return !is_socket(path("/dev/gpio")); }))
        << "the board kept /dev/gpio";
    ASSERT_NO_FATAL_FAILURE(start_daemon());

    auto status = wait_exit();
    EXPECT_TRUE(exited_with(status, 255)) << describe(status);
    EXPECT_TRUE(wait_log("gpio init failed!", 1s)) << daemon_log();
    // No DSP request, control device or agent socket shows that the start-up ended before the
    // first line was set up.
    EXPECT_EQ(board.request_count(), 0u) << "a DSP was asked something";
    for (int line = 0; line < sim::NUM_LINES; ++line) {
        EXPECT_FALSE(board.ctl_open(line)) << "line " << line;
        EXPECT_FALSE(is_socket(path("/tmp/.ippui" + std::to_string(line)))) << "line " << line;
    }
}

}  // namespace
}  // namespace e2e
