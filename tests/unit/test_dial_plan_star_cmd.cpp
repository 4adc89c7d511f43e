// Star codes: which address is spoken in which language, and speaking it on the line.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "audio/audio_play.h"
#include "dial_plan/star_cmd.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "test_env.h"

namespace {

using cfg = std::map<std::string, std::string>;

// One row of the table: the configuration to write, the digits dialled, and the return value, text
// and language that star_cmd_speech must give back. Rows with result 0 expect both strings empty.
struct speech_case {
    const char *name;
    cfg keys;
    const char *digits;
    int result;
    const char *text;
    const char *language;
};

TEST(StarCmd, WhatEachCodeSays) {
    // The keys name each other: LAN_PORT_DEV gives "br0", so the address is looked up under
    // "@br0_ip". No row expects "de_DE", so a speech that followed LANG instead of the code would
    // fail.
    const cfg lan = {{"LAN_PORT_DEV", "br0"}, {"@br0_ip", "192.168.1.10"}, {"LANG", "de_DE"}};
    // The map is taken by value, so each row adds or overwrites one key in its own copy and lan
    // stays as it is for the rows after it.
    auto with = [](cfg c, const char *key, const char *value) {
        c[key] = value;
        return c;
    };
    // A known code is served even without an address: result 2 with the text "0". For *00 and *01
    // a non-empty "@ppp0_ip" wins over the LAN address.
    const speech_case cases[] = {
        {.name = "lan_in_english",
         .keys = lan,
         .digits = "*01",
         .result = 2,
         .text = "192.168.1.10",
         .language = "en_US"},
        {.name = "lan_in_chinese",
         .keys = lan,
         .digits = "*00",
         .result = 2,
         .text = "192.168.1.10",
         .language = "zh_CN"},
        {.name = "ppp_first",
         .keys = with(lan, "@ppp0_ip", "10.0.0.7"),
         .digits = "*00",
         .result = 2,
         .text = "10.0.0.7",
         .language = "zh_CN"},
        // An empty PPP address is no address: the LAN port's is spoken.
        {.name = "empty_ppp",
         .keys = with(lan, "@ppp0_ip", ""),
         .digits = "*01",
         .result = 2,
         .text = "192.168.1.10",
         .language = "en_US"},
        {.name = "eth0_key_not_read",
         .keys = {{"@eth0_ip", "1.2.3.4"}},
         .digits = "*01",
         .result = 2,
         .text = "0",
         .language = "en_US"},
        {.name = "lan_device_without_address",
         .keys = {{"LAN_PORT_DEV", "br0"}},
         .digits = "*01",
         .result = 2,
         .text = "0",
         .language = "en_US"},
        {.name = "eth1",
         .keys = with(lan, "@eth1_ip", "172.16.0.1"),
         .digits = "*02",
         .result = 2,
         .text = "172.16.0.1",
         .language = "zh_CN"},
        {.name = "eth1_absent",
         .keys = lan,
         .digits = "*02",
         .result = 2,
         .text = "0",
         .language = "zh_CN"},
        {.name = "other_code",
         .keys = lan,
         .digits = "*03",
         .result = 0,
         .text = "",
         .language = ""},
        {.name = "longer_than_the_code",
         .keys = lan,
         .digits = "*011",
         .result = 0,
         .text = "",
         .language = ""},
        // The address is spoken up to its first character without a prompt, never with such
        // characters left out (that would be another, plausible address).
        {.name = "ipv6",
         .keys = with(lan, "@eth1_ip", "2001:0db8:85a3:0000:0000:8a2e:0370:7334"),
         .digits = "*02",
         .result = 2,
         .text = "2001",
         .language = "zh_CN"},
        {.name = "ipv6_short",
         .keys = with(lan, "@eth1_ip", "2001:db8::1"),
         .digits = "*02",
         .result = 2,
         .text = "2001",
         .language = "zh_CN"},
        // Past 31 characters a speakable address is spoken whole.
        {.name = "long_ipv4",
         .keys = with(lan, "@eth1_ip", "192.168.100.100.192.168.100.100.7"),
         .digits = "*02",
         .result = 2,
         .text = "192.168.100.100.192.168.100.100.7",
         .language = "zh_CN"},
        {.name = "nothing_speakable",
         .keys = with(lan, "@eth1_ip", "fe::"),
         .digits = "*02",
         .result = 2,
         .text = "0",
         .language = "zh_CN"},
    };
    for (const speech_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row because rows depend on keys being absent: "eth1_absent" expects
        // "0" although an earlier row set "@eth1_ip".
        test_env env;
        for (auto &[k, v] : c.keys) env.set_cfg(k, v);
        star_speech s{};
        EXPECT_EQ(star_cmd_speech(c.digits, &s), c.result);
        EXPECT_STREQ(s.text, c.text);
        EXPECT_STREQ(s.language, c.language);
    }
}

TEST(StarCmd, NullLanguageFollowsLang) {
    test_env env;
    env.set_cfg("LANG", "zh_CN");
    env.set_cfg("@eth1_ip", "1.2");
    fxo_channel ch{};
    // Zero-initialising leaves 0 here, which is a valid descriptor number; -1 says that no data
    // device is open.
    ch.dsp.data_fd = -1;
    audio_dev.audio_disabled = 1;  // nothing to play here
    get_ip_addr(&ch, "@eth1_ip", nullptr);
    // audio_dev outlives this test, so the flag is put back before the check; left at 1 it would
    // carry over to later tests.
    audio_dev.audio_disabled = 0;
    EXPECT_STREQ(ch.dsp.language, "zh_CN");
}

class StarCmdLine : public ::testing::Test {
  protected:
    void SetUp() override {
        audio_dev_init();
        register_audio(&ch.dsp, 0);
        ch.dsp.ctl_fd = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
        // A prompt is 80 copies of its character plus five language bytes, 85 in all. That is more
        // than the 80 bytes played() takes from one frame, so playback has to continue into
        // another.
        for (char c : std::string("0123456789"))
            for (const char *lang : {"en_US", "zh_CN"})
                env.write_file(std::string("/usr/au/digit/") + c + "." + lang,
                               std::string(80, c) + lang);
        env.write_file("/usr/au/digit/dot.en_US", std::string(80, '.') + "en_US");
    }
    void TearDown() override {
        dsp_stop_music(&ch.dsp);
        dev_close(ch.dsp.ctl_fd);
        destroy_timer(ch.dsp.unmute_timer);
        // ch is a member and dies with the fixture, so no slot may go on pointing into it.
        for (auto &slot : audio_dev.slot) slot = nullptr;
    }
    // The prompt bytes the line was sent, in file order.
    std::string played() {
        // Playback is over when data_fd turns negative. The limit of 100 steps of 40 ms ends the
        // wait after 4 s, so a prompt that never finishes fails the comparison instead of hanging
        // the test.
        for (int i = 0; i < 100 && ch.dsp.data_fd >= 0; ++i) fw_advance(40);
        std::string out;
        for (auto &f : drv.frames[0])
            for (int k = 0; k < 40; ++k) {
                // The two bytes of each 16-bit word are swapped in the frame, after 6 leading
                // bytes: for k = 0 offset 7 is read before offset 6.
                for (int b : {1, 0}) {
                    char c = char(f[std::size_t(6 + 2 * k + b)]);
                    // Zero bytes are fill after the end of a prompt; the prompt files contain
                    // none.
                    if (c) out += c;
                }
            }
        return out;
    }
    static std::string prompt(char c, const char *lang) { return std::string(80, c) + lang; }

    test_env env;
    fake_driver drv;
    fxo_channel ch{};
};

TEST_F(StarCmdLine, AddressIsSpokenDigitByDigitAndTheLanguageStays) {
    // With eth0 named as the LAN device "@eth0_ip" is read, unlike in the table row that sets only
    // the address.
    env.set_cfg("LAN_PORT_DEV", "eth0");
    env.set_cfg("@eth0_ip", "1.2");
    EXPECT_EQ(handle_star_cmd(&ch, "*01"), 2);
    EXPECT_STREQ(ch.dsp.language, "en_US");
    EXPECT_EQ(played(), prompt('1', "en_US") + prompt('.', "en_US") + prompt('2', "en_US"));

    // played() collects everything recorded so far, so the frames are dropped before each new
    // playback.
    drv.frames.clear();
    EXPECT_EQ(dsp_play_digit(&ch.dsp, "7"), 0);
    EXPECT_EQ(played(), prompt('7', "en_US")) << "later digit prompts keep the language";

    drv.frames.clear();
    // No "@eth1_ip" is set, so the Chinese "0" is spoken and the line's language changes with it.
    EXPECT_EQ(handle_star_cmd(&ch, "*02"), 2);
    EXPECT_STREQ(ch.dsp.language, "zh_CN");
    EXPECT_EQ(played(), prompt('0', "zh_CN"));
}

TEST_F(StarCmdLine, OtherCodesAreNotServed) {
    EXPECT_EQ(handle_star_cmd(&ch, "*03"), 0);
    EXPECT_STREQ(ch.dsp.language, "");
    EXPECT_TRUE(drv.requests.empty());
}

}  // namespace
