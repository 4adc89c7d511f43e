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

struct speech_case {
    const char *name;
    cfg keys;
    const char *digits;
    int result;
    const char *text;
    const char *language;
};

TEST(StarCmd, WhatEachCodeSays) {
    const cfg lan = {{"LAN_PORT_DEV", "br0"}, {"@br0_ip", "192.168.1.10"}, {"LANG", "de_DE"}};
    auto with = [](cfg c, const char *key, const char *value) {
        c[key] = value;
        return c;
    };
    const speech_case cases[] = {
        {"lan_in_english", lan, "*01", 2, "192.168.1.10", "en_US"},
        {"lan_in_chinese", lan, "*00", 2, "192.168.1.10", "zh_CN"},
        {"ppp_first", with(lan, "@ppp0_ip", "10.0.0.7"), "*00", 2, "10.0.0.7", "zh_CN"},
        // An empty PPP address is no address: the LAN port's is spoken.
        {"empty_ppp", with(lan, "@ppp0_ip", ""), "*01", 2, "192.168.1.10", "en_US"},
        {"eth0_key_not_read", {{"@eth0_ip", "1.2.3.4"}}, "*01", 2, "0", "en_US"},
        {"lan_device_without_address", {{"LAN_PORT_DEV", "br0"}}, "*01", 2, "0", "en_US"},
        {"eth1", with(lan, "@eth1_ip", "172.16.0.1"), "*02", 2, "172.16.0.1", "zh_CN"},
        {"eth1_absent", lan, "*02", 2, "0", "zh_CN"},
        {"other_code", lan, "*03", 0, "", ""},
        {"longer_than_the_code", lan, "*011", 0, "", ""},
        // The address is spoken up to its first character without a prompt, never with such
        // characters left out (that would be another, plausible address).
        {"ipv6", with(lan, "@eth1_ip", "2001:0db8:85a3:0000:0000:8a2e:0370:7334"), "*02", 2, "2001",
         "zh_CN"},
        {"ipv6_short", with(lan, "@eth1_ip", "2001:db8::1"), "*02", 2, "2001", "zh_CN"},
        // Past 31 characters a speakable address is spoken whole.
        {"long_ipv4", with(lan, "@eth1_ip", "192.168.100.100.192.168.100.100.7"), "*02", 2,
         "192.168.100.100.192.168.100.100.7", "zh_CN"},
        {"nothing_speakable", with(lan, "@eth1_ip", "fe::"), "*02", 2, "0", "zh_CN"},
    };
    for (const speech_case &c : cases) {
        SCOPED_TRACE(c.name);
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
    ch.dsp.data_fd = -1;
    audio_dev.audio_disabled = 1;  // nothing to play here
    get_ip_addr(&ch, "@eth1_ip", nullptr);
    audio_dev.audio_disabled = 0;
    EXPECT_STREQ(ch.dsp.language, "zh_CN");
}

class StarCmdLine : public ::testing::Test {
  protected:
    void SetUp() override {
        audio_dev_init();
        register_audio(&ch.dsp, 0);
        ch.dsp.ctl_fd = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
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
        for (auto &slot : audio_dev.slot) slot = nullptr;
    }
    // The prompt bytes the line was sent, in file order.
    std::string played() {
        for (int i = 0; i < 100 && ch.dsp.data_fd >= 0; ++i) fw_advance(40);
        std::string out;
        for (auto &f : drv.frames[0])
            for (int k = 0; k < 40; ++k) {
                for (int b : {1, 0}) {
                    char c = char(f[std::size_t(6 + 2 * k + b)]);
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
    env.set_cfg("LAN_PORT_DEV", "eth0");
    env.set_cfg("@eth0_ip", "1.2");
    EXPECT_EQ(handle_star_cmd(&ch, "*01"), 2);
    EXPECT_STREQ(ch.dsp.language, "en_US");
    EXPECT_EQ(played(), prompt('1', "en_US") + prompt('.', "en_US") + prompt('2', "en_US"));

    drv.frames.clear();
    EXPECT_EQ(dsp_play_digit(&ch.dsp, "7"), 0);
    EXPECT_EQ(played(), prompt('7', "en_US")) << "later digit prompts keep the language";

    drv.frames.clear();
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
