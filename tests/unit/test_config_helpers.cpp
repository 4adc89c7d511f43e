/*
 * Checks the configuration helpers by writing keys to the store of a test environment, calling a
 * helper and comparing its result. Most tests walk a table of cases against one environment, so
 * they remove the keys of the previous case before setting the next. The time zone tests differ:
 * the zone sticks for the life of a process, so each case runs in a child that reports through its
 * exit code and stderr.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "platform/framework.h"
#include "test_env.h"
#include "utils/config_helpers.h"

namespace {

using cfg = std::map<std::string, std::string>;

// googletest builds a new fixture for each test, so every test has its own env, while the rows of
// a table within a test share one.
class ConfigHelpersTest : public ::testing::Test {
  protected:
    // Adds or overwrites keys but removes none, so a caller that needs a key to be absent must
    // unset it first.
    void apply(const cfg &keys) {
        for (auto &[k, v] : keys) env.set_cfg(k, v);
    }
    test_env env;
};

// A key that is present but empty gives "", while a missing one gives a null pointer, so callers
// have to tell the two apart.
TEST_F(ConfigHelpersTest, GetSyscfgFormatsTheKey) {
    env.set_cfg("L3_V_DIGIT_MAP", "x.T");
    env.set_cfg("EMPTY", "");
    EXPECT_STREQ(get_syscfg("L%d_V_DIGIT_MAP", 3), "x.T");
    EXPECT_STREQ(get_syscfg("%s", "EMPTY"), "");
    EXPECT_EQ(get_syscfg("L%d_V_DIGIT_MAP", 4), nullptr);

    // Keys are cut to 254 characters.
    std::string key(254, 'K');
    // The stored key has exactly 254 characters. The lookup below formats 259, and finds the value
    // only because the trailing EXTRA is cut off.
    env.set_cfg(key, "long");
    EXPECT_STREQ(get_syscfg("%sEXTRA", key.c_str()), "long");
}

// The argument counts lines from 0 and the key from 1, so index 7 reads O_L8. The result is the
// number in the value, not just a flag: "2" gives 2, while "x", an empty value and an absent key
// give 0.
TEST_F(ConfigHelpersTest, DisableSwitchesUseTheLineNumberFromOne) {
    struct {
        const char *key;
        const char *value;  // null: absent
        int line;
        int out;
        int in;
    } cases[] = {
        {.key = "O_L1_DISABLE_OUT", .value = "1", .line = 0, .out = 1, .in = 0},
        {.key = "O_L1_DISABLE_OUT", .value = "x", .line = 0, .out = 0, .in = 0},
        {.key = "O_L1_DISABLE_OUT", .value = "", .line = 0, .out = 0, .in = 0},
        {.key = "O_L1_DISABLE_OUT",
         .value = "1",
         .line = 1,
         .out = 0,
         .in = 0},  // line index 1 reads O_L2
        {.key = "O_L8_DISABLE_OUT", .value = "2", .line = 7, .out = 2, .in = 0},
        {.key = "O_L3_DISABLE_IN", .value = "1", .line = 2, .out = 0, .in = 1},
        {.key = "O_L3_DISABLE_IN", .value = "1", .line = 3, .out = 0, .in = 0},
        {.key = "O_L1_DISABLE_IN", .value = nullptr, .line = 0, .out = 0, .in = 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(absent)"));
        if (c.value) env.set_cfg(c.key, c.value);
        // Both directions are asked in every row, which shows that a key for one of them leaves
        // the other at 0.
        EXPECT_EQ(disable_out(c.line), c.out);
        EXPECT_EQ(disable_in(c.line), c.in);
        env.unset_cfg(c.key);
    }
}

// The floor applies to positive counts alone: 1 to 29 become 30, and 45 stays 45. Zero and
// negative values pass through unchanged, and text that is no number, an empty value or an absent
// key counts as 0.
TEST_F(ConfigHelpersTest, ReloadCountHasAFloorOfThirtyCalls) {
    struct {
        const char *value;
        int expected;
    } cases[] = {
        {nullptr, 0}, {"", 0},    {"0", 0},   {"1", 30},  {"5", 30},
        {"29", 30},   {"30", 30}, {"45", 45}, {"-3", -3}, {"abc", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(absent)");
        if (c.value)
            env.set_cfg("AUTO_RELOAD_COUNT", c.value);
        else
            env.unset_cfg("AUTO_RELOAD_COUNT");
        EXPECT_EQ(reload_count(), c.expected);
    }
}

// The report is 1 only when the endpoint type is exactly SIP and the mode is SINGLE_MODE;
// lower-case "sip" does not count. TELPORT can still turn it off: absent or "4" leaves 1, and "1"
// gives 0.
TEST_F(ConfigHelpersTest, HwFailReport) {
    const cfg sip_single = {{"ENDPOINT_TYPE", "SIP"}, {"SIP_CONFIG_MODE", "SINGLE_MODE"}};
    struct {
        cfg keys;
        int expected;
    } cases[] = {
        {sip_single, 1},
        {{{"TELPORT", "4"}, {"ENDPOINT_TYPE", "SIP"}, {"SIP_CONFIG_MODE", "SINGLE_MODE"}}, 1},
        {{{"TELPORT", "1"}, {"ENDPOINT_TYPE", "SIP"}, {"SIP_CONFIG_MODE", "SINGLE_MODE"}}, 0},
        {{{"ENDPOINT_TYPE", "H323"}, {"SIP_CONFIG_MODE", "SINGLE_MODE"}}, 0},
        {{{"ENDPOINT_TYPE", "SIP"}, {"SIP_CONFIG_MODE", "MULTI_MODE"}}, 0},
        {{{"ENDPOINT_TYPE", "SIP"}}, 0},
        {{{"ENDPOINT_TYPE", "sip"}, {"SIP_CONFIG_MODE", "SINGLE_MODE"}}, 0},
        {{}, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // A key left out of a row has to be really absent. Otherwise the TELPORT of "1" from the
        // third row would stay and could be the reason for the zeros after it.
        for (const char *k : {"TELPORT", "ENDPOINT_TYPE", "SIP_CONFIG_MODE"}) env.unset_cfg(k);
        apply(cases[i].keys);
        EXPECT_EQ(hw_fail_report(), cases[i].expected);
    }
}

// The endpoint type picks one key and the other is ignored, with no falling back: SIP with only
// H323_INBAND_DTMF set gives 0. Without a type the choice is the same as for H323. A value such as
// "yes" reads as 0.
TEST_F(ConfigHelpersTest, InbandDtmfReadsTheKeyOfTheEndpointType) {
    struct {
        cfg keys;
        int expected;
    } cases[] = {
        {{{"ENDPOINT_TYPE", "SIP"}, {"INBAND_DTMF", "1"}}, 1},
        {{{"ENDPOINT_TYPE", "SIP"}, {"INBAND_DTMF", "0"}, {"H323_INBAND_DTMF", "1"}}, 0},
        {{{"ENDPOINT_TYPE", "SIP"}, {"H323_INBAND_DTMF", "1"}}, 0},
        {{{"H323_INBAND_DTMF", "1"}, {"INBAND_DTMF", "0"}}, 1},
        {{{"INBAND_DTMF", "1"}}, 0},  // no endpoint type: only the H.323 key counts
        {{{"ENDPOINT_TYPE", "H323"}, {"H323_INBAND_DTMF", "1"}}, 1},
        {{{"ENDPOINT_TYPE", "H323"}, {"H323_INBAND_DTMF", "yes"}}, 0},
        {{}, 0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // The fourth row depends on this: with SIP left from the row before, INBAND_DTMF would be
        // read and give 0 instead of 1.
        for (const char *k : {"ENDPOINT_TYPE", "INBAND_DTMF", "H323_INBAND_DTMF"}) env.unset_cfg(k);
        apply(cases[i].keys);
        EXPECT_EQ(inband_dtmf(), cases[i].expected);
    }
}

// The second call shows that a new value replaces the old one under the same key.
TEST_F(ConfigHelpersTest, WatchdogStateIsWrittenToTheStore) {
    set_watchdog_state("1000");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "1000");
    set_watchdog_state("100");
    EXPECT_STREQ(getsyscfg("WD_TIMER"), "100");
}

// The time zone is set once per process, so each case runs in a fresh process.
class TimeZoneTest : public ConfigHelpersTest {
  protected:
    // In the threadsafe style the child starts the test binary again and runs up to the death
    // statement, so no zone set earlier in the parent is carried over in static data. It must be
    // set before the first EXPECT_EXIT.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends the child with the verdict. A failed expectation inside the child would not reach the
// parent, so the result travels as the exit code, and the reason goes to stderr, which googletest
// shows when the code is not the expected 0.
[[noreturn]] void finish(bool ok, const std::string &why) {
    if (!ok) std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(ok ? 0 : 1);
}

// In the TZ variable a positive offset lies west of UTC, the reverse of the configured form, so
// "UTC+2" has to become "UTC-2". Then 22:13:20 UTC reads as 00:13:20 on the next day. The buffer
// of 20 is exactly the 19 characters and their NUL, and is filled with 'z' first so that a missing
// terminator shows.
TEST_F(TimeZoneTest, ConfiguredOffsetChangesSignBeforeLocalTimeUsesIt) {
    const time_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
    struct {
        const char *tz;
        const char *environment;
        const char *local;
    } cases[] = {
        {"UTC+2", "UTC-2", "2023-11-15 00:13:20"},
        {"UTC-3", "UTC+3", "2023-11-14 19:13:20"},
        {"IST+05:30", "IST-05:30", "2023-11-15 03:43:20"},
        {"AAA+1BBB+2", "AAA-1BBB+2", "2023-11-14 23:13:20"},  // only the first sign
    };
    // One child for each zone, because a second zone in the same process would be ignored.
    for (auto &c : cases) {
        SCOPED_TRACE(c.tz);
        EXPECT_EXIT(
            {
                env.set_cfg("TZ", c.tz);
                char out[20];
                std::memset(out, 'z', sizeof out);
                gettime(t, out);
                const char *now = std::getenv("TZ");
                finish(
                    now && std::strcmp(now, c.environment) == 0 && std::strcmp(out, c.local) == 0,
                    std::string("TZ=") + (now ? now : "(unset)") + " local=" + out);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// Three calls in one process: with no key the environment keeps "marker", then "UTC+1" is applied
// as "UTC-1", and then "UTC+5" changes nothing. The order matters, since the first call must not
// use up the single chance to set the zone.
TEST_F(TimeZoneTest, AbsentZoneIsTriedAgainAndAPresentOneOnlyOnce) {
    EXPECT_EXIT(
        {
            setenv("TZ", "marker", 1);
            char out[20];
            gettime(1700000000, out);
            bool untouched = std::strcmp(std::getenv("TZ"), "marker") == 0;
            env.set_cfg("TZ", "UTC+1");
            gettime(1700000000, out);
            bool applied = std::strcmp(std::getenv("TZ"), "UTC-1") == 0 &&
                           std::strcmp(out, "2023-11-14 23:13:20") == 0;
            env.set_cfg("TZ", "UTC+5");
            gettime(1700000000, out);
            bool kept = std::strcmp(std::getenv("TZ"), "UTC-1") == 0;
            finish(untouched && applied && kept, "untouched=" + std::to_string(untouched) +
                                                     " applied=" + std::to_string(applied) +
                                                     " kept=" + std::to_string(kept));
        },
        ::testing::ExitedWithCode(0), "");
}

// A time of 0 asks for the current time and gives the short form, eight digits without separators.
// Advancing 32 days, 13 hours and 7 minutes from 1 January leads to 2 February 13:07, hence
// "02021307".
TEST_F(TimeZoneTest, NowIsFormattedAsMonthDayHourMinute) {
    // The manual clock's calendar starts at 2026-01-01 00:00 UTC; "now" follows it.
    EXPECT_EXIT(
        {
            env.set_cfg("TZ", "UTC+0");
            fw_advance((31 + 1) * 86400000LL + 13 * 3600000LL + 7 * 60000LL);
            char out[16];
            std::memset(out, 'z', sizeof out);
            gettime(0, out);
            finish(std::strcmp(out, "02021307") == 0, std::string("got ") + out);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
