#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

std::vector<int> registered_lines() {
    std::vector<int> lines;
    for (int i = 0; i < 8; ++i) {
        if (fxo_channel *ch = get_channel_by_id(i)) {
            EXPECT_EQ(ch->id, i);
            lines.push_back(i);
        }
    }
    return lines;
}

// Channels live as long as the process; those of finished cases stay reachable from here.
std::vector<fxo_channel *> finished_channels;
void retire_channels() {
    for (fxo_channel *ch : channels) {
        if (ch) finished_channels.push_back(ch);
    }
    coordinator_init();
}

// Each case gets its own root: a line's agent socket can be bound only once per root.
struct fresh_board {
    fresh_board() { gpio_init(); }
    ~fresh_board() { retire_channels(); }
    test_env env;
    fake_driver driver;
};

TEST(CreateChannels, LineCountFromTelport) {
    struct {
        const char *value;  // null: absent
        int32_t telport;
        std::vector<int> lines;
        const char *log;  // a record that says why fewer lines than asked are served
    } cases[] = {
        {nullptr, 8, {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},
        {"4", 4, {0, 1, 2, 3}, nullptr},
        {"0x2", 2, {0, 1}, nullptr},
        {"010", 8, {0, 1, 2, 3, 4, 5, 6, 7}, nullptr},  // octal
        {"1", 1, {0}, nullptr},
        {"0", 0, {}, nullptr},
        {"3 lines", 3, {0, 1, 2}, nullptr},
        {"abc", 0, {}, "TELPORT \"abc\" is not a line count"},
        {"", 0, {}, "is not a line count"},
        {"-1", 0, {}, "TELPORT \"-1\" is not a line count"},
        {"12", 8, {0, 1, 2, 3, 4, 5, 6, 7}, "TELPORT 12 exceeds 8 lines"},
        {"0x100000001", 8, {0, 1, 2, 3, 4, 5, 6, 7}, "exceeds 8 lines"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        fresh_board board;
        if (c.value) board.env.set_cfg("TELPORT", c.value);
        EXPECT_EQ(create_channels(), 0);
        EXPECT_EQ(telport, c.telport);
        EXPECT_EQ(registered_lines(), c.lines);
        if (c.log)
            EXPECT_TRUE(board.env.logged(c.log));
        else
            EXPECT_FALSE(board.env.logged("TELPORT"));
    }
}

TEST(CreateChannels, EveryMadeLineStartsAtRestInTheIdleState) {
    fresh_board board;
    board.env.set_cfg("TELPORT", "3");
    create_channels();
    for (int line = 0; line < 3; ++line) {
        SCOPED_TRACE(line);
        fxo_channel *ch = get_channel_by_id(line);
        ASSERT_NE(ch, nullptr);
        EXPECT_EQ(ch->machine.table, fxo_idle_state);
        EXPECT_STREQ(ch->machine.state_name, "FXO IDLE STATE");
        EXPECT_EQ(ch->state_idle, 1);
        EXPECT_EQ(ch->state_in_call, 0);
        EXPECT_EQ(ch->keys_secret, 0);
    }
}

TEST(CreateChannels, ALineThatCannotBeCreatedIsSkipped) {
    fresh_board board;
    board.env.set_cfg("TELPORT", "4");
    board.driver.set_missing("/dev/vpdspctl1");
    create_channels();
    EXPECT_EQ(registered_lines(), (std::vector<int>{0, 2, 3}));
}

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGCHLD, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // The loop returns at once, so ata_main runs every start-up step and comes back.
        fw_stop();
    }
    void TearDown() override {
        signal(SIGCHLD, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
    }
    int run(std::vector<std::string> args = {}) {
        args.insert(args.begin(), "ata");
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return ata_main(int(args.size()), argv.data());
    }
    static bool ignored(int sig) {
        struct sigaction sa {};
        sigaction(sig, nullptr, &sa);
        return sa.sa_handler == SIG_IGN;
    }

    test_env env;
    fake_driver driver;
};

TEST_F(StartupTest, BringsUpEveryConfiguredLineAndTheMonitor) {
    env.set_cfg("TELPORT", "6");
    ASSERT_EQ(mkfifo(env.path("/etc/ipin").c_str(), 0644), 0);  // made by the device
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(ignored(SIGCHLD));
    EXPECT_TRUE(ignored(SIGPIPE));
    EXPECT_TRUE(driver.is_open("/dev/gpio"));
    EXPECT_GE(gpio_fd, 0);
    EXPECT_EQ(registered_lines(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    for (int line : registered_lines())
        EXPECT_STREQ(get_channel_by_id(line)->machine.state_name, "FXO IDLE STATE") << line;

    // The monitor reads both DSPs, through lines 0 and 4, every half second.
    EXPECT_EQ(fd, get_channel_by_id(0)->dsp.ctl_fd);
    EXPECT_EQ(fd2, get_channel_by_id(4)->dsp.ctl_fd);
    // Besides the monitor's two reads, the loop detectors of lines 0 and 4 read their DSP once
    // to check the all-low word the monitor holds before its first read (not a reversal).
    fw_advance(1000);
    EXPECT_EQ(driver.requests_for(0, VPDSP_GPIO_READ).size(), 3u);
    EXPECT_EQ(driver.requests_for(4, VPDSP_GPIO_READ).size(), 3u);
    EXPECT_FALSE(env.logged("create ipin callback fail!"));
}

TEST_F(StartupTest, GoesOnWithoutSystemNotifications) {
    // A regular file where the notification pipe should be.
    env.write_file("/etc/ipin", "");
    env.set_cfg("TELPORT", "2");
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(env.logged("create ipin callback fail!"));
    for (auto &r : env.logs) {
        if (r.text == "create ipin callback fail!") {
            EXPECT_EQ(r.level, 4);
        }
    }
    EXPECT_EQ(registered_lines(), (std::vector<int>{0, 1}));
    fw_advance(500);  // the monitor's read, and the loop detector's check of the first word
    EXPECT_EQ(driver.requests_for(0, VPDSP_GPIO_READ).size(), 2u);
}

TEST_F(StartupTest, WithoutTheGpioDeviceTheDaemonEndsBeforeAnyLine) {
    driver.set_missing("/dev/gpio");
    EXPECT_EXIT(
        {
            // Runs at exit(): tells the parent what start-up had done by then.
            std::atexit([] {
                bool none = registered_lines().empty();
                std::fprintf(stderr, none ? "no line was created\n" : "lines exist\n");
            });
            run({"--log-stderr"});
        },
        ::testing::ExitedWithCode(255), "gpio init failed!(.|\n)*no line was created");
}

}  // namespace
