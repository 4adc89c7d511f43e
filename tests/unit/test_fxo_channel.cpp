// The line's channel record: creation, the DSP control device and its event reader, the
// caller-ID receiver switch and the echo-filter step.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "audio/dsp_control.h"
#include "audio/dtmf_queue.h"
#include "cid/cid_receive.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/hook.h"
#include "fxo/led.h"
#include "fxo/loop_detect.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "link/ipp_callback.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

// The request code of the caller-ID receiver announces four bytes, but the driver takes five
// settings and a zero; this driver keeps all six.
struct cid_setting {
    int line;
    std::vector<uint8_t> bytes;
};

class line_driver : public fake_driver {
  public:
    int ioctl(int fd, unsigned long code, void *arg) override {
        int result = fake_driver::ioctl(fd, code, arg);
        if (code == VPDSP_CID_RX && arg) {
            auto *b = static_cast<uint8_t *>(arg);
            cid_settings.push_back({requests.back().line, {b, b + 6}});
        }
        return result;
    }
    std::vector<cid_setting> cid_settings;
};

bool is_socket(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Request codes sent to a line from the index first on, repeats of one code in a row
// counted once (setting a detection mode may take more than one request).
std::vector<unsigned long> codes_for(const fake_driver &drv, int line, std::size_t first = 0) {
    std::vector<unsigned long> out;
    for (std::size_t i = first; i < drv.requests.size(); ++i) {
        const fake_request &r = drv.requests[i];
        if (r.line == line && (out.empty() || out.back() != r.code)) out.push_back(r.code);
    }
    return out;
}

class FxoChannel : public ::testing::Test {
  protected:
    void SetUp() override { audio_dev_init(); }

    // Hands one record to the channel's reader through the event loop.
    void deliver(int line, const std::vector<uint8_t> &record) {
        ASSERT_TRUE(drv.push_event(line, record));
        ASSERT_EQ(fw_poll_once(0), 1);
    }

    test_env env;
    line_driver drv;
};

TEST_F(FxoChannel, NewLineIsOnHookWithItsWiringAndDevicesAndIdleOnceEntered) {
    env.set_cfg("O_L1_OH", "0x102");
    env.set_cfg("O_L1_LED", "300");
    env.set_cfg("O_L1_P_LED", "012");
    env.set_cfg("AUTO_RELOAD_COUNT", "45");

    fxo_channel *ch = fxo_create(0);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(env.logged("!!! FXO create: 0!!!!"));
    EXPECT_EQ(get_channel_by_id(0), ch);
    EXPECT_EQ(ch->id, 0);

    // The line knows no call control: it has no state until start-up enters the first.
    EXPECT_EQ(ch->machine.state_name, nullptr);
    EXPECT_EQ(ch->machine.table, nullptr);
    EXPECT_EQ(ch->state_idle, 0);
    EXPECT_EQ(ata_emit_event(&ch->machine, "PSTNIncoming", nullptr), -1);
    enter_idle(ch);
    EXPECT_EQ(ch->machine.state_name, std::string("FXO IDLE STATE"));
    EXPECT_EQ(ch->machine.table, fxo_idle_state);
    EXPECT_EQ(ch->state_idle, 1);
    EXPECT_EQ(ch->machine.digits[0], '\0');
    EXPECT_EQ(ata_emit_event(&ch->machine, "UNPLUG", nullptr), -1);

    EXPECT_EQ(ch->last_key, 20);
    EXPECT_EQ(ch->in_use, 0);
    EXPECT_EQ(ch->login, 0);
    EXPECT_EQ(ch->fsk_state, 0);
    EXPECT_EQ(ch->reload_countdown, 45);
    EXPECT_NE(ch->ecfilter_timer, nullptr);

    ASSERT_NE(ch->led, nullptr);
    ASSERT_NE(ch->p_led, nullptr);
    EXPECT_EQ(ch->led->gpio, 44);
    EXPECT_EQ(ch->p_led->gpio, 10);

    ASSERT_NE(ch->callback, nullptr);
    EXPECT_EQ(ch->callback->owner, ch);
    EXPECT_TRUE(is_socket(env.path("/tmp/.ippui0")));

    EXPECT_EQ(ch->dsp.ctl_fd, drv.control_fd(0));
    EXPECT_EQ(audio_dev.slot[0], &ch->dsp);

    // Busy-tone detection off; the receiver starts off, so nothing is sent for it; key
    // detection, the relay pin, the ring detector's input; then the line is released whatever
    // the relay was left at (relay, busy tone off, key detection back to normal).
    EXPECT_EQ(codes_for(drv, 0),
              (std::vector<unsigned long>{VPDSP_TONE_DETECT, VPDSP_DTMF_DETECT, VPDSP_GPIO_CONFIG,
                                          VPDSP_RING_INPUT, VPDSP_GPIO_WRITE, VPDSP_TONE_DETECT,
                                          VPDSP_DTMF_DETECT}));
    EXPECT_TRUE(drv.cid_settings.empty());
    vpdsp_gpio_config(ch->dsp.ctl_fd, 0x102);
    auto pins = drv.requests_for(0, VPDSP_GPIO_CONFIG);
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(pins[0].arg, pins[1].arg);
}

TEST_F(FxoChannel, LineWithoutLedKeysStillGetsBothLeds) {
    fxo_channel *ch = fxo_create(3);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    ASSERT_NE(ch->led, nullptr);
    ASSERT_NE(ch->p_led, nullptr);
    EXPECT_EQ(ch->led->gpio, 0);
    EXPECT_EQ(ch->p_led->gpio, 0);
    EXPECT_NE(ch->led, ch->p_led);
}

TEST_F(FxoChannel, WiringKeysAreReadPerLineInAnyBase) {
    struct wiring_case {
        const char *oh, *led, *p_led;
        uint16_t hook_gpio;
        uint8_t led_gpio, p_led_gpio;
    };
    const wiring_case cases[] = {
        {"0x102", "300", "7", 0x0102, 44, 7},  // the LED keeps its low 8 bits
        {"0x1ffff", "0x1f", "010", 0xffff, 0x1f, 8},
        {"258", "0", "255", 258, 0, 255},
        {nullptr, nullptr, nullptr, 0, 0, 0},  // absent keys leave zero
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.oh ? c.oh : "absent");
        for (auto [key, value] : {std::pair{"O_L6_OH", c.oh}, std::pair{"O_L6_LED", c.led},
                                  std::pair{"O_L6_P_LED", c.p_led}}) {
            if (value)
                env.set_cfg(key, value);
            else
                env.unset_cfg(key);
        }
        env.set_cfg("O_L1_OH", "0x999");  // another line's key is not read
        fxo_channel ch{};
        ch.id = 5;
        get_fxo_io_params(&ch);
        EXPECT_EQ(ch.hook_gpio, c.hook_gpio);
        EXPECT_EQ(ch.led_gpio, c.led_gpio);
        EXPECT_EQ(ch.p_led_gpio, c.p_led_gpio);
    }
}

TEST_F(FxoChannel, PasswordsAreOwnedCopiesAndEmptyMeansNone) {
    env.set_cfg("L2_FW_TO_PSTN_PASSWD", "");
    env.set_cfg("L2_FW_TO_VOIP_PASSWD", "");
    env.set_cfg("L3_FW_TO_PSTN_PASSWD", "4321");
    env.set_cfg("L3_FW_TO_VOIP_PASSWD", "0077");

    fxo_channel *absent = fxo_create(0);
    if (absent) enter_idle(absent);
    fxo_channel *empty = fxo_create(1);
    if (empty) enter_idle(empty);
    fxo_channel *set = fxo_create(2);
    if (set) enter_idle(set);
    ASSERT_TRUE(absent && empty && set);
    EXPECT_EQ(absent->pstn_passwd, nullptr);
    EXPECT_EQ(absent->voip_passwd, nullptr);
    EXPECT_EQ(empty->pstn_passwd, nullptr);
    EXPECT_EQ(empty->voip_passwd, nullptr);
    ASSERT_NE(set->pstn_passwd, nullptr);
    ASSERT_NE(set->voip_passwd, nullptr);

    // Later changes of the store do not reach a line that was already created.
    env.set_cfg("L3_FW_TO_PSTN_PASSWD", "9999");
    getsyscfg("L3_FW_TO_VOIP_PASSWD");  // and the store's lookup buffer is reused
    EXPECT_STREQ(set->pstn_passwd, "4321");
    EXPECT_STREQ(set->voip_passwd, "0077");
}

TEST_F(FxoChannel, MissingControlDeviceLeavesOnlyThatLineOut) {
    drv.set_missing("/dev/vpdspctl2");
    fxo_channel *made[4];
    for (int line = 0; line < 4; ++line) {
        made[line] = fxo_create(line);
        if (made[line]) enter_idle(made[line]);
    }

    EXPECT_EQ(made[2], nullptr);
    EXPECT_EQ(get_channel_by_id(2), nullptr);
    EXPECT_TRUE(env.logged(std::string("/dev/vpdspctl2:") + std::strerror(ENOENT)));
    EXPECT_FALSE(is_socket(env.path("/tmp/.ippui2")));
    EXPECT_TRUE(codes_for(drv, 2).empty());
    for (int line : {0, 1, 3}) {
        SCOPED_TRACE(line);
        ASSERT_NE(made[line], nullptr);
        EXPECT_EQ(get_channel_by_id(line), made[line]);
        EXPECT_EQ(made[line]->id, line);
        EXPECT_TRUE(is_socket(env.path("/tmp/.ippui" + std::to_string(line))));
        EXPECT_TRUE(drv.is_open("/dev/vpdspctl" + std::to_string(line)));
    }
}

TEST_F(FxoChannel, NoAgentSocketMeansNoLineAndTheDeviceIsClosedAgain) {
    // A plain file where the socket directory should be: the agent socket cannot be bound.
    std::filesystem::remove_all(env.path("/tmp"));
    env.write_file("/tmp", "");

    EXPECT_EQ(fxo_create(1), nullptr);
    EXPECT_TRUE(env.logged("FXO callback create unsuccessfully!"));
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl1"));
    EXPECT_EQ(get_channel_by_id(1), nullptr);
    EXPECT_EQ(audio_dev.slot[1], nullptr);
}

TEST_F(FxoChannel, OnlyTheFinishedDtmfRecordMovesTheQueue) {
    fxo_channel *ch = fxo_create(0);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    dsp_play_digits(&ch->dsp, "123");
    ASSERT_STREQ(ch->dsp.dtmf_q, "123");
    ASSERT_EQ(ch->dsp.dtmf_pending, 1);
    const std::size_t sent = drv.requests_for(0, VPDSP_GEN_DTMF).size();

    std::vector<uint8_t> key(9, 0);  // "#" with DSP time stamp 0x1234
    key[0] = DSP_EV_KEY;
    key[4] = 0x34;
    key[5] = 0x12;
    key[6] = 11;
    std::vector<uint8_t> ring(9, 0);  // no ringing voltage
    ring[0] = DSP_EV_RING;
    std::vector<uint8_t> cid(16, 0);
    cid[0] = DSP_EV_CID;
    cid[6] = 2;
    cid[7] = 1;
    const std::vector<std::vector<uint8_t>> others = {
        key, ring, cid, {DSP_EV_TONE, 0, 0, 0, 0, 0, 0xff, 0xff}, {0xE3}, {0x00}, {0xE6 + 1}};
    for (const auto &record : others) {
        SCOPED_TRACE(int(record[0]));
        deliver(0, record);
        EXPECT_STREQ(ch->dsp.dtmf_q, "123");
        EXPECT_EQ(ch->dsp.dtmf_pending, 1);
        EXPECT_EQ(ch->machine.table, fxo_idle_state);
    }
    EXPECT_EQ(drv.requests_for(0, VPDSP_GEN_DTMF).size(), sent);

    deliver(0, {DSP_EV_DTMF_DONE});
    EXPECT_STREQ(ch->dsp.dtmf_q, "23");
    EXPECT_EQ(ch->dsp.dtmf_pending, 1);
    EXPECT_GT(drv.requests_for(0, VPDSP_GEN_DTMF).size(), sent);
}

TEST_F(FxoChannel, RecordIsReadButNotActedOnWithoutTheReadableBit) {
    fxo_channel *ch = fxo_create(0);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    dsp_play_digits(&ch->dsp, "12");
    dsp_read_failures = 7;

    ASSERT_TRUE(drv.push_dtmf_done(0));
    fxo_dsp_callback(ch, 0, ch->dsp.ctl_fd);
    EXPECT_STREQ(ch->dsp.dtmf_q, "12");
    EXPECT_EQ(dsp_read_failures, 0);
    EXPECT_EQ(fw_poll_once(0), 0);  // the record was taken
}

TEST_F(FxoChannel, ReadFailuresOfAllLinesCountTogetherUntilOneSucceeds) {
    fxo_channel *a = fxo_create(0);
    if (a) enter_idle(a);
    fxo_channel *b = fxo_create(1);
    if (b) enter_idle(b);
    ASSERT_TRUE(a && b);
    drv.fail_reads(0, -1);
    drv.fail_reads(1, -1);
    for (int i = 0; i < 100; ++i) deliver(0, {DSP_EV_DTMF_DONE});
    for (int i = 0; i < 29; ++i) deliver(1, {DSP_EV_DTMF_DONE});
    EXPECT_EQ(dsp_read_failures, 129);

    drv.fail_reads(1, 0);
    deliver(1, {DSP_EV_DTMF_DONE});
    EXPECT_EQ(dsp_read_failures, 0);

    // A fresh run of 129 is tolerated again.
    for (int i = 0; i < 129; ++i) deliver(0, {DSP_EV_DTMF_DONE});
    EXPECT_EQ(dsp_read_failures, 129);
}

TEST_F(FxoChannel, HundredAndThirtiethFailedReadInARowEndsTheDaemon) {
    EXPECT_EXIT(
        {
            fxo_channel *made = fxo_create(4);
            if (!made) std::_Exit(2);
            enter_idle(made);
            drv.fail_reads(4, -1);
            for (int i = 0; i < 129; ++i) {
                drv.push_event(4, {DSP_EV_TONE});
                fw_poll_once(0);
            }
            if (dsp_read_failures != 129) std::_Exit(3);  // still running after 129
            drv.push_event(4, {DSP_EV_TONE});
            fw_poll_once(0);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(255), "");
}

TEST(CidReceiver, SettingBytesAndBufferReset) {
    struct setting_case {
        int a, b, c, d, e;
        std::vector<uint8_t> bytes;
    };
    const setting_case cases[] = {
        {1, 2, 0, 13, 1, {1, 1, 0, 13, 1, 0}},                 // on, as the line's switch sends it
        {1, 2, 0, 13, 0, {1, 1, 0, 13, 0, 0}},                 // off
        {1, 0, 0, 0, 0, {1, 0xff, 0, 0, 0, 0}},                // off after a message: b - 1 wraps
        {1, 1, 0, 13, 1, {1, 0, 0, 13, 1, 0}},                 // on again after a message
        {0x101, 0x102, 0, 0x10d, 0x100, {1, 1, 0, 13, 0, 0}},  // 8 bits each
    };
    test_env env;
    line_driver drv;
    int fd = dev_open("/dev/vpdspctl5", 0);
    ASSERT_GE(fd, 0);
    for (const auto &c : cases) {
        cid_receiver &rx = cid_receivers[5];
        rx.cid_string[0] = 0x80;
        rx.cid_string[255] = 0x55;
        rx.cid_string_len = 200;
        cid_receivers[4].cid_string_len = 7;  // another line's buffer is its own
        EXPECT_EQ(vpRcvCidEnable(5, fd, c.a, c.b, c.c, c.d, c.e), 0);
        ASSERT_FALSE(drv.cid_settings.empty());
        EXPECT_EQ(drv.cid_settings.back().line, 5);
        EXPECT_EQ(drv.cid_settings.back().bytes, c.bytes);
        EXPECT_EQ(rx.cid_string_len, 0);
        EXPECT_EQ(rx.cid_string[0], 0);
        EXPECT_EQ(rx.cid_string[255], 0);
        EXPECT_EQ(cid_receivers[4].cid_string_len, 7);
    }
    drv.fail_next(EIO, VPDSP_CID_RX);
    EXPECT_LT(vpRcvCidEnable(5, fd, 1, 2, 0, 13, 1), 0);
    EXPECT_EQ(errno, EIO);
    dev_close(fd);
}

TEST_F(FxoChannel, CallerIdReceiverIsSwitchedOnlyOnChange) {
    fxo_channel *ch = fxo_create(1);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(drv.cid_settings.empty());

    fsk_detector(ch, 1);
    fsk_detector(ch, 1);
    ASSERT_EQ(drv.cid_settings.size(), 1u);
    EXPECT_EQ(drv.cid_settings[0].line, 1);
    EXPECT_EQ(drv.cid_settings[0].bytes, (std::vector<uint8_t>{1, 1, 0, 13, 1, 0}));
    EXPECT_EQ(ch->fsk_state, 1);

    fsk_detector(ch, 0);
    fsk_detector(ch, 0);
    ASSERT_EQ(drv.cid_settings.size(), 2u);
    EXPECT_EQ(drv.cid_settings[1].bytes, (std::vector<uint8_t>{1, 1, 0, 13, 0, 0}));

    // A refused request is logged; the switch keeps the value it tried.
    drv.fail_next(EIO, VPDSP_CID_RX);
    fsk_detector(ch, 1);
    EXPECT_TRUE(env.logged(std::string("SYS ERROR: ") + std::strerror(EIO)));
    EXPECT_EQ(ch->fsk_state, 1);
    fsk_detector(ch, 1);
    EXPECT_EQ(drv.cid_settings.size(), 3u);
}

TEST_F(FxoChannel, ClosedDeviceThenReopenReachesTheNewDsp) {
    env.set_cfg("O_L1_OH", "0x21");
    fxo_channel *ch = fxo_create(0);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    fsk_detector(ch, 1);
    ASSERT_EQ(drv.cid_settings.size(), 1u);

    env.set_cfg("AUTO_RELOAD_COUNT", "5");
    ch->reload_countdown = -2;
    EXPECT_EQ(close_dsp(ch), 0);
    EXPECT_EQ(ch->dsp.ctl_fd, -1);
    EXPECT_EQ(ch->fsk_state, -1);
    EXPECT_EQ(ch->reload_countdown, 30);
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl0"));
    EXPECT_EQ(fw_poll_once(0), 0);

    // Nothing to tell while closed; the state stays undetermined for the new DSP.
    fsk_detector(ch, 0);
    EXPECT_EQ(drv.cid_settings.size(), 1u);
    EXPECT_EQ(ch->fsk_state, -1);

    drv.set_missing("/dev/vpdspctl0");
    EXPECT_EQ(open_dsp(ch, 1), -1);
    EXPECT_EQ(ch->dsp.ctl_fd, -1);
    EXPECT_TRUE(env.logged(std::string("/dev/vpdspctl0:") + std::strerror(ENOENT)));

    drv.set_missing("/dev/vpdspctl0", false);
    const std::size_t before = drv.requests.size();
    ch->reload_countdown = -2;
    EXPECT_EQ(open_dsp(ch, 1), 0);
    EXPECT_EQ(ch->dsp.ctl_fd, drv.control_fd(0));
    EXPECT_EQ(ch->reload_countdown, 30);
    // The receiver is told "off" although it was off before the close.
    ASSERT_EQ(drv.cid_settings.size(), 2u);
    EXPECT_EQ(drv.cid_settings[1].bytes[4], 0);
    EXPECT_EQ(ch->fsk_state, 0);
    // After the reload the line is released again and the new DSP gets the ring detector's
    // input again.
    EXPECT_EQ(codes_for(drv, 0, before),
              (std::vector<unsigned long>{VPDSP_TONE_DETECT, VPDSP_CID_RX, VPDSP_DTMF_DETECT,
                                          VPDSP_GPIO_CONFIG, VPDSP_GPIO_WRITE, VPDSP_TONE_DETECT,
                                          VPDSP_DTMF_DETECT, VPDSP_RING_INPUT}));

    // The new descriptor is watched.
    dsp_play_digits(&ch->dsp, "45");
    deliver(0, {DSP_EV_DTMF_DONE});
    EXPECT_STREQ(ch->dsp.dtmf_q, "5");
}

TEST_F(FxoChannel, ReopenWithoutCloseDoesNotLeaveTheOldDeviceOpen) {
    fxo_channel *ch = fxo_create(2);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(open_dsp(ch, 1), 0);
    ASSERT_TRUE(drv.is_open("/dev/vpdspctl2"));
    close_dsp(ch);
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl2"));
}

TEST_F(FxoChannel, ReopenCutShortByAHungDspTouchesNoClosedDescriptor) {
    fxo_channel *ch = fxo_create(1);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    close_dsp(ch);
    const std::size_t before = drv.requests.size();
    const std::size_t logs_before = env.logs.size();

    // The detection set-up of the reopened device times out: recovery closes the DSPs.
    drv.fail_next(ETIMEDOUT, VPDSP_DTMF_DETECT);
    EXPECT_EQ(open_dsp(ch, 1), 0);
    EXPECT_EQ(ch->dsp.ctl_fd, -1);
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl1"));
    EXPECT_EQ(codes_for(drv, 1, before),
              (std::vector<unsigned long>{VPDSP_TONE_DETECT, VPDSP_CID_RX, VPDSP_DTMF_DETECT}));
    // The time-out is the one failure: nothing was sent through the closed descriptor.
    std::vector<std::string> errors;
    for (std::size_t i = logs_before; i < env.logs.size(); ++i)
        if (env.logs[i].level == 1) errors.push_back(env.logs[i].text);
    EXPECT_EQ(errors,
              (std::vector<std::string>{std::string("SYS ERROR: ") + std::strerror(ETIMEDOUT) +
                                        " (line 1, /dev/vpdspctl1)"}));
}

// A hang during a new line's set-up: the recovery closes the registered lines, and the line
// being made stops its set-up there too, closing its own descriptor; it is still made and waits
// with the others for the reload's start notice.
TEST_F(FxoChannel, SetUpCutShortAtCreationSendsNothingMoreOnTheWrittenOffDescriptor) {
    fxo_channel *first = fxo_create(0);
    ASSERT_NE(first, nullptr);
    enter_idle(first);
    drv.fail_next(ETIMEDOUT, VPDSP_DTMF_DETECT);
    fxo_channel *ch = fxo_create(2);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(get_channel_by_id(2), ch);
    EXPECT_EQ(codes_for(drv, 2),
              (std::vector<unsigned long>{VPDSP_TONE_DETECT, VPDSP_DTMF_DETECT}));
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl2"));
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl0"));
    EXPECT_EQ(ch->dsp.ctl_fd, -1);

    open_dsp_by_id(1);  // the start notice
    fw_advance(0);
    EXPECT_TRUE(drv.is_open("/dev/vpdspctl0"));
    EXPECT_TRUE(drv.is_open("/dev/vpdspctl2"));
    EXPECT_EQ(ch->dsp.ctl_fd, drv.control_fd(2));
}

// A line whose device is away at creation (its DSP reloading) is made all the same and tried
// again 1 s, 3 s, 7 s ... after; the loss and the return are logged once each.
TEST_F(FxoChannel, LineAwayAtCreationIsMadeAndJoinsWhenItsDeviceAnswers) {
    drv.set_missing("/dev/vpdspctl5", true, ENODEV);
    fxo_channel *ch = fxo_create(5);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(get_channel_by_id(5), ch);
    EXPECT_TRUE(is_socket(env.path("/tmp/.ippui5")));
    EXPECT_EQ(ch->dsp.ctl_fd, -1);
    EXPECT_EQ(ch->machine.table, fxo_idle_state);

    fw_advance(1000 + 2000 + 4000);  // three tries, all refused
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl5"));
    EXPECT_EQ(env.count_logged(std::string("/dev/vpdspctl5:") + std::strerror(ENODEV)), 1);
    EXPECT_EQ(env.count_logged("line 5: /dev/vpdspctl5 away"), 1);

    drv.set_missing("/dev/vpdspctl5", false);
    fw_advance(7999);
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl5"));
    fw_advance(1);
    ASSERT_TRUE(drv.is_open("/dev/vpdspctl5"));
    EXPECT_EQ(ch->dsp.ctl_fd, drv.control_fd(5));
    // The set-up, then the release of the line and the ring input of a reopened device.
    const std::vector<unsigned long> set_up{VPDSP_TONE_DETECT, VPDSP_CID_RX, VPDSP_DTMF_DETECT,
                                            VPDSP_GPIO_CONFIG, VPDSP_GPIO_WRITE};
    std::vector<unsigned long> sent = codes_for(drv, 5);
    ASSERT_GE(sent.size(), set_up.size());
    EXPECT_EQ(std::vector<unsigned long>(sent.begin(), sent.begin() + 5), set_up);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), VPDSP_RING_INPUT), 1);
    EXPECT_EQ(env.count_logged("line 5: /dev/vpdspctl5 answers again"), 1);

    const int opened = ch->dsp.ctl_fd;
    fw_advance(120000);  // no more tries: the set-up is never sent again
    EXPECT_EQ(ch->dsp.ctl_fd, opened);
    sent = codes_for(drv, 5);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), VPDSP_GPIO_CONFIG), 1);
}

TEST_F(FxoChannel, TwoHundredFailedReadsSpreadOverAnHourOnIdleLinesDoNotEndTheDaemon) {
    EXPECT_EXIT(
        {
            fxo_channel *a = fxo_create(0);
            if (a) enter_idle(a);
            fxo_channel *b = fxo_create(1);
            if (b) enter_idle(b);
            if (!a || !b) std::_Exit(2);
            drv.fail_reads(0, -1);
            drv.fail_reads(1, -1);
            // One failure every 18 s, on one line or the other: never a quiet minute, but the
            // DSP answers the probe after each.
            for (int i = 0; i < 200; ++i) {
                drv.push_event(i % 2, {DSP_EV_TONE});
                fw_poll_once(0);
                fw_advance(18000);
            }
            std::_Exit(dsp_read_failures == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FxoChannel, TheFailureCountStartsAgainAfterAnAnsweredProbeOrAQuietMinute) {
    fxo_channel *ch = fxo_create(0);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    // Its reversal check reads the same inputs: only the probe may.
    stop_timer(ch->loop_detector->poll_timer);
    drv.fail_reads(0, -1);
    struct {
        const char *what;
        bool probe_fails;
        int64_t wait_ms;
        int32_t left;
    } cases[] = {
        {"before the probe", false, READ_PROBE_MS - 1, 100},
        {"the probe answered", false, READ_PROBE_MS, 0},
        {"the probe failed, less than a minute", true, READ_QUIET_MS - 1, 100},
        {"the probe failed, a quiet minute", true, READ_QUIET_MS, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        dsp_read_failures = 0;
        fw_advance(READ_QUIET_MS);  // whatever the last row left armed has run
        dsp_read_failures = 0;
        for (int i = 0; i < 100; ++i) deliver(0, {DSP_EV_TONE});
        EXPECT_EQ(dsp_read_failures, 100);
        if (c.probe_fails) drv.fail_next(EIO, VPDSP_GPIO_READ);
        fw_advance(c.wait_ms);
        EXPECT_EQ(dsp_read_failures, c.left);
    }
}

TEST_F(FxoChannel, ADaemonEndingWith255ReleasesTheLinesItHadSeized) {
    EXPECT_EXIT(
        {
            fw_set_log_hook(nullptr);
            fw_set_log_stderr(true);
            fxo_channel *a = fxo_create(0);
            if (a) enter_idle(a);
            fxo_channel *b = fxo_create(1);
            if (b) enter_idle(b);
            if (!a || !b) std::_Exit(2);
            FXO_HOOK(a, 0);  // line 0 in a call, line 1 idle
            drv.requests.clear();
            drv.fail_reads(0, -1);
            for (int i = 0; i < 130; ++i) deliver(0, {DSP_EV_TONE});
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(255), "state=0!!!(.|\n)*line 0 released before the end");
}

TEST_F(FxoChannel, HundredAndThirtiethFailedReadNamesTheLineBeforeTheEnd) {
    EXPECT_EXIT(
        {
            fw_set_log_hook(nullptr);
            fw_set_log_stderr(true);
            fxo_channel *made = fxo_create(4);
            if (!made) std::_Exit(2);
            enter_idle(made);
            drv.fail_reads(4, -1);
            for (int i = 0; i < 130; ++i) {
                drv.push_event(4, {DSP_EV_TONE});
                fw_poll_once(0);
            }
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(255), "SYS ERROR: [^\n]* \\(line 4, /dev/vpdspctl4\\)");
}

TEST_F(FxoChannel, EchoFilterGainFollowsItsTimerOnce) {
    fxo_channel *ch = fxo_create(0);
    if (ch) enter_idle(ch);
    ASSERT_NE(ch, nullptr);
    fw_advance(20000);  // created stopped
    EXPECT_STREQ(ch->gain_state, "");

    start_timer(ch->ecfilter_timer, -1);
    fw_advance(14999);
    EXPECT_STREQ(ch->gain_state, "");
    fw_advance(1);
    EXPECT_STREQ(ch->gain_state, "ecfilter");

    ch->gain_state[0] = '\0';
    fw_advance(60000);
    EXPECT_STREQ(ch->gain_state, "");
}

}  // namespace
