// Every program's command line: -h/--help, --version, "--opt=value", and a bad option answered
// with exit status 2, the complaint and one usage line. Also what ata says on the terminal when
// it cannot start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "programs.h"

namespace {

namespace fs = std::filesystem;

// Exit codes run from 0 to 255, so -1 cannot be mistaken for one; it stands for a program that was
// not started or was ended by a signal.
struct outcome {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string out, err;
};

// rfind with position 0 can match only at the start of the line, so "Usage: " in the middle of a
// line is not counted. Each comparison adds 0 or 1.
int count_lines_starting(const std::string &text, const std::string &start) {
    int n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) n += line.rfind(start, 0) == 0;
    return n;
}

// Each test has a temporary directory of its own, which holds the captured output and also serves
// as the root and configuration directory of the programs it runs.
class ProgramOptions : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ata-opts.XXXXXX";
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array
        // and not a string literal.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs PROGRAM (built beside the tests) with ARGS; stdout and stderr kept apart.
    outcome run(const std::string &program, std::vector<std::string> args) {
        std::string path = std::string(ATA_BIN_DIR) + "/" + program;
        // The path becomes argv[0]. The vector was passed by value, so the caller's arguments,
        // such as those of a table row, stay as they were.
        args.insert(args.begin(), path);
        std::string out = dir + "/out", err = dir + "/err";
        outcome o;
        int st = e2e::run_program(args, out, err);
        // A failed start is reported here and the outcome keeps status -1, so a caller that
        // compares the status with an exit code fails too.
        if (st == -1) {
            ADD_FAILURE() << "cannot start " << path;
            return o;
        }
        // run_program returns a wait status, not an exit code: an exit with 2 has to be unpacked
        // before it reads as 2.
        if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
        o.out = e2e::read_file(out);
        o.err = e2e::read_file(err);
        return o;
    }

    std::string dir;
};

// Each name is used three ways: as the file to run, as the word after "Usage: " in the help, and
// as the prefix of the version and of complaints. A program added here has to agree in all three.
const char *const programs[] = {"ata",     "ata-cfg",     "ata-dialplan", "ata-cidgen",
                                "ata-ctl", "ata-linesim", "set_gain",     "reload_dsp"};

TEST_F(ProgramOptions, EveryProgramAnswersHelpVersionAndABadOptionAlike) {
    for (const char *p : programs) {
        SCOPED_TRACE(p);
        for (const char *help : {"-h", "--help"}) {
            outcome o = run(p, {help});
            EXPECT_EQ(o.status, 0) << help << ": " << o.err;
            EXPECT_EQ(o.out.rfind(std::string("Usage: ") + p, 0), 0u) << help << ": " << o.out;
            EXPECT_EQ(o.err, "") << help;
        }
        outcome v = run(p, {"--version"});
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out, std::string(p) + " " + ATA_VERSION + "\n");

        // The four cases are an unknown long option, an unknown short one, a value given to an
        // option that takes none, and an option left without its value. The first element spells
        // out its type because the type of the list is deduced from it; the others convert to it.
        for (std::vector<std::string> bad :
             {std::vector<std::string>{"--frobnicate"}, {"-Q"}, {"--help=yes"}, {"--root"}}) {
            SCOPED_TRACE(bad[0]);
            outcome o = run(p, bad);
            EXPECT_EQ(o.status, 2) << o.err;
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err.rfind(std::string(p) + ": ", 0), 0u) << o.err;
            EXPECT_EQ(count_lines_starting(o.err, "Usage: "), 1) << o.err;
            // Lines indented by two spaces belong to the full help, so none may follow a bad
            // option; the count above allows the single usage line.
            EXPECT_EQ(count_lines_starting(o.err, "  "), 0) << "the whole help text\n" << o.err;
        }
        EXPECT_NE(run(p, {"--frobnicate"}).err.find("unknown option '--frobnicate'"),
                  std::string::npos);
        EXPECT_NE(run(p, {"-Q"}).err.find("unknown option '-Q'"), std::string::npos);
        EXPECT_NE(run(p, {"--help=yes"}).err.find("option --help takes no value"),
                  std::string::npos);
        EXPECT_NE(run(p, {"--root"}).err.find("option --root needs a value"), std::string::npos);
    }
}

TEST_F(ProgramOptions, ValuesAreTakenAfterAnEqualsSignAsAfterASpace) {
    std::string conf = dir + "/ata.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any program reads it.
    std::ofstream(conf) << "LANG=fr\n";
    // An empty out_part or err_part passes with any output, because find of an empty string
    // succeeds at position 0.
    struct row {
        const char *program;
        std::vector<std::string> args;
        int status;
        std::string out_part, err_part;  // parts of the output ("" for any)
    } rows[] = {
        {.program = "ata",
         .args = {"--log-level=x"},
         .status = 2,
         .out_part = "",
         .err_part = "invalid log level 'x'"},
        {.program = "ata-cfg",
         .args = {"--config=" + conf, "get", "LANG"},
         .status = 0,
         .out_part = "fr\n",
         .err_part = ""},
        {.program = "ata-cfg",
         .args = {"--config", conf, "get", "LANG"},
         .status = 0,
         .out_part = "fr\n",
         .err_part = ""},
        {.program = "ata-dialplan",
         .args = {"--config=" + conf, "--line=1", "--json", "5"},
         .status = 0,
         .out_part = "\"line\": 1",
         .err_part = ""},
        {.program = "ata-dialplan",
         .args = {"--line=9", "5"},
         .status = 2,
         .out_part = "",
         .err_part = "unknown line '9'"},
        {.program = "ata-cidgen",
         .args = {"--line=9", "--number=1"},
         .status = 2,
         .out_part = "",
         .err_part = "--line takes 1-8, not '9'"},
        {.program = "ata-ctl",
         .args = {"--root=" + dir, "status"},
         .status = 1,
         .out_part = "",
         .err_part = dir + "/tmp/.ata_ctl: "},
        {.program = "ata-ctl",
         .args = {"--root", dir, "history", "9"},
         .status = 2,
         .out_part = "",
         .err_part = "history needs a line 0-7"},
        {.program = "ata-linesim",
         .args = {"--lines=9"},
         .status = 2,
         .out_part = "",
         .err_part = "--lines takes 0-8, not '9'"},
        {.program = "ata-linesim",
         .args = {"--set=NOEQUALS"},
         .status = 2,
         .out_part = "",
         .err_part = "--set takes KEY=VALUE, not 'NOEQUALS'"},
        {.program = "set_gain",
         .args = {"--root=" + dir, "1", "cnt"},
         .status = 0,
         .out_part = "",
         .err_part = ""},
        {.program = "reload_dsp",
         .args = {"--root=" + dir, "2"},
         .status = 0,
         .out_part = "",
         .err_part = ""},
        {.program = "set_gain",
         .args = {"--root=" + dir, "1"},
         .status = 2,
         .out_part = "",
         .err_part = "takes LINE and NAME, not 1 argument"},
    };
    fs::create_directories(dir + "/tmp");
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.program) + " " + r.args[0]);
        outcome o = run(r.program, r.args);
        // Status 2 is for a command line that is wrong. The "ata-ctl status" row expects 1
        // instead: its arguments are fine, but no daemon has made the control socket under this
        // root.
        EXPECT_EQ(o.status, r.status) << o.err;
        EXPECT_NE(o.out.find(r.out_part), std::string::npos) << o.out;
        EXPECT_NE(o.err.find(r.err_part), std::string::npos) << o.err;
    }
    // The stand-ins recorded the calls under the root given with '='.
    std::string log = e2e::read_file(dir + "/tmp/outside_programs.log");
    // The recorded call holds the program and its plain arguments only; the root option decides
    // where the log is and does not appear in it.
    EXPECT_NE(log.find("set_gain 1 cnt\n"), std::string::npos) << log;
    EXPECT_NE(log.find("reload_dsp 2\n"), std::string::npos) << log;
}

TEST_F(ProgramOptions, AtaSaysWhyItCannotStartOnStderrWhenTheLogGoesElsewhere) {
    // No /dev/gpio under the root: the one fatal start-up error.
    outcome o = run("ata", {"--root", dir, "--config", dir + "/ata.conf"});
    EXPECT_EQ(o.status, 255);
    // The message has to carry the path with the root in front and the system's reason, so that a
    // user can see which file was looked for.
    EXPECT_NE(o.err.find("ata: gpio init failed! cannot open " + dir +
                         "/dev/gpio: No such file or directory"),
              std::string::npos)
        << o.err;
    // With the log on stderr already the record is there, and said once.
    o = run("ata", {"--root", dir, "--config", dir + "/ata.conf", "--log-stderr"});
    EXPECT_EQ(o.status, 255);
    EXPECT_NE(o.err.find("gpio init failed!"), std::string::npos) << o.err;
    // "cannot open" is part of the terminal message checked in the first run, so its absence shows
    // that this message was not added to the log record.
    EXPECT_EQ(o.err.find("cannot open"), std::string::npos) << o.err;
}

}  // namespace
