// The digit map loaded by the real daemon, and ata-dialplan run against the same root.
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ata_bench.h"
#include "programs.h"

namespace e2e {
namespace {

// What one run of the tool left behind: its exit status and the whole text it wrote, from which a
// test picks the JSON line or searches the plain report.
struct run_result {
    int status = -1;  // exit status, -1 when it did not exit within the deadline
    std::string output;
    // The JSON object the tool printed (its one line that starts with '{').
    std::string json() const {
        // The first line starting with '{' wins, so other lines around it do no harm. Without one
        // the result is "", in which no expected fragment is found, and the check fails with the
        // output shown.
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] == '{') return line;
        return "";
    }
};

// Runs ata-dialplan from the build's binary directory and collects its result. The tool's path
// goes in front of args as argv[0], so callers pass options and keys only.
run_result run_dialplan(const std::string &root, std::vector<std::string> args) {
    // The counter lives as long as the test process, so a second run under the same root writes a
    // new file and never reads back the first one's output.
    static int runs = 0;
    std::string out = root + "/dialplan" + std::to_string(++runs) + ".out";
    std::string tool = std::string(ATA_BIN_DIR) + "/ata-dialplan";
    args.insert(args.begin(), tool);
    run_result r;
    auto st = run_tool(tool, args, out);
    // A tool ended by a signal also keeps the -1, so it can't pass for an expected 0 or 2.
    if (st && WIFEXITED(*st)) r.status = WEXITSTATUS(*st);
    r.output = read_file(out);
    return r;
}

// Puts the prefix table under the root's own /tmp, creating the directory if needed and replacing
// an earlier table. Call it before the daemon or the tool that is to read it starts.
void write_digit_map(const std::string &root, const std::string &text) {
    std::filesystem::create_directories(root + "/tmp");
    std::ofstream(root + "/tmp/digit_map") << text;
}

using DialplanDaemon = ata_bench;

TEST_F(DialplanDaemon, LoadsTheDigitMapAndTheToolCompletesByItsRule) {
    options.config.emplace_back("USE_LOADED_DIGIT_MAP", "1");
    // Each line is a prefix and the count of digits after it. "9,7" becomes 09xxxxxxx, with a 0
    // put in front and seven x; "021,8" already starts with 0 and becomes 021 and eight x.
    write_digit_map(root, "9,7\n021,8\n");
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    EXPECT_TRUE(wait_log("digit map: 09xxxxxxx:|021xxxxxxxx:|")) << daemon_log();
    EXPECT_TRUE(daemon.running()) << daemon.state();

    // 09xxxxxxx takes nine digits: the tenth key comes after the number was dialled.
    run_result r = run_dialplan(root, {"--root", root, "--json", "0901234567"});
    EXPECT_EQ(r.status, 0) << r.output;
    std::string j = r.json();
    // The tool, reading the same root, must build the very text the daemon logged above.
    EXPECT_NE(j.find("\"digit_map\": \"09xxxxxxx:|021xxxxxxxx:|\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"trigger\": \"match\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"rule\": \"09xxxxxxx:\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"outcome\": \"sent\", \"number\": \"090123456\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"unused_keys\": \"7\""), std::string::npos) << j;
}

// These tests need no daemon: configure() fills the root's configuration, then run() starts the
// tool on it.
class DialplanTool : public temp_root {
  protected:
    void configure(const sim::config_entries &config) {
        sim::root_options opt;
        opt.config = config;
        std::string error;
        ASSERT_TRUE(sim::setup_root(root, opt, &error)) << error;
    }
    run_result run(std::vector<std::string> args) {
        // The root goes ahead of the test's own arguments, so even the runs with bad options look
        // at this test's configuration.
        args.insert(args.begin(), {"--root", root});
        return run_dialplan(root, args);
    }
};

TEST_F(DialplanTool, StripsByTheCompletingRuleAndServesAStarCode) {
    // The two rules overlap on purpose: 9512 already fits 9xxx, but 95xxxx can still grow, so the
    // tool must wait for 951234 and then strip 95, not 9. The br0 address is what star code *01
    // speaks.
    configure({{"L1_V_DIGIT_MAP", "9xxx:-9|95xxxx:-95"},
               {"LAN_PORT_DEV", "br0"},
               {"@br0_ip", "192.168.7.20"}});
    // Each expect is one unbroken piece of the JSON line, so the order and spacing of the fields
    // count too. The last two rows end before a rule completes: the number goes out unstripped,
    // and '#' stays in it.
    struct {
        const char *keys;
        const char *expect;
    } cases[] = {
        {"9123",
         "\"outcome\": \"sent\", \"number\": \"123\", \"trigger\": \"match\", "
         "\"rule\": \"9xxx:-9\""},
        {"951234",
         "\"outcome\": \"sent\", \"number\": \"1234\", \"trigger\": \"match\", "
         "\"rule\": \"95xxxx:-95\""},
        {"*01",
         "\"outcome\": \"star\", \"number\": \"*01\", \"trigger\": \"match\", "
         "\"rule\": null, \"spoken\": \"192.168.7.20\", \"language\": \"en_US\""},
        {"*03", "\"outcome\": \"sent\", \"number\": \"*03\""},
        {"95#", "\"outcome\": \"sent\", \"number\": \"95#\", \"trigger\": \"pound\""},
        {"95", "\"outcome\": \"sent\", \"number\": \"95\", \"trigger\": \"timeout\""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.keys);
        run_result r = run({"--json", c.keys});
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.json().find(c.expect), std::string::npos) << r.output;
    }

    run_result text = run({"951234"});
    EXPECT_EQ(text.status, 0);
    // The plain report shows the decision key by key: after the fourth key the longer rule still
    // holds the number open.
    EXPECT_NE(text.output.find("9512    not complete  95xxxx"), std::string::npos) << text.output;
    EXPECT_NE(text.output.find("complete after 951234 by rule 95xxxx:-95"), std::string::npos);
    EXPECT_NE(text.output.find("sent to the agent: 1234"), std::string::npos);
}

TEST_F(DialplanTool, H323SingleModeStripsThePrefixOfAPdialNumber) {
    // In this mode the plan comes from the line's number and the gateway prefix, each as a rule
    // that strips itself: 880301234 starts with 88 and leaves 0301234.
    configure({{"ENDPOINT_TYPE", "H323"},
               {"H323_CONFIG_MODE", "SINGLE_MODE"},
               {"H323_PHONE_NUM", "5551000"},
               {"H323_GW_PREFIX", "88"}});
    run_result r = run({"--json", "--pstn", "880301234"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.json().find("\"plan\": \"5551000:-5551000|88:-88|\""), std::string::npos)
        << r.output;
    EXPECT_NE(r.json().find("\"dialled\": \"0301234\""), std::string::npos) << r.output;

    // A number of blanks only leaves nothing to dial, which the JSON gives as null, not as an
    // empty string.
    r = run({"--json", "--pstn", "   "});
    EXPECT_NE(r.json().find("\"dialled\": null"), std::string::npos) << r.output;
}

TEST_F(DialplanTool, ExplainsItselfAndRefusesWhatItCannotReplay) {
    configure({{"TELPORT", "4"}, {"L2_V_DIGIT_MAP", "9xxx|[2-9xxx|:-9|[5-]xx"}});
    run_result help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *word : {"KEYS", "--pstn NUMBER", "--line N", "--json", "--root DIR",
                             "--config FILE", "inter-digit timeout"})
        EXPECT_NE(help.output.find(word), std::string::npos) << word;

    // Every row must exit with 2 and say why. No KEYS and an empty KEYS count as the same mistake.
    struct {
        std::vector<std::string> args;
        const char *message;
    } bad[] = {
        {{"--line", "9", "1"}, "unknown line '9'"},
        {{"--line", "5", "1"}, "line 5 is not served: TELPORT"},
        {{"--line", "x", "1"}, "unknown line 'x'"},
        {{"--frobnicate", "1"}, "unknown option '--frobnicate'"},
        {{"12a"}, "'a' in KEYS is not a telephone key"},
        {{}, "no KEYS given"},
        {{""}, "no KEYS given"},
        {{"--config", "/nonexistent/ata.conf", "1"},
         "cannot read the configuration store /nonexistent/ata.conf: No such file or directory"},
        {{"--line=x", "1"}, "unknown line 'x'"},
        {{"12", "--pstn", "5"}, "not both"},
        {{"--line"}, "--line needs"},
    };
    for (auto &b : bad) {
        SCOPED_TRACE(b.message);
        run_result r = run(b.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.output.find(b.message), std::string::npos) << r.output;
    }

    // A broken rule is named with its place; the replay still runs.
    run_result r = run({"--line", "2", "9123"});
    EXPECT_EQ(r.status, 0) << r.output;
    // Rules and characters are counted from 1, the characters within their own rule: in "[5-]xx"
    // the third is the '-' that lacks its end.
    for (const char *w :
         {"warning: L2_V_DIGIT_MAP rule 2 \"[2-9xxx\", character 1: set without ']'",
          "warning: L2_V_DIGIT_MAP rule 3 \":-9\", character 1: action without its rule",
          "warning: L2_V_DIGIT_MAP rule 4 \"[5-]xx\", character 3: range without an end"})
        EXPECT_NE(r.output.find(w), std::string::npos) << w << "\n" << r.output;
}

TEST_F(DialplanTool, TakesTheStoreGivenWithConfig) {
    // No digit map is set in the root, so the 1 that "+1" puts before 512 shows that the rule came
    // from the file given with --config, although --root is passed as well.
    configure({});
    std::string other = root + "/other.conf";
    std::ofstream(other) << "L1_V_DIGIT_MAP=5xx:+1\n";
    run_result r = run({"--config", other, "--json", "512"});
    EXPECT_NE(r.json().find("\"number\": \"1512\""), std::string::npos) << r.output;
}

}  // namespace
}  // namespace e2e
