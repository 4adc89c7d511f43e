#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/startup.h"
#include "audio/dsp_stream.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/registry.h"
#include "platform/device.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

class GpioTest : public ::testing::Test {
  protected:
    // A registered channel whose control device is open on the fake driver.
    void add_line(int line) {
        ch[line] = fxo_channel{};
        ch[line].id = line;
        ch[line].dsp.ctl_fd = dev_open(("/dev/vpdspctl" + std::to_string(line)).c_str(), O_RDWR);
        // A fatal assertion leaves only this helper: after a failed open the channel stays
        // unregistered and the calling test carries on.
        ASSERT_GE(ch[line].dsp.ctl_fd, 0);
        register_channel(line, &ch[line]);
    }
    // Requests on /dev/gpio are recorded under line -1, those on a line's control device under
    // that line's number.
    std::vector<fake_request> gpio_requests(unsigned long code) const {
        return driver.requests_for(-1, code);
    }
    std::size_t reads(int line) const { return driver.requests_for(line, VPDSP_GPIO_READ).size(); }

    test_env env;
    fake_driver driver;
    fxo_channel ch[8];
};

TEST_F(GpioTest, InitOpensTheDeviceOrFails) {
    int opened = gpio_init();
    EXPECT_GE(opened, 0);
    EXPECT_EQ(gpio_fd, opened);
    EXPECT_TRUE(driver.is_open("/dev/gpio"));
    EXPECT_EQ(LIGHT(3, 0), 0);  // requests go to that descriptor
    EXPECT_EQ(driver.requests_for(-1, GPIO_REQ_WRITE).size(), 1u);

    // A second init that fails must also leave gpio_fd negative, not holding the descriptor of the
    // first.
    driver.set_missing("/dev/gpio");
    EXPECT_EQ(gpio_init(), -1);
    EXPECT_LT(gpio_fd, 0);
    ASSERT_FALSE(env.logs.empty());
    EXPECT_EQ(env.logs.back().level, 1);
    EXPECT_EQ(env.logs.back().text, "SYS ERROR: No such file or directory");
}

TEST_F(GpioTest, LightDrivesOnePinWithTheLevelInByteFour) {
    ASSERT_GE(gpio_init(), 0);
    struct {
        uint32_t number;
        uint8_t level;
        // The expected eight bytes: the pin number in bytes 0 to 3, lowest byte first, the level
        // in byte 4, then three zeros. So 0x01020304 is sent as 4, 3, 2, 1.
        bytes arg;
    } cases[] = {
        {5, 0, {5, 0, 0, 0, 0, 0, 0, 0}},
        {5, 1, {5, 0, 0, 0, 1, 0, 0, 0}},
        {0x01020304, 0xAB, {4, 3, 2, 1, 0xAB, 0, 0, 0}},
    };
    for (auto &c : cases) {
        // Drops the previous case's request, so that the count of one below belongs to this case
        // alone.
        driver.requests.clear();
        EXPECT_EQ(LIGHT(c.number, c.level), 0);
        auto sent = gpio_requests(GPIO_REQ_WRITE);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].arg, c.arg);
        EXPECT_EQ(driver.gpio_writes.back(), std::make_pair(c.number, c.level));
    }

    driver.fail_next(EIO);
    EXPECT_EQ(LIGHT(5, 0), -1);
    EXPECT_EQ(env.logs.back().level, 1);
    EXPECT_EQ(env.logs.back().text, "SYS ERROR: Input/output error");
}

TEST_F(GpioTest, ReadGpioReturnsTheLevelTheDriverLeft) {
    ASSERT_GE(gpio_init(), 0);
    driver.set_pin_level(7, 0);
    driver.set_pin_level(300, 0x42);
    EXPECT_EQ(read_gpio(7), 0);
    EXPECT_EQ(read_gpio(300), 0x42);
    auto sent = gpio_requests(GPIO_REQ_READ);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].arg, (bytes{7, 0, 0, 0, 0xFF, 0, 0, 0}));
    // Pin 300 is 0x12C, hence 0x2C, 1. Byte 4 goes out as 0xFF and the driver overwrites it with
    // the level.
    EXPECT_EQ(sent[1].arg, (bytes{0x2C, 1, 0, 0, 0xFF, 0, 0, 0}));

    driver.fail_next(EIO);
    EXPECT_EQ(read_gpio(7), -1);
    EXPECT_EQ(env.logs.back().text, "SYS ERROR: Input/output error");
}

TEST_F(GpioTest, HookControlLogsAndSwitchesTheRelayOnTheLinesDsp) {
    add_line(2);
    EXPECT_EQ(FXO_HOOK_CTL(&ch[2].dsp, 0x123, 1), 0);
    // The hook id is logged in decimal: 0x123 is 291.
    EXPECT_TRUE(env.logged("!!!hook_id=291, state=1!!!"));
    EXPECT_EQ(driver.requests_for(2, VPDSP_GPIO_WRITE).size(), 1u);

    // Only the relay write is made to fail; the log record is still expected.
    driver.fail_next(EIO, VPDSP_GPIO_WRITE);
    EXPECT_EQ(FXO_HOOK_CTL(&ch[2].dsp, 0x123, 0), -1);
    EXPECT_TRUE(env.logged("!!!hook_id=291, state=0!!!"));
}

TEST_F(GpioTest, GetAudioFd) {
    add_line(1);
    EXPECT_EQ(get_audio_fd(1), ch[1].dsp.ctl_fd);
    EXPECT_EQ(get_audio_fd(0), -1);
    EXPECT_EQ(get_audio_fd(8), -1);
}

TEST_F(GpioTest, MonitorCopiesEachGroupsStateEveryHalfSecond) {
    for (int line = 0; line < 8; ++line) add_line(line);
    driver.set_dsp_gpio_state(1, 0x1234);
    driver.set_dsp_gpio_state(2, 0xBEEF);
    EXPECT_EQ(gpio_monitor_create(), 0);
    EXPECT_EQ(fd, ch[0].dsp.ctl_fd);
    EXPECT_EQ(fd2, ch[4].dsp.ctl_fd);

    // Nothing is read at creation or at 499 ms; the first read comes at exactly 500 ms.
    fw_advance(499);
    EXPECT_EQ(reads(0), 0u);
    fw_advance(1);
    // The low byte of the 16-bit state goes to index 0 and the high byte to index 1, so 0x1234
    // becomes 0x34, 0x12.
    EXPECT_EQ(gpio_state[0], 0x34);
    EXPECT_EQ(gpio_state[1], 0x12);
    EXPECT_EQ(gpio_state2[0], 0xEF);
    EXPECT_EQ(gpio_state2[1], 0xBE);
    auto first = driver.requests_for(0, VPDSP_GPIO_READ);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].half(0), 0xA0);  // the port of the loop-current inputs

    driver.set_dsp_gpio_state(1, 0x00FE);
    fw_advance(500);
    EXPECT_EQ(gpio_state[0], 0xFE);
    EXPECT_EQ(gpio_state[1], 0x00);

    fw_advance(1000);
    // 500 + 500 + 1000 ms have passed, which makes four reads per DSP.
    EXPECT_EQ(reads(0), 4u);
    EXPECT_EQ(reads(4), 4u);
    for (int line : {1, 2, 3, 5, 6, 7})
        EXPECT_EQ(reads(line), 0u) << line;  // each DSP is read through its first line
}

TEST_F(GpioTest, WithFourLinesOnlyTheFirstDspIsRead) {
    telport = 4;
    for (int line = 0; line < 4; ++line) add_line(line);
    driver.set_dsp_gpio_state(1, 0x0F0F);
    gpio_monitor_create();
    fw_advance(1500);
    EXPECT_EQ(reads(0), 3u);
    EXPECT_EQ(gpio_state[0], 0x0F);
    // With no second group its state stays 0, unlike a group whose first line is missing, which
    // reads 0xFF.
    EXPECT_EQ(gpio_state2[0], 0);
    EXPECT_EQ(gpio_state2[1], 0);
    EXPECT_EQ(fd2, -1);
}

TEST_F(GpioTest, AFailedReadReadsAsAllInputsHighUntilTheNextGoodOne) {
    for (int line : {0, 4}) add_line(line);
    driver.set_dsp_gpio_state(1, 0x1111);
    driver.set_dsp_gpio_state(2, 0x2222);
    gpio_monitor_create();
    fw_advance(500);
    EXPECT_EQ(gpio_state[0], 0x11);

    driver.fail_next(EIO, VPDSP_GPIO_READ);  // the first DSP's read
    fw_advance(500);
    EXPECT_EQ(gpio_state[0], 0xFF);
    EXPECT_EQ(gpio_state[1], 0xFF);
    // The failure is used up by the first DSP's read, so the second DSP's read in the same tick
    // still succeeds.
    EXPECT_EQ(gpio_state2[0], 0x22);
    EXPECT_EQ(gpio_state2[1], 0x22);

    fw_advance(500);
    EXPECT_EQ(gpio_state[0], 0x11);
    EXPECT_EQ(gpio_state[1], 0x11);
}

TEST_F(GpioTest, AGroupWithoutItsFirstLineReadsHighWithoutARequest) {
    // Lines 0 and 4 failed to come up; their DSPs have no descriptor to be read through.
    for (int line : {1, 5}) add_line(line);
    // The driver would answer 0, so the 0xFF bytes below can't have come from a read.
    driver.set_dsp_gpio_state(1, 0);
    driver.set_dsp_gpio_state(2, 0);
    gpio_monitor_create();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(fd2, -1);
    // Counted after creation, so only records made during the two ticks would show.
    std::size_t logs_before = env.logs.size();
    fw_advance(1000);
    EXPECT_EQ(gpio_state[0], 0xFF);
    EXPECT_EQ(gpio_state[1], 0xFF);
    EXPECT_EQ(gpio_state2[0], 0xFF);
    EXPECT_EQ(gpio_state2[1], 0xFF);
    EXPECT_TRUE(driver.requests.empty());
    EXPECT_EQ(env.logs.size(), logs_before);  // and no record every half second
}

}  // namespace
