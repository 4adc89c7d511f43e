// The daemon's diagnostics on the simulated board, read with ata-ctl: after a PSTN call ended by
// the agent and a VoIP call (with the line's password) ended by the far end's busy tone, the
// call records name both with their numbers and end causes, the flight record holds the calls'
// happenings in order with the password keys masked, the record draws as an SVG that renders,
// and the Prometheus text passes promtool and counts both calls.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "ata_bench.h"
#include "platform/vpdsp.h"
#include "programs.h"

namespace e2e {
namespace {

// Runs argv with stdout in out and stderr in err; the wait status, or -1 when it did not start.
int run(const std::vector<std::string> &argv, std::string *out, std::string *err,
        const std::string &dir) {
    int st = run_program(argv, dir + "/run.out", dir + "/run.err");
    *out = read_file(dir + "/run.out");
    if (err) *err = read_file(dir + "/run.err");
    return st;
}

// The texts in order in s, each after the one before; the first missing one, or "".
std::string first_out_of_order(const std::string &s, const std::vector<std::string> &texts) {
    std::size_t at = 0;
    for (const auto &t : texts) {
        std::size_t next = s.find(t, at);
        if (next == std::string::npos) return t;
        at = next + t.size();
    }
    return "";
}

class Diagnostics : public ata_bench {
  protected:
    std::string ctl_out, ctl_err;
    // ata-ctl --root ROOT args...: its exit status (0 answered).
    int ctl(std::vector<std::string> args) {
        return ata_bench::ctl(std::move(args), &ctl_out, &ctl_err);
    }
};

TEST_F(Diagnostics, TwoCallsReadBackAsRecordsHistoryDiagramAndMetrics) {
    // The default answer delay (4 s) lets the caller ID after the first ring come first.
    options.config.push_back({"L1_FW_TO_PSTN_PASSWD", "2468"});
    options.config.push_back({"METRICS_FILE", "/tmp/ata.prom"});
    options.config.push_back({"L1_FW_NUM_TO_PSTN", "5559876"});
    ASSERT_NO_FATAL_FAILURE(start_ready());
    agent_says(0, "SVRD");
    ASSERT_TRUE(wait_log("channel 0: SVRD"));

    // A PSTN call with caller ID: answered, a number keyed, connected, ended by the agent.
    sim::ring_spec spec;
    spec.cid = sim::caller_id{};
    spec.cid->number = "5551234";
    spec.cid->name = "ALICE";
    std::size_t before = agent->received_count();
    ASSERT_TRUE(board.ring(0, spec));
    ASSERT_GE(wait_agent(0, "hd", kDeadline, before), 0) << daemon_log();
    ASSERT_TRUE(wait_until([&] { return board.off_hook(0); }));
    agent_says(0, "dl");
    ASSERT_TRUE(wait_log("channel 0: dl"));
    board.far_keys(0, "5551000");
    ASSERT_GE(wait_agent(0, "5551000", kDeadline, before), 0) << daemon_log();
    agent_says(0, "CONNECTED");
    std::size_t connected = agent->received_count();
    ASSERT_GE(wait_agent(0, "hd", kDeadline, connected), 0);
    agent_says(0, "idle");
    ASSERT_GE(wait_agent(0, "hu", kDeadline, connected), 0) << daemon_log();
    ASSERT_TRUE(wait_until([&] { return !board.off_hook(0); }));

    // A VoIP call that asks for the line's password, dialled, answered, ended by busy tone.
    before = agent->received_count();
    agent_says(0, "rg");
    ASSERT_GE(wait_agent(0, "hd", kDeadline, before), 0) << daemon_log();
    ASSERT_TRUE(wait_request(0, VPDSP_GEN_TONE, kDeadline, 0,
                             [](const sim::request_record &r) { return r.word() == 0x80808006u; }));
    for (const char *key : {"2", "4", "6", "8", "#"}) agent_says(0, std::string("DTMF ") + key);
    ASSERT_TRUE(wait_until([&] { return board.dialled(0) == "5559876"; }, 20s))
        << "dialled " << board.dialled(0) << "\n"
        << daemon_log();
    board.far_answer(0);
    std::size_t answered = agent->received_count();
    board.far_hangup(0, sim::hangup_mode::busy);
    ASSERT_GE(wait_agent(0, "hu", kDeadline, answered), 0) << daemon_log();
    ASSERT_TRUE(wait_until([&] { return !board.off_hook(0); }));

    // The call records.
    ASSERT_EQ(ctl({"calls", "--json"}), 0) << ctl_err;
    std::string calls = ctl_out;
    EXPECT_EQ(first_out_of_order(calls, {"\"direction\":\"pstn\"", "\"number\":\"5551000\"",
                                         "\"caller\":\"5551234\"", "\"cause\":\"agent_ended\"",
                                         "\"direction\":\"voip\"", "\"answered\":true",
                                         "\"number\":\"5559876\"", "\"cause\":\"far_busy_tone\""}),
              "")
        << calls;
    ASSERT_EQ(ctl({"calls", "0"}), 0) << ctl_err;
    EXPECT_NE(ctl_out.find("far_busy_tone"), std::string::npos) << ctl_out;

    // The flight record, in order, the password's keys masked.
    ASSERT_EQ(ctl({"history", "0", "--json"}), 0) << ctl_err;
    std::string history = ctl_out;
    EXPECT_EQ(first_out_of_order(history,
                                 {"\"text\":\"ring start\"", "\"text\":\"caller ID 5551234 ALICE\"",
                                  "\"kind\":\"to agent\",\"text\":\"hd\"", "\"text\":\"key 5\"",
                                  "\"text\":\"CONNECTED\"", "\"kind\":\"to agent\",\"text\":\"hu\"",
                                  "\"text\":\"DTMF *\"", "\"text\":\"busy tone\""}),
              "")
        << history;
    for (const char *clear : {"DTMF 2", "DTMF 4", "DTMF 6", "DTMF 8", "DTMF #"})
        EXPECT_EQ(history.find(clear), std::string::npos) << clear << " in clear";
    EXPECT_NE(history.find("\"to\":\"FXO CALLING STATE\""), std::string::npos);

    // Drawn as a sequence diagram that a Debian renderer draws.
    std::string svg = root + "/line0.svg";
    ASSERT_EQ(ctl({"history", "0", "--svg", svg}), 0) << ctl_err;
    std::ifstream f(svg);
    std::string drawing((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(first_out_of_order(drawing, {">ring start<", ">FXO DIAL STATE<", ">key 5<",
                                           ">CONNECTED<", ">dial 5<", ">busy tone<"}),
              "");
    EXPECT_EQ(drawing.find("DTMF 2"), std::string::npos);

    // The counters, in the Prometheus text.
    ASSERT_EQ(ctl({"counters", "--prometheus"}), 0) << ctl_err;
    std::string metrics = ctl_out;
    EXPECT_NE(
        metrics.find("ata_calls_total{line=\"0\",direction=\"pstn\",cause=\"agent_ended\"} 1"),
        std::string::npos)
        << metrics;
    EXPECT_NE(
        metrics.find("ata_calls_total{line=\"0\",direction=\"voip\",cause=\"far_busy_tone\"} 1"),
        std::string::npos);
    EXPECT_NE(metrics.find("ata_busy_tone_releases_total{line=\"0\"} 1"), std::string::npos);
    EXPECT_NE(metrics.find("ata_caller_ids_received_total{line=\"0\"} 1"), std::string::npos);
    EXPECT_NE(metrics.find("ata_agent_logins_total{line=\"0\"} 1"), std::string::npos);

    // The metrics file, written at start (and every 15 s), under the root.
    std::string prom = path("/tmp/ata.prom");
    ASSERT_TRUE(wait_until([&] {
        std::ifstream f(prom);
        std::string text((std::istreambuf_iterator<char>(f)), {});
        return text.find("# TYPE ata_calls_total counter") != std::string::npos;
    })) << prom;

    std::string rsvg_skip, promtool_skip;
    if (on_path("rsvg-convert")) {
        std::string out, err;
        int st = run({"rsvg-convert", svg, "-o", root + "/line0.png"}, &out, &err, root);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << err;
    } else {
        rsvg_skip = "rsvg-convert (librsvg2-bin) is not installed; ";
    }
    if (on_path("promtool")) {
        std::string file = root + "/metrics.prom";
        std::ofstream(file) << metrics;
        // promtool reads the exposition on its standard input.
        for (const std::string &f : {file, prom}) {
            SCOPED_TRACE(f);
            std::string out, err;
            int st = run({"sh", "-c", "promtool check metrics < " + f}, &out, &err, root);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out << err;
        }
    } else {
        promtool_skip = "promtool (Debian package prometheus) is not installed";
    }
    if (!rsvg_skip.empty() || !promtool_skip.empty()) GTEST_SKIP() << rsvg_skip << promtool_skip;
}

TEST_F(Diagnostics, AtaCtlSaysWhatIsWrongWithItsUse) {
    struct row {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    // No daemon runs under this root: the socket is missing.
    const row rows[] = {
        {{"status"}, 1, "is the daemon running?"},
        {{"history"}, 2, "history needs a line 0-7"},
        {{"history", "8"}, 2, "history needs a line 0-7"},
        {{"calls", "x"}, 2, "calls takes a line 0-7"},
        {{"--bogus", "status"}, 2, "unknown option '--bogus'"},
        {{"status", "--svg"}, 2, "option --svg needs a value"},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'"},
        {{"status", "--prometheus"}, 2, "--prometheus goes with counters"},
    };
    for (const row &r : rows) {
        std::string joined;
        for (const auto &a : r.args) joined += a + " ";
        SCOPED_TRACE(joined);
        EXPECT_EQ(ctl(r.args), r.status);
        EXPECT_NE(ctl_err.find(r.says), std::string::npos) << ctl_err;
        // A usage error names the program and gives the usage line once.
        if (r.status == 2) {
            EXPECT_EQ(ctl_err.rfind("ata-ctl: ", 0), 0u) << ctl_err;
            std::size_t usage = ctl_err.find("\nUsage: ata-ctl ");
            EXPECT_NE(usage, std::string::npos) << ctl_err;
            EXPECT_EQ(ctl_err.find("\nUsage: ", usage + 1), std::string::npos) << ctl_err;
        }
    }
    EXPECT_EQ(ctl({"--help"}), 0);
    EXPECT_EQ(ctl_out.rfind("Usage: ata-ctl ", 0), 0u) << ctl_out;
    EXPECT_EQ(ctl({"--version"}), 0);
    EXPECT_EQ(ctl_out.rfind("ata-ctl ", 0), 0u) << ctl_out;
    EXPECT_EQ(ctl({"--root=" + root, "status"}), 1) << "--opt=value is taken";
    EXPECT_NE(ctl_err.find(root + "/tmp/.ata_ctl"), std::string::npos) << ctl_err;
}

// The support session of docs/diagnostics.md, in ata-linesim's console: a call to the PSTN
// whose far end left without a signal the daemon knows stays up; status, history and calls say
// so, and the agent's end closes its record.
TEST_F(Diagnostics, TheDocumentedSessionOfACallThatDidNotHangUp) {
    std::string script = root + "/session";
    std::ofstream(script) << "agent all SVRD\n"
                             "wait-log channel 0: SVRD\n"
                             "agent 0 rg\n"
                             "wait-log dial out completed!\n"
                             "far 0 answer\n"
                             "tone 0 steady\n"
                             "wait-log Busy tones is detected 3\n"  // it never is: 3 s of it
                             "ctl status\n"
                             "ctl history 0\n"
                             "agent 0 idle\n"
                             "wait-agent 0 hu\n"
                             "ctl calls 0\n"
                             "quit\n";
    std::string out, err;
    int st = run({std::string(ATA_BIN_DIR) + "/ata-linesim", "--bin-dir", ATA_BIN_DIR, "--root",
                  root + "/r", "--set", "L1_FW_NUM_TO_PSTN=5551234", "--script", script},
                 &out, &err, root);
    // The wait for a busy tone fails, as it should; everything else runs.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << out << err;
    EXPECT_EQ(first_out_of_order(
                  out, {"line 0: FXO CALLING STATE (in a call)",
                        "line 0: ", "happenings, seconds before now", "from agent  rg", "dial 4",
                        "line        reversal", "voip", "number 5551234", "agent_ended"}),
              "")
        << out;
    EXPECT_EQ(out.find("busy tone"), std::string::npos) << "no busy tone was recognised";
}

}  // namespace
}  // namespace e2e
