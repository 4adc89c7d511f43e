// Control-device requests of a line: tones, line input gain, echo canceller, DTMF detection
// modes, DSP pins, and the recovery that a timed-out request triggers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio/dsp_control.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "platform/device.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

// The fake keeps only as many argument bytes as the request code announces; the pin write
// carries four 16-bit fields, so the test keeps all of them itself.
class pin_driver : public fake_driver {
  public:
    // Records the four fields before handing the request on, so a write is kept whatever result
    // the fake returns. A null argument is passed on without being read.
    int ioctl(int fd, unsigned long code, void *arg) override {
        if (code == VPDSP_GPIO_WRITE && arg) {
            std::array<uint16_t, 4> f;
            // Copies 8 bytes, which the argument of a pin write must therefore provide.
            std::memcpy(f.data(), arg, sizeof f);
            pin_writes.push_back(f);
        }
        return fake_driver::ioctl(fd, code, arg);
    }
    std::vector<std::array<uint16_t, 4>> pin_writes;
};

class DspControl : public ::testing::Test {
  protected:
    void SetUp() override {
        s.line = 2;
        s.ctl_fd = dev_open("/dev/vpdspctl2", O_RDWR | O_NONBLOCK);
        // A fatal failure here makes the framework skip the test body, so no test runs on a bad
        // descriptor.
        ASSERT_GE(s.ctl_fd, 0);
    }
    void TearDown() override { dev_close(s.ctl_fd); }

    std::vector<uint32_t> words(unsigned long code) const {
        std::vector<uint32_t> out;
        for (auto &r : drv.requests_for(2, code)) out.push_back(r.word());
        return out;
    }

    test_env env;
    pin_driver drv;
    dsp_stream s{};
};

TEST_F(DspControl, ToneCodeGoesToTheDspUnchangedAndIsLogged) {
    EXPECT_EQ(gen_tone(&s, 0x80808006u), 0);
    // gen_tone_2 sets the top bit itself, 6 becoming 0x80000006, while gen_tone expects a complete
    // word.
    EXPECT_EQ(gen_tone_2(&s, 6), 0);
    EXPECT_EQ(words(VPDSP_GEN_TONE), (std::vector<uint32_t>{0x80808006u, 0x80000006u}));
    EXPECT_TRUE(env.logged("channel 2 gen tone: 80808006"));
    EXPECT_TRUE(env.logged("channel 2 gen tone: 80000006"));
}

// The muted field decides whether anything is sent: the second of two equal calls finds it already
// at 1 and adds neither a request nor a log line.
TEST_F(DspControl, MutingSendsTheInputSettingsOnlyOnAChange) {
    mute_input(&s, 0);  // a new stream is not muted
    EXPECT_TRUE(drv.requests.empty());

    mute_input(&s, 1);
    mute_input(&s, 1);
    EXPECT_EQ(words(VPDSP_SET_GAIN), (std::vector<uint32_t>{0x1a1}));
    EXPECT_EQ(words(VPDSP_INPUT_CTRL), (std::vector<uint32_t>{0x100}));
    EXPECT_EQ(env.count_logged("mute=1"), 1);
    EXPECT_EQ(s.muted, 1);
}

// The gain goes out as a signed byte with 0x100 added: -6 is 0xfa, giving 0x1fa, and 56 is 0x38,
// giving 0x138. Values from -96 to 56 are accepted; beyond them -4 (0xfc) is used, and without a
// value -80 (0xb0).
TEST_F(DspControl, RestoredInputGainComesFromTheLinesCalibration) {
    struct gain_case {
        std::optional<std::string> syscfg_key;  // "SYSCFG_VPDSP2_CGC_E"
        std::optional<std::string> plain_key;   // "VPDSP2_CGC_E"
        uint32_t word;
    };
    // An empty calibrated key counts as absent and lets the plain key through, as in the second
    // row. The number's base follows its prefix, so "0x38" is 56 and "010" is 8.
    const gain_case cases[] = {
        {"-6", std::nullopt, 0x1fa},
        {"", "0x38", 0x138},
        {"-6", "0x38", 0x1fa},        // the calibrated key wins
        {"57", std::nullopt, 0x1fc},  // out of range: -4
        {"-97", std::nullopt, 0x1fc},
        {"-96", std::nullopt, 0x1a0},
        {"56", std::nullopt, 0x138},
        {std::nullopt, "010", 0x108},  // octal
        {std::nullopt, std::nullopt, 0x1b0},
        {"", std::nullopt, 0x1b0},
        {std::nullopt, "", 0x1b0},  // an empty key is no value, not 0
        {"", "", 0x1b0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.syscfg_key.value_or("<absent>") + " / " + c.plain_key.value_or("<absent>"));
        // All rows share one environment, so both keys are removed first; otherwise an absent key
        // would still hold the value of an earlier row.
        env.unset_cfg("SYSCFG_VPDSP2_CGC_E");
        env.unset_cfg("VPDSP2_CGC_E");
        if (c.syscfg_key) env.set_cfg("SYSCFG_VPDSP2_CGC_E", *c.syscfg_key);
        if (c.plain_key) env.set_cfg("VPDSP2_CGC_E", *c.plain_key);
        // Other lines' keys must not be read.
        env.set_cfg("SYSCFG_VPDSP3_CGC_E", "1");
        // A gain of 1 would give 0x101, which no row expects, so reading a neighbouring line's key
        // shows up as a failure.
        env.set_cfg("SYSCFG_VPDSP0_CGC_E", "1");
        drv.requests.clear();
        // Set by hand because the previous row left the stream unmuted, and mute_input sends
        // nothing when the state does not change.
        s.muted = 1;
        mute_input(&s, 0);
        EXPECT_EQ(words(VPDSP_SET_GAIN), (std::vector<uint32_t>{c.word}));
        EXPECT_EQ(words(VPDSP_INPUT_CTRL), (std::vector<uint32_t>{0x11f}));
    }
}

// ETIMEDOUT is the error that starts recovery after a tone request. Here it is only logged: err
// stays 0 and the second request still finds its device open.
TEST_F(DspControl, FailedInputRequestIsLoggedWithoutRecovery) {
    drv.fail_next(ETIMEDOUT, VPDSP_SET_GAIN);
    mute_input(&s, 1);
    EXPECT_TRUE(env.logged("SYS ERROR: "));
    EXPECT_EQ(words(VPDSP_INPUT_CTRL), (std::vector<uint32_t>{0x100}));  // still sent
    EXPECT_EQ(err, 0);
}

// The low byte is the tail length, rounded up to 8, 16, 32, 48 or 64 and sent doubled: 9 becomes
// 16 and goes out as 32. A non-zero second byte is kept in place and adds 0x10000, so 0x120 gives
// 64 + 0x10000 + 0x100.
TEST_F(DspControl, EchoCancellerTailWord) {
    struct ec_case {
        int value;
        int result;
        // Optional because 0 is itself a word that is sent, to be told apart from no request at
        // all.
        std::optional<uint32_t> word;  // none: nothing sent
        const char *stderr_text;
    };
    // The value -1 is handled before the bits are split: it succeeds and sends nothing, although
    // its low byte, 255, would be refused as a tail length.
    const ec_case cases[] = {
        {0, 0, 0u, ""},
        {1, 0, 16u, ""},
        {8, 0, 16u, ""},
        {9, 0, 32u, ""},
        {16, 0, 32u, ""},
        {17, 0, 64u, ""},
        {32, 0, 64u, ""},
        {33, 0, 96u, ""},
        {48, 0, 96u, ""},
        {49, 0, 128u, ""},
        {64, 0, 128u, ""},
        {65, -1, std::nullopt, "invalid tail length: 65\n"},
        {0x120, 0, 64u + 0x10000 + 0x100, ""},
        {0xff40, 0, 128u + 0x10000 + 0xff00, ""},
        {0x10020, 0, 64u, ""},  // bits above 15 are not part of the value
        {-1, 0, std::nullopt, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        drv.requests.clear();
        // Capturing starts again in each row and ends when the text is fetched, so a row sees only
        // its own message.
        testing::internal::CaptureStderr();
        EXPECT_EQ(dsp_set_ec(&s, c.value), c.result);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
        auto sent = words(VPDSP_SET_EC);
        if (c.word)
            EXPECT_EQ(sent, (std::vector<uint32_t>{*c.word}));
        else
            EXPECT_TRUE(sent.empty());
    }
}

TEST_F(DspControl, RefusedEchoCancellerIsReportedOnStderrWithoutRecovery) {
    drv.fail_next(ETIMEDOUT, VPDSP_SET_EC);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dsp_set_ec(&s, 32), -1);
    // The message names the word sent, 64, not the 32 that was passed in. The error text comes
    // from strerror because its wording depends on the C library.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cannot set echo cancellation 64: " + std::string(std::strerror(ETIMEDOUT)) + "\n");
    EXPECT_EQ(err, 0);
}

// Both functions begin with mode 2. The decoder then sends 0 and a last mode: 1 when on, otherwise
// 3 or 7. The encoder adds 3 or 7 when on and nothing when off. It is 3 if the in-band switch is
// set and 7 if not; a SIP endpoint reads INBAND_DTMF, and an absent endpoint type reads
// H323_INBAND_DTMF.
TEST_F(DspControl, DtmfDetectionModeSequences) {
    struct detect_case {
        // Selects the function under test: true for dtmf_decode_detect, false for
        // dtmf_encode_detect.
        bool decoder;
        int on;
        const char *endpoint;  // null: absent
        const char *inband;    // "INBAND_DTMF", null: absent
        const char *h323_inband;
        std::vector<uint32_t> modes;
    };
    const detect_case cases[] = {
        {.decoder = true,
         .on = 0,
         .endpoint = "SIP",
         .inband = "1",
         .h323_inband = nullptr,
         .modes = {2, 0, 3}},
        {.decoder = true,
         .on = 0,
         .endpoint = "SIP",
         .inband = nullptr,
         .h323_inband = nullptr,
         .modes = {2, 0, 7}},
        {.decoder = true,
         .on = 0,
         .endpoint = "SIP",
         .inband = nullptr,
         .h323_inband = "1",
         .modes = {2, 0, 7}},  // SIP ignores the H.323 switch
        {.decoder = true,
         .on = 1,
         .endpoint = "SIP",
         .inband = nullptr,
         .h323_inband = nullptr,
         .modes = {2, 0, 1}},
        {.decoder = false,
         .on = 1,
         .endpoint = "SIP",
         .inband = "1",
         .h323_inband = nullptr,
         .modes = {2, 3}},
        {.decoder = false,
         .on = 1,
         .endpoint = nullptr,
         .inband = "1",
         .h323_inband = nullptr,
         .modes = {2, 7}},
        {.decoder = false,
         .on = 1,
         .endpoint = nullptr,
         .inband = nullptr,
         .h323_inband = "1",
         .modes = {2, 3}},
        {.decoder = false,
         .on = 0,
         .endpoint = "SIP",
         .inband = "1",
         .h323_inband = nullptr,
         .modes = {2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.decoder ? "decode " : "encode ") + std::to_string(c.on) + " " +
                     (c.endpoint ? c.endpoint : "-") + " " + (c.inband ? c.inband : "-") + " " +
                     (c.h323_inband ? c.h323_inband : "-"));
        // A null field means an absent key, so the keys left by the row before have to go first.
        for (const char *k : {"ENDPOINT_TYPE", "INBAND_DTMF", "H323_INBAND_DTMF"}) env.unset_cfg(k);
        if (c.endpoint) env.set_cfg("ENDPOINT_TYPE", c.endpoint);
        if (c.inband) env.set_cfg("INBAND_DTMF", c.inband);
        if (c.h323_inband) env.set_cfg("H323_INBAND_DTMF", c.h323_inband);
        drv.requests.clear();
        if (c.decoder)
            dtmf_decode_detect(s.ctl_fd, c.on);
        else
            dtmf_encode_detect(s.ctl_fd, c.on);
        EXPECT_EQ(words(VPDSP_DTMF_DETECT), c.modes);
    }
}

// With an error other than a timeout the device stays open, so modes 0 and 1 still follow the
// failed 2, and err keeps the number of that failure.
TEST_F(DspControl, DetectionGoesOnAfterAFailedRequest) {
    drv.fail_next(EIO, VPDSP_DTMF_DETECT);
    dtmf_decode_detect(s.ctl_fd, 1);
    EXPECT_EQ(words(VPDSP_DTMF_DETECT), (std::vector<uint32_t>{2, 0, 1}));
    EXPECT_EQ(err, EIO);
    EXPECT_TRUE(env.logged("SYS ERROR: "));
}

// A pin number holds the port in its high four bits and the bit in its low four: 0x25 is port 2,
// bit 5. The configuration word is the pin shifted left by four with 1 added, hence 0x251.
TEST_F(DspControl, PinRequestWords) {
    EXPECT_EQ(vpdsp_gpio_config(s.ctl_fd, 0x25), 0);
    EXPECT_EQ(vpdsp_gpio_config(s.ctl_fd, 0x1a3), 0);  // only the low 8 bits: port 0xa, bit 3
    EXPECT_EQ(words(VPDSP_GPIO_CONFIG), (std::vector<uint32_t>{0x251, 0xa31}));

    EXPECT_EQ(vpdsp_gpio_ctl(s.ctl_fd, 0x25, 1), 0);
    EXPECT_EQ(vpdsp_gpio_ctl(s.ctl_fd, 0x25, 0), 0);
    EXPECT_EQ(vpdsp_gpio_ctl(s.ctl_fd, 0xaf, 1), 0);
    using fields = std::array<uint16_t, 4>;
    // The fields are port, mask, value and 0. Bit 5 gives the mask 0x20; the value repeats the
    // mask to switch the pin on and is 0 to switch it off. Bit 15 gives 0x8000, which needs the
    // fields to be unsigned.
    EXPECT_EQ(drv.pin_writes, (std::vector<fields>{fields{2, 0x20, 0x20, 0}, fields{2, 0x20, 0, 0},
                                                   fields{0xa, 0x8000, 0x8000, 0}}));

    EXPECT_EQ(vpdsp_gpio_config2(s.ctl_fd), 0);
    auto cfg2 = drv.requests_for(2, VPDSP_GPIO_CONFIG2);
    ASSERT_EQ(cfg2.size(), 1u);
    EXPECT_EQ(cfg2[0].half(0), 0);
    EXPECT_EQ(cfg2[0].half(1), 0x03c0);
}

// The same argument carries the question and the answer: the pin goes in the first half, and the
// driver overwrites the second, which is sent as 0.
TEST_F(DspControl, PinStateIsTheWordTheDriverLeavesInTheSecondField) {
    drv.set_dsp_gpio_state(1, 0xbeef);  // lines 0-3
    EXPECT_EQ(vpdsp_gpio_get_state(s.ctl_fd, 0xa0), 0xbeef);
    auto reads = drv.requests_for(2, VPDSP_GPIO_READ);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].half(0), 0xa0);
    EXPECT_EQ(reads[0].half(1), 0);

    // As a signed 16-bit number 0xffff would be -1, the failure result, so the state has to be
    // returned as the positive value 65535.
    drv.set_dsp_gpio_state(1, 0xffff);  // a full word is not mistaken for a failure
    EXPECT_EQ(vpdsp_gpio_get_state(s.ctl_fd, 0xa0), 0xffff);

    drv.fail_next(EIO, VPDSP_GPIO_READ);
    EXPECT_EQ(vpdsp_gpio_get_state(s.ctl_fd, 0xa0), -1);
    EXPECT_EQ(err, EIO);
}

TEST_F(DspControl, SlicValueIsReadWithAutomaticBase) {
    // Nothing is configured yet, and an absent key gives 1 just as the empty one below does.
    EXPECT_EQ(get_slic_info(), 1);
    env.set_cfg("SLIC", "");
    EXPECT_EQ(get_slic_info(), 1);
    env.set_cfg("SLIC", "0x10");
    EXPECT_EQ(get_slic_info(), 16);
    // The value is also stored in the global slic, not only returned.
    EXPECT_EQ(slic, 16);
}

// Two channels, one on each DSP group, with their control devices open.
class DspRecovery : public ::testing::Test {
  protected:
    void SetUp() override {
        for (auto [ch, line] : {std::pair{&a, 1}, std::pair{&b, 5}}) {
            ch->id = line;
            ch->dsp.line = line;
            ch->dsp.ctl_fd =
                dev_open(("/dev/vpdspctl" + std::to_string(line)).c_str(), O_RDWR | O_NONBLOCK);
            ASSERT_GE(ch->dsp.ctl_fd, 0);
            // Registration is what lets recovery reach both channels: the tests fail a request on
            // one line and look at the descriptors of both.
            register_channel(line, ch);
        }
    }

    // The stand-in reload program reports its group on a pipe that the test reads.
    void install_reload_program() {
        // The script runs as a process of its own, so the real path of the pipe is written into
        // its text.
        std::string fifo = env.path("/tmp/reloaded");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        env.write_file("/usr/bin/reload_dsp", "#!/bin/sh\necho \"$1\" > " + fifo + "\n");
        // The program is executed by its path, which needs the execute permission.
        chmod(env.path("/usr/bin/reload_dsp").c_str(), 0755);
        // The reading end comes first and non-blocking, since such an open returns without waiting
        // for a writer.
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        // This blocking open returns at once only because the reader already exists; in the
        // opposite order it would wait forever.
        keep_open = open(fifo.c_str(), O_WRONLY);  // no end-of-file between the two writers
    }

    // Groups announced by the reload program, waiting at most 10 s for `count` of them.
    std::vector<std::string> reloaded_groups(std::size_t count) {
        std::string text;
        auto lines = [&] { return std::size_t(std::count(text.begin(), text.end(), '\n')); };
        // Complete lines are counted, not reads, so one read may bring both groups or just part of
        // a line.
        while (lines() < count) {
            pollfd p{reader, POLLIN, 0};
            // The 10 s apply to each wait and start again after every read. A timeout or an error
            // ends the loop, and the lines received so far are returned.
            if (poll(&p, 1, 10000) <= 0) break;
            char buf[64];
            ssize_t n = read(reader, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, std::size_t(n));
        }
        std::vector<std::string> out;
        std::size_t at = 0, nl;
        // Only text that ends in a newline becomes an entry; an unfinished last line is dropped.
        while ((nl = text.find('\n', at)) != std::string::npos) {
            out.push_back(text.substr(at, nl - at));
            at = nl + 1;
        }
        // The two programs may finish in either order, so the groups are sorted before they are
        // compared.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Both descriptors stay at -1 in tests that never install the reload program, so there is
    // nothing to close then.
    ~DspRecovery() override {
        if (reader >= 0) close(reader);
        if (keep_open >= 0) close(keep_open);
    }

    test_env env;
    fake_driver drv;
    fxo_channel a{};
    fxo_channel b{};
    int reader = -1;
    int keep_open = -1;
};

TEST_F(DspRecovery, TimedOutRequestClosesAndReloadsBothGroups) {
    env.set_cfg("AUTO_RELOAD_COUNT", "30");
    // The program has to be in place before the request fails, because recovery starts it from
    // within gen_tone.
    install_reload_program();
    drv.fail_next(ETIMEDOUT, VPDSP_GEN_TONE);

    EXPECT_EQ(gen_tone(&a.dsp, 0), -1);

    EXPECT_EQ(err, ETIMEDOUT);
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl1"));
    EXPECT_FALSE(drv.is_open("/dev/vpdspctl5"));
    EXPECT_EQ(a.dsp.ctl_fd, -1);
    EXPECT_EQ(b.dsp.ctl_fd, -1);
    EXPECT_EQ(reloaded_groups(2), (std::vector<std::string>{"1", "2"}));
}

TEST_F(DspRecovery, OtherFailuresLeaveTheDspsAlone) {
    drv.fail_next(EIO, VPDSP_GEN_TONE);
    EXPECT_EQ(gen_tone(&a.dsp, 0), -1);
    EXPECT_EQ(err, EIO);
    EXPECT_TRUE(drv.is_open("/dev/vpdspctl1"));
    EXPECT_TRUE(drv.is_open("/dev/vpdspctl5"));

    // dsp_timeout goes by the value in err and acts only on ETIMEDOUT; the EIO left by the tone
    // request makes it return without closing anything.
    dsp_timeout();  // err keeps its value: still nothing to recover
    EXPECT_TRUE(drv.is_open("/dev/vpdspctl1"));
    EXPECT_EQ(err, EIO);
}

TEST_F(DspRecovery, DetectionStopsOnceRecoveryHasClosedItsDevice) {
    drv.fail_next(ETIMEDOUT, VPDSP_DTMF_DETECT);
    // Copied first because recovery sets the field to -1 while the function still holds the old
    // number. It has to notice the closed device and stop after the first of its three modes;
    // going on would add requests or further error lines.
    int fd = a.dsp.ctl_fd;
    dtmf_decode_detect(fd, 1);
    EXPECT_EQ(a.dsp.ctl_fd, -1);
    EXPECT_EQ(drv.requests_for(1, VPDSP_DTMF_DETECT).size(), 1u);
    EXPECT_EQ(env.count_logged("SYS ERROR: "), 1);
}

}  // namespace
