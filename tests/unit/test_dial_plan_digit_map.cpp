// The digit map file: conversion of its lines, loading once, the switch, joining with a plan.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "dial_plan/digit_map.h"
#include "test_env.h"

namespace {

// Follows the digit map from its file to a usable plan: parse_dial_plan converts the text,
// load_digit_map leaves the result in d_plan_b and sets digit_map_loaded, use_load_digit_map
// combines that flag with a configuration key, and get_digit_map puts the map in front of a line's
// plan. The map and its flag are globals, so the fixture clears both before and after each test. A
// test must write or plant the file before it loads, and a refused, missing or empty file must
// leave the flag at 0.
class DigitMap : public ::testing::Test {
  protected:
    void SetUp() override { forget(); }
    void TearDown() override { forget(); }
    // The map is the process's for life; each test starts as a fresh daemon would.
    static void forget() {
        std::memset(d_plan_b, 0, sizeof d_plan_b);
        digit_map_loaded = 0;
    }
    // Converts a private writable copy of the text and checks that the returned count is the
    // length of the result. out_size is the capacity the parser is told, so a small value forces
    // rules to be left out.
    std::string convert(const std::string &text, std::size_t out_size = DIGIT_MAP_SIZE) {
        std::string in = text;
        std::string out(out_size, '\0');
        int n = parse_dial_plan(in.data(), out.data(), out_size);
        // The string was made at full capacity; cutting it at the first zero byte makes size() the
        // length of the text.
        out.resize(std::strlen(out.c_str()));
        EXPECT_EQ(n, int(out.size()));
        return out;
    }
    test_env env;
};

TEST_F(DigitMap, LinesConvertToRules) {
    // A line with a comma becomes one rule: the prefix digits, with a 0 put in front unless they
    // start with one, then as many x as the count says, then ":|". So 9,7 gives 09 and seven x,
    // while 021,8 keeps its single 0. The count is read as a C literal is, octal after 0 and
    // hexadecimal after 0x, up to the first character that does not belong to it.
    struct {
        const char *line;
        const char *rules;
    } cases[] = {
        {"9,7", "09xxxxxxx:|"},
        {"021,8", "021xxxxxxxx:|"},
        {",4", "0xxxx:|"},
        {"  13 abc , 010", "013xxxxxxxx:|"},  // 010 is octal 8
        {"5,0x3", "05xxx:|"},
        {"5,0", "05:|"},
        {"5,abc", "05:|"},
        {"5,-3", "05:|"},          // not above 0 as a signed number
        {"5,4294967295", "05:|"},  // -1 as a signed 32-bit number
        {"5,3 digits", "05xxx:|"},
        {"911:|", "911:|"},
        {"9xxx:-9", "9xxx:-9"},  // copied lines carry their own separators
        {"", ""},
        {"   \t", ""},
        {"9,2\r", "09xx:|"},
        {"911:|\r", "911:|"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string("line '") + c.line + "'");
        EXPECT_EQ(convert(c.line), c.rules);
    }
    EXPECT_EQ(convert("9,7\n021,8"), "09xxxxxxx:|021xxxxxxxx:|");
    EXPECT_EQ(convert("9,7\n021,8\n"), "09xxxxxxx:|021xxxxxxxx:|");
    EXPECT_EQ(convert("911\n\n9,1\n"), "91109x:|") << "a copied line runs into the next";
}

TEST_F(DigitMap, RulesThatDoNotFitAreLeftOutWholeAndLogged) {
    // The first rule would be 09, 99999 x and ":|", 100003 characters in all. Dropping it does not
    // end the conversion: the next line still gets its rule.
    EXPECT_EQ(convert("9,99999\n021,2\n"), "021xx:|");
    EXPECT_TRUE(env.logged("digit map line 1: 100003 of its 100003 characters left out"));
    // A copied line keeps the rules that fit whole.
    EXPECT_EQ(convert("1xx:|2xx:|3xx:|\n4,1", 12), "1xx:|2xx:|");
    EXPECT_TRUE(env.logged("digit map line 1: 5 of its 15 characters left out"));
    EXPECT_TRUE(env.logged("digit map line 2: 5 of its 5 characters left out"));
}

TEST_F(DigitMap, LoadReadsTheFileOnceAtStartUp) {
    env.write_file("/tmp/digit_map", "9,7\n021,8");
    load_digit_map();
    EXPECT_STREQ(d_plan_b, "09xxxxxxx:|021xxxxxxxx:|");
    EXPECT_EQ(digit_map_loaded, 1);
    EXPECT_TRUE(env.logged("digit map: 09xxxxxxx:|021xxxxxxxx:|"));

    // There is no second load here: the test shows that changing the file alone has no effect, not
    // what another load would do.
    env.write_file("/tmp/digit_map", "5,1\n");
    EXPECT_STREQ(d_plan_b, "09xxxxxxx:|021xxxxxxxx:|") << "a later change is not seen";
}

TEST_F(DigitMap, MissingOrEmptyFileGivesNoMap) {
    load_digit_map();
    EXPECT_EQ(digit_map_loaded, 0);
    EXPECT_TRUE(env.logs.empty()) << "a missing file is not logged";

    env.write_file("/tmp/digit_map", "");
    load_digit_map();
    EXPECT_EQ(digit_map_loaded, 0);
    EXPECT_TRUE(env.logged("No digit map loaded!"));
    EXPECT_STREQ(d_plan_b, "");
}

TEST_F(DigitMap, APlantedMapIsRefusedWithItsReason) {
    // env.write_file takes the daemon's own path, but the plain system calls below need the one
    // env.path returns.
    const std::string map = env.path("/tmp/digit_map");
    const std::string elsewhere = env.path("/tmp/elsewhere");
    // Making a device node and giving a file away need root, so those two cases report false for
    // other users.
    const bool root = geteuid() == 0;
    struct planted {
        const char *what;
        std::function<bool()> plant;  // false: cannot be planted by this user
        const char *reason;
    };
    const planted cases[] = {
        {"a link to a good map",
         [&] {
             env.write_file("/tmp/elsewhere", "9,7\n");
             return symlink(elsewhere.c_str(), map.c_str()) == 0;
         },
         "a symbolic link"},
        {"a link to a device", [&] { return symlink("/dev/urandom", map.c_str()) == 0; },
         "a symbolic link"},
        {"a device", [&] { return root && mknod(map.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; },
         "not a regular file"},
        {"a pipe", [&] { return mkfifo(map.c_str(), 0644) == 0; }, "not a regular file"},
        {"a directory", [&] { return mkdir(map.c_str(), 0755) == 0; }, "not a regular file"},
        {"another user's file",
         [&] {
             env.write_file("/tmp/digit_map", "9,7\n");
             return root && chown(map.c_str(), 65534, 65534) == 0;
         },
         "owned by another user"},
        {"a world-writable file",
         [&] {
             env.write_file("/tmp/digit_map", "9,7\n");
             // chmod sets the bits exactly, where a mode given at creation is reduced by the
             // umask. 0646 gives write permission to others but not the group, and 0664 below does
             // the reverse.
             return chmod(map.c_str(), 0646) == 0;
         },
         "writable by group or others"},
        {"a group-writable file",
         [&] {
             env.write_file("/tmp/digit_map", "9,7\n");
             return chmod(map.c_str(), 0664) == 0;
         },
         "writable by group or others"},
    };
    int planted_cases = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        forget();
        env.logs.clear();
        // The calls that plant a link, device, pipe or directory fail if the name exists.
        // remove_all deletes a link itself and not its target.
        std::filesystem::remove_all(map);
        if (!c.plant()) {
            std::printf("not planted as uid %u: %s\n", unsigned(geteuid()), c.what);
            continue;
        }
        ++planted_cases;
        load_digit_map();
        EXPECT_EQ(digit_map_loaded, 0);
        EXPECT_STREQ(d_plan_b, "");
        // Exactly one line may be logged, the refusal, so a refused file is not reported as an
        // empty one as well.
        EXPECT_EQ(env.logs.size(), 1u);
        EXPECT_EQ(env.count_logged("digit map " + map + " refused: " + c.reason), 1);
    }
    // Of the eight cases two need root, so six must run for any user; this keeps the test from
    // passing by skipping.
    EXPECT_GE(planted_cases, 6);

    // The same map as a plain file of our own, not writable by others, is taken.
    forget();
    env.logs.clear();
    std::filesystem::remove_all(map);
    env.write_file("/tmp/digit_map", "9,7\n");
    load_digit_map();
    EXPECT_EQ(digit_map_loaded, 1);
    EXPECT_STREQ(d_plan_b, "09xxxxxxx:|");
}

TEST_F(DigitMap, OnlyTheFirst4096BytesAreRead) {
    // 4092 bytes of one copied line, then a prefix line cut by the limit after "9,12".
    std::string text = std::string(4091, '1') + "\n9,123\n5,5\n";
    env.write_file("/tmp/digit_map", text);
    load_digit_map();
    std::string map = d_plan_b;
    EXPECT_EQ(map, std::string(4091, '1') + "09" + std::string(12, 'x') + ":|");
}

TEST_F(DigitMap, TheMapKeepsRoomForALinePlan) {
    // A full file of long rules: the map stops short of its buffer by one plan and a '|'.
    std::string text;
    while (text.size() < 4000) text += "9," + std::to_string(200) + "\n";
    env.write_file("/tmp/digit_map", text);
    load_digit_map();
    EXPECT_LE(std::strlen(d_plan_b), LOADED_MAP_MAX);
    // Each line makes a rule of 204 characters, so 38 of them, 7752 characters, fit into 7935. The
    // lower bound of 7725 proves that the map was filled as far as whole rules allow.
    EXPECT_GT(std::strlen(d_plan_b), LOADED_MAP_MAX - 210);
    EXPECT_TRUE(env.logged("characters left out: the map holds at most 7935 characters"));

    char joined[DIGIT_MAP_SIZE];
    // The star rule has 13 characters and 242 more make 255, the longest plan a line can have.
    std::string plan = "*xx:star_cmd|" + std::string(242, '1');
    get_digit_map(joined, plan.c_str());
    EXPECT_EQ(std::string(joined), std::string(d_plan_b) + plan) << "nothing of the plan is cut";
}

TEST_F(DigitMap, UseFollowsTheKeyAtEveryCall) {
    env.set_cfg("USE_LOADED_DIGIT_MAP", "1");
    EXPECT_EQ(use_load_digit_map(), 0) << "no map loaded";
    env.write_file("/tmp/digit_map", "9,7\n");
    load_digit_map();
    // The value is compared as text, so a leading space or a yes leaves the map off. One load
    // serves all the values, because the key is read afresh at each call.
    for (const char *value : {"1", "0", "", " 1", "yes"}) {
        SCOPED_TRACE(value);
        env.set_cfg("USE_LOADED_DIGIT_MAP", value);
        EXPECT_EQ(use_load_digit_map(), std::strcmp(value, "1") == 0 ? 1 : 0);
    }
    env.unset_cfg("USE_LOADED_DIGIT_MAP");
    EXPECT_EQ(use_load_digit_map(), 0);
}

TEST_F(DigitMap, GetDigitMapPutsTheLoadedRulesFirst) {
    char out[DIGIT_MAP_SIZE];
    get_digit_map(out, "123:-123|");
    EXPECT_STREQ(out, "123:-123|") << "an empty map leaves the plan unchanged";
    env.write_file("/tmp/digit_map", "9,1\n911");
    load_digit_map();
    get_digit_map(out, "123:-123|");
    EXPECT_STREQ(out, "09x:|911123:-123|") << "a copied line without '|' runs into the plan";
}

}  // namespace
