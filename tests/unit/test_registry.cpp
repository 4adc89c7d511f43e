#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/led.h"
#include "fxo/registry.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

// Which object received which event, in order.
std::vector<std::pair<state_machine *, std::string>> received;

int note(state_machine *m, const char *event, void *data) {
    received.emplace_back(m, event);
    return data ? *static_cast<int *>(data) : 0;
}

const state_entry listening[] = {
    {"Ping", note},
    {"SYNC", note},
    {nullptr, nullptr},
};

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        received.clear();
        for (int i = 0; i < 8; ++i) {
            ch[i] = fxo_channel{};
            ch[i].id = i;
            ch[i].dsp.ctl_fd = -1;
            ata_state_machine_init(&ch[i].machine);
            _ata_load_state(&ch[i].machine, "LISTENING", listening, -1, 1, nullptr);
        }
    }

    void register_lines(std::initializer_list<int> lines) {
        for (int line : lines) ASSERT_EQ(register_channel(line, &ch[line]), line);
    }

    test_env env;
    fxo_channel ch[8];
};

TEST_F(RegistryTest, RegisterAndUnregisterSlots) {
    fxo_channel other{};
    EXPECT_EQ(register_channel(3, &ch[3]), 3);
    EXPECT_EQ(register_channel(3, &ch[3]), 3);  // the same channel again is fine
    EXPECT_EQ(register_channel(3, &other), -1);
    EXPECT_EQ(get_channel_by_id(3), &ch[3]);  // the first stays

    for (int bad : {-1, 8, 100}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(register_channel(bad, &other), -1);
        EXPECT_EQ(get_channel_by_id(bad), nullptr);
        EXPECT_EQ(unregister_channel(bad), -1);
    }
    EXPECT_EQ(get_channel_by_id(7), nullptr);
    EXPECT_EQ(unregister_channel(7), -1);  // empty slot

    EXPECT_EQ(unregister_channel(3), 0);
    EXPECT_EQ(get_channel_by_id(3), nullptr);
    EXPECT_EQ(ch[3].id, 3);  // the channel itself is untouched
    EXPECT_EQ(register_channel(3, &other), 3);

    register_lines({0, 7});
    coordinator_init();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(get_channel_by_id(i), nullptr);
}

TEST_F(RegistryTest, LoginQueries) {
    register_lines({0, 1, 2});
    EXPECT_EQ(has_login_line(), 0);
    EXPECT_FALSE(env.logged("login"));

    // get_login_state_by_line looks for the channel's own line number, not the slot.
    fxo_channel stray{};
    stray.id = 5;
    stray.login = 7;
    ASSERT_EQ(register_channel(6, &stray), 6);
    ch[2].login = 1;
    EXPECT_EQ(get_login_state_by_line(5), 7);
    EXPECT_EQ(get_login_state_by_line(6), 0);
    EXPECT_EQ(get_login_state_by_line(2), 1);
    EXPECT_EQ(get_login_state_by_line(1), 0);

    EXPECT_EQ(has_login_line(), 1);
    EXPECT_EQ(env.count_logged("login"), 1);
    EXPECT_TRUE(env.logged("channel2 login"));  // the first logged-in slot only
}

TEST_F(RegistryTest, BroadcastToChannelsSkipsOneLine) {
    register_lines({0, 2, 3, 5});
    struct {
        int skip;
        std::vector<int> reached;
    } cases[] = {
        {-1, {0, 2, 3, 5}},
        {2, {0, 3, 5}},
        {4, {0, 2, 3, 5}},
        {5, {0, 2, 3}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.skip);
        received.clear();
        emit_event_to_all_channels(c.skip, "Ping", nullptr);
        std::vector<int> got;
        for (auto &[m, event] : received) {
            got.push_back(reinterpret_cast<fxo_channel *>(m)->id);
            EXPECT_EQ(event, "Ping");
        }
        EXPECT_EQ(got, c.reached);
    }
}

TEST_F(RegistryTest, BroadcastToLedsReachesBothLedsOfEveryChannelAndNoChannel) {
    led leds[4] = {};
    for (auto &l : leds) {
        ata_state_machine_init(&l.machine);
        _ata_load_state(&l.machine, "LISTENING", listening, -1, 0, nullptr);
    }
    ch[1].led = &leds[0];
    ch[1].p_led = &leds[1];
    ch[4].p_led = &leds[2];  // a channel whose line LED could not be made
    ch[6].led = &leds[3];
    register_lines({1, 3, 4, 6});

    int data = 9;
    emit_event_to_all_leds("sync", &data);
    std::vector<state_machine *> expected = {&leds[0].machine, &leds[1].machine, &leds[2].machine,
                                             &leds[3].machine};
    std::vector<state_machine *> got;
    for (auto &r : received) got.push_back(r.first);
    EXPECT_EQ(got, expected);
}

TEST_F(RegistryTest, AllLinesIdle) {
    EXPECT_EQ(all_lines_idle(), 1);  // nothing registered
    register_lines({0, 1, 2, 3, 5});
    EXPECT_EQ(all_lines_idle(), 1);
    ch[5].in_use = 1;
    EXPECT_EQ(all_lines_idle(), 0);
    ch[5].in_use = 0;
    ch[7].in_use = 1;  // not registered: does not count
    EXPECT_EQ(all_lines_idle(), 1);
}

TEST_F(RegistryTest, DspCanBeReloaded) {
    struct {
        std::vector<std::pair<int, int>> countdowns;  // registered line, countdown
        int group;
        int expected;
    } cases[] = {
        {{{4, 3}, {6, 0}}, 2, 1},
        {{{4, 3}, {6, 1}}, 2, 0},
        {{{0, 0}}, 2, 0},  // group 2 has no channel
        {{}, 1, 0},
        {{{1, -2}}, 1, 1},  // signed: below zero is used up too
        {{{4, 0}}, 1, 0},   // another group's countdown
        {{{3, 0}}, 0, 1},   // any value other than 2 means the first DSP
        {{{3, 0}}, 7, 1},
        {{{5, 0}}, 3, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.group);
        coordinator_init();
        for (auto &[line, countdown] : c.countdowns) {
            ch[line].reload_countdown = countdown;
            register_channel(line, &ch[line]);
        }
        EXPECT_EQ(dsp_can_be_reloaded(c.group), c.expected);
    }
}

class RegistryDspTest : public RegistryTest {
  protected:
    fake_driver driver;
};

TEST_F(RegistryDspTest, OpenAndCloseActOnOneGroupAndRefreshItsDescriptor) {
    register_lines({0, 1, 3, 4, 6});
    fd = 1000;
    fd2 = 2000;

    open_dsp_by_id(3);  // the first group, without refreshing either descriptor
    fw_advance(0);
    for (int line : {0, 1, 3})
        EXPECT_TRUE(driver.is_open("/dev/vpdspctl" + std::to_string(line))) << line;
    for (int line : {2, 4, 6})
        EXPECT_FALSE(driver.is_open("/dev/vpdspctl" + std::to_string(line))) << line;
    EXPECT_EQ(fd, 1000);
    EXPECT_EQ(fd2, 2000);

    open_dsp_by_id(1);
    EXPECT_EQ(fd, driver.control_fd(0));
    EXPECT_EQ(fd, ch[0].dsp.ctl_fd);
    EXPECT_EQ(fd2, 2000);

    open_dsp_by_id(2);
    fw_advance(0);
    EXPECT_TRUE(driver.is_open("/dev/vpdspctl4"));
    EXPECT_TRUE(driver.is_open("/dev/vpdspctl6"));
    EXPECT_EQ(fd2, driver.control_fd(4));

    close_dsp_by_id(2);
    EXPECT_FALSE(driver.is_open("/dev/vpdspctl4"));
    EXPECT_FALSE(driver.is_open("/dev/vpdspctl6"));
    EXPECT_TRUE(driver.is_open("/dev/vpdspctl0"));
    EXPECT_EQ(ch[4].dsp.ctl_fd, -1);
    // The monitor stops reading the closed group; group 1's descriptor stays.
    EXPECT_EQ(fd2, -1);
    EXPECT_EQ(fd, driver.control_fd(0));

    close_dsp_by_id(1);
    for (int line : {0, 1, 3})
        EXPECT_FALSE(driver.is_open("/dev/vpdspctl" + std::to_string(line))) << line;
    EXPECT_EQ(fd, -1);
}

TEST_F(RegistryDspTest, ReopeningAGroupWithoutItsFirstLineDropsTheStaleDescriptor) {
    register_lines({5});
    fd2 = 2000;  // what line 4 once had; closed since
    open_dsp_by_id(2);
    EXPECT_TRUE(driver.is_open("/dev/vpdspctl5"));
    EXPECT_EQ(fd2, -1);
}

// A device that does not open at the start notice is tried again until it answers; for line
// 0 the monitor's descriptor follows, so group 1's loop inputs come back with it.
TEST_F(RegistryDspTest, ALineThatDoesNotOpenAtTheStartNoticeIsTriedAgain) {
    register_lines({0, 1});
    driver.set_missing("/dev/vpdspctl0");
    open_dsp_by_id(1);
    fw_advance(0);
    EXPECT_TRUE(driver.is_open("/dev/vpdspctl1"));
    EXPECT_FALSE(driver.is_open("/dev/vpdspctl0"));
    EXPECT_EQ(fd, -1);

    fw_advance(1000);  // still missing: the next try comes 2 s later
    driver.set_missing("/dev/vpdspctl0", false);
    fw_advance(1999);
    EXPECT_FALSE(driver.is_open("/dev/vpdspctl0"));
    fw_advance(1);
    EXPECT_TRUE(driver.is_open("/dev/vpdspctl0"));
    EXPECT_EQ(fd, ch[0].dsp.ctl_fd);
    EXPECT_GE(fd, 0);
}

TEST_F(RegistryDspTest, AReopenThatHangsLeavesTheRestOfTheGroupForTheNextStartNotice) {
    register_lines({0, 1, 2, 3});
    fd = 1000;
    // Line 0's detection set-up times out: recovery closes the DSPs for another reload.
    driver.fail_next(ETIMEDOUT, VPDSP_DTMF_DETECT);
    open_dsp_by_id(1);
    fw_advance(1);
    for (int line = 0; line < 4; ++line) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(driver.is_open("/dev/vpdspctl" + std::to_string(line)));
        EXPECT_EQ(ch[line].dsp.ctl_fd, -1);
    }
    EXPECT_EQ(fd, -1);

    open_dsp_by_id(1);  // the reload's start notice
    fw_advance(0);
    for (int line = 0; line < 4; ++line)
        EXPECT_TRUE(driver.is_open("/dev/vpdspctl" + std::to_string(line))) << line;
    EXPECT_EQ(fd, ch[0].dsp.ctl_fd);
}

// The notice opens the group's first line in its own callback and each further line in a turn
// of its own, in line order, so no callback carries a whole group's set-up.
TEST_F(RegistryDspTest, AStartNoticeReopensOneLinePerLoopTurn) {
    register_lines({0, 2, 3, 5});
    open_dsp_by_id(1);
    EXPECT_TRUE(driver.is_open("/dev/vpdspctl0"));
    EXPECT_FALSE(driver.is_open("/dev/vpdspctl2"));
    EXPECT_EQ(fd, ch[0].dsp.ctl_fd);

    EXPECT_GE(fw_advance(0), 2);  // lines 2 and 3, one callback each
    for (int line : {0, 2, 3})
        EXPECT_TRUE(driver.is_open("/dev/vpdspctl" + std::to_string(line))) << line;
    EXPECT_FALSE(driver.is_open("/dev/vpdspctl5"));  // the other group waits for its own notice
    // Each line's set-up is whole before the next line's begins.
    std::vector<int> order;
    for (const fake_request &r : driver.requests)
        if (order.empty() || order.back() != r.line) order.push_back(r.line);
    EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
}

// A group closed again while its lines are being reopened (another reload, the group gone)
// leaves the rest closed for the next notice instead of opening them on a dead DSP.
TEST_F(RegistryDspTest, ClosingAGroupStopsItsReopening) {
    register_lines({0, 1, 2, 3});
    open_dsp_by_id(1);
    close_dsp_by_id(1);
    fw_advance(0);
    for (int line = 0; line < 4; ++line)
        EXPECT_FALSE(driver.is_open("/dev/vpdspctl" + std::to_string(line))) << line;
    EXPECT_EQ(fd, -1);

    open_dsp_by_id(1);
    fw_advance(0);
    for (int line = 0; line < 4; ++line)
        EXPECT_TRUE(driver.is_open("/dev/vpdspctl" + std::to_string(line))) << line;
}

}  // namespace
