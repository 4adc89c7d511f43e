// ata-cfg, the configuration store from the shell.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/cfg_tool.h"
#include "platform/framework.h"
#include "test_env.h"

namespace {

// Calls the ata-cfg entry point in process and checks its exit status, its two output streams and
// the store file it leaves behind. A test usually seeds a file under the root of its env, then
// run() turns a list of arguments into one call of ata_cfg_main and hands back what it printed.
// text() reads the file straight from disk, so what the tool reports and what it wrote are checked
// separately. Changes made by one run() are still in the file for the next one in the same test.
struct result {
    int status;
    std::string out, err;
};

// Runs the tool; its results go to `to` when given (and r.out stays empty).
result run(std::vector<std::string> args, FILE *to = nullptr) {
    args.insert(args.begin(), "ata-cfg");
    std::vector<char *> argv;
    // The pointers lead into the strings of args, so args must not grow or be reassigned from here
    // until the tool returns.
    for (auto &a : args) argv.push_back(a.data());
    // The closing null keeps the argv convention; the count passed below comes from args, so it
    // leaves the null out.
    argv.push_back(nullptr);
    char *ob = nullptr, *eb = nullptr;
    std::size_t on = 0, en = 0;
    FILE *out = open_memstream(&ob, &on);
    FILE *err = open_memstream(&eb, &en);
    int status = ata_cfg_main(int(args.size()), argv.data(), to ? to : out, err);
    // A memory stream's buffer and length are only settled by a flush or close, so both are closed
    // before ob and eb are read. With `to` given, nothing went to out and ob is an empty string.
    std::fclose(out);
    std::fclose(err);
    result r{status, std::string(ob, on), std::string(eb, en)};
    std::free(ob);
    std::free(eb);
    return r;
}

struct cfg_tool : ::testing::Test {
    // env has to stay declared before file, whose initializer calls it.
    test_env env;
    std::string file = env.path("/etc/ata.conf");
    // A missing file reads as "", the same as an empty one.
    std::string text() {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(cfg_tool, commands_read_and_change_the_store) {
    env.write_file("/etc/ata.conf", "LANG=fr\nEMPTY=\n");
    struct {
        std::vector<std::string> args;
        int status;
        std::string out;
        std::string err;  // a part of the message, "" for none
    } cases[] = {
        {{"--config", file, "get", "LANG"}, 0, "fr\n", ""},
        {{"--config", file, "get", "EMPTY"}, 0, "\n", ""},
        {{"--config=" + file, "get", "NOPE"}, 1, "", "NOPE is not set in " + file},
        {{"--config", file, "set", "TELPORT", "4"}, 0, "", ""},
        {{"--config", file, "set", "SPACED", "a b  c"}, 0, "", ""},
        {{"--root", env.root(), "unset", "LANG"}, 0, "", ""},
        {{"--root", env.root(), "unset", "NEVER"}, 0, "", ""},
        {{"--root", env.root() + "/", "list"}, 0, "EMPTY=\nSPACED=a b  c\nTELPORT=4\n", ""},
    };
    // The rows run in order on one file: the final list shows what the set and unset rows before
    // it left.
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[c.args.size() > 2 ? 2 : 1]);
        result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        // Searching for "" would match any message, so a row without one needs its own exact
        // check.
        if (c.err.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    // The file keeps its line order with new keys added at the end, while list printed the same
    // keys sorted: SPACED before TELPORT there, after it here.
    EXPECT_EQ(text(), "EMPTY=\nTELPORT=4\nSPACED=a b  c\n");
}

TEST_F(cfg_tool, usage_errors_exit_2_with_usage_on_stderr) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--bogus", "list"},
        {"--config"},
        {"--config=", "list"},
        {"frobnicate"},
        {"get"},
        {"get", "A", "B"},
        {"set", "A"},
        {"unset"},
        {"list", "extra"},
    };
    for (auto &args : bad) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0]);
        result r = run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("Usage: ata-cfg"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage: ata-cfg"), std::string::npos);
}

TEST_F(cfg_tool, list_masks_passwords_unless_asked_to_show_them) {
    env.write_file("/etc/ata.conf",
                   "L1_FW_TO_PSTN_PASSWD=4321\nL2_FW_TO_VOIP_PASSWD=\nSIP_PASSWORD=s3cret\n"
                   "LANG=fr\n");
    struct {
        std::vector<std::string> options;
        std::string out;
    } cases[] = {
        {{}, "L1_FW_TO_PSTN_PASSWD=****\nL2_FW_TO_VOIP_PASSWD=\nLANG=fr\nSIP_PASSWORD=****\n"},
        {{"--show-secrets"},
         "L1_FW_TO_PSTN_PASSWD=4321\nL2_FW_TO_VOIP_PASSWD=\nLANG=fr\nSIP_PASSWORD=s3cret\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.options.empty() ? "(masked)" : c.options[0]);
        std::vector<std::string> args = c.options;
        // The options go in front, so --show-secrets comes before the command word.
        args.insert(args.end(), {"--config=" + file, "list"});
        result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    // get is asked for one key by name: it shows the value.
    EXPECT_EQ(run({"--config", file, "get", "L1_FW_TO_PSTN_PASSWD"}).out, "4321\n");
}

TEST_F(cfg_tool, refuses_what_the_file_cannot_hold_and_names_the_key) {
    result r = run({"--config", file, "set", "A=B", "x"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("invalid key 'A=B'"), std::string::npos) << r.err;
    r = run({"--config", file, "set", "K", "two\nlines"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("invalid value for K"), std::string::npos) << r.err;
    // Neither refused set left any text behind, and no file was seeded here.
    EXPECT_EQ(text(), "");
}

TEST_F(cfg_tool, write_failures_name_the_file_and_exit_1) {
    std::string nodir = env.root() + "/no/such/dir/ata.conf";
    result r = run({"--config", nodir, "set", "A", "1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("could not set A in " + nodir), std::string::npos) << r.err;
}

TEST_F(cfg_tool, output_that_cannot_be_written_is_a_failure) {
    env.write_file("/etc/ata.conf", "LANG=fr\n");
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--config", file, "get", "LANG"}, {"--config", file, "list"}}) {
        SCOPED_TRACE(args[2]);
        // Writes to /dev/full fail with ENOSPC, but stdio may hold short output back until a
        // flush. The tool has to notice that before it returns, since the result of the fclose
        // below is ignored.
        FILE *full = std::fopen("/dev/full", "w");
        ASSERT_NE(full, nullptr);
        result r = run(args, full);
        std::fclose(full);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot write the output"), std::string::npos) << r.err;
    }
}

TEST_F(cfg_tool, store_warnings_reach_the_user_and_the_log_is_given_back) {
    env.write_file("/etc/ata.conf", "A=1\ngarbage\n");
    result r = run({"--config", file, "get", "A"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find(file + ":2: line without '='"), std::string::npos) << r.err;
    // Emptied first, so that the match below can only come from the record logged after the tool
    // returned.
    env.logs.clear();
    ATA_LOG(4, "after the tool");
    EXPECT_TRUE(env.logged("after the tool")) << "the test's log hook is back";
}

TEST_F(cfg_tool, check_exits_0_clean_1_with_findings_2_unreadable) {
    env.write_file("/etc/ata.conf", "TELPORT=4\nLED_BLINKING=1\n");
    result r = run({"--root", env.root(), "check"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    env.write_file("/etc/ata.conf", "TELPROT=4\nO_L1_RING=abc\n");
    r = run({"--config", file, "check"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, file + ":1: TELPROT: not a key the daemon reads; did you mean TELPORT?\n" +
                         file +
                         ":2: O_L1_RING: text 'abc' where a number belongs (decimal, 0x hex or 0 "
                         "octal): the daemon uses 0\n");

    // Two ways to be unreadable: a path with no file, and a directory.
    for (std::string missing : {env.root() + "/nowhere.conf", env.root()}) {
        SCOPED_TRACE(missing);
        r = run({"--config", missing, "check"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("cannot read " + missing), std::string::npos) << r.err;
    }
    // file still holds the two findings, which alone would give 1; the 2 shows that the extra
    // argument decides.
    r = run({"--config", file, "check", "extra"});
    EXPECT_EQ(r.status, 2);
}

}  // namespace
