// The command-line parser every program uses: keys and values in order, and the one message
// with the usage line for whatever is wrong.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cli_options.h"

namespace {

// Only h appears in the short option strings of the cases, so 'r' and 'j' serve purely as return
// codes for the long names. CLI_VERSION does the same for an option without a letter. getopt_long
// finds the end of the table by the entry of nulls, so new options go above it.
const option long_opts[] = {{"root", required_argument, nullptr, 'r'},
                            {"json", no_argument, nullptr, 'j'},
                            {"help", no_argument, nullptr, 'h'},
                            {"version", no_argument, nullptr, CLI_VERSION},
                            {nullptr, 0, nullptr, 0}};

struct parsed {
    std::string seen;  // "r=/x j h" and "?" for a refused option
    int first_argument = 0;
    std::string err;
};

// Runs the parser over args until it reports the end or refuses an option, and gathers what it
// returned, where the arguments start and what it printed. args is taken by value because the
// program name is put in front and the parser gets writable pointers into the strings.
parsed parse(std::vector<std::string> args, const char *short_opts) {
    args.insert(args.begin(), "prog");
    std::vector<char *> argv;
    // These pointers lead into the strings of args, so args must not grow or change from here on,
    // or they would dangle.
    for (auto &a : args) argv.push_back(a.data());
    // argv ends in a null pointer as main's does. The count passed to the parser is args.size(),
    // which leaves it out.
    argv.push_back(nullptr);
    char *buf = nullptr;
    std::size_t len = 0;
    // The stream catches the messages in memory. buf and len are brought up to date only by a
    // flush or close, and buf then belongs to the caller.
    FILE *err = open_memstream(&buf, &len);
    cli_parser cli({"prog", "Usage: prog [--root DIR] [--json] ARG", short_opts, long_opts, err},
                   int(args.size()), argv.data());
    parsed p;
    // c is an int so that the end mark -1 and CLI_VERSION are compared before anything is narrowed
    // to char.
    for (int c; (c = cli.next()) != -1;) {
        if (!p.seen.empty()) p.seen += ' ';
        if (c == CLI_VERSION)
            p.seen += "version";
        else
            p.seen += char(c);
        // A null value means the option carried none, while an empty one still counts: "--root="
        // gives "r=" and "--json" gives a bare "j".
        if (cli.value()) p.seen += std::string("=") + cli.value();
        // A refusal ends the run, so at most one message is collected and '?' is the last thing in
        // seen.
        if (c == '?') break;
    }
    // The index counts the program name as 0: in prog --root /x --json a, the argument a is at 4.
    p.first_argument = cli.index();
    // Closing comes after the last use of cli, which writes to this stream, and before buf is
    // read, since the close completes buf and len.
    std::fclose(err);
    p.err.assign(buf, len);
    std::free(buf);
    return p;
}

// Each row is one command line with the options seen, in order. Bundled letters are taken one at a
// time: "-hx" yields h and then a refusal that names only '-x'. A "--" is itself consumed, so with
// "-- --json" the index is 2 and --json is left as an argument.
TEST(CliOptions, TakesValuesEitherWayAndNamesWhatIsWrong) {
    // The text begins with a newline because the rows hold only the first line of the message,
    // without its end.
    const std::string usage =
        "\nUsage: prog [--root DIR] [--json] ARG\nTry 'prog --help' for more.\n";
    struct {
        std::vector<std::string> args;
        const char *short_opts;
        std::string seen;
        int first_argument;
        std::string err;  // "" for none; else the first line
    } cases[] = {
        {.args = {"--root", "/x", "--json", "a"},
         .short_opts = "h",
         .seen = "r=/x j",
         .first_argument = 4,
         .err = ""},
        {.args = {"--root=/x", "a"},
         .short_opts = "h",
         .seen = "r=/x",
         .first_argument = 2,
         .err = ""},
        {.args = {"--root="}, .short_opts = "h", .seen = "r=", .first_argument = 2, .err = ""},
        {.args = {"a", "--json"},
         .short_opts = "h",
         .seen = "j",
         .first_argument = 2,
         .err = ""},  // permuted: the argument moves last
        {.args = {"a", "--json"},
         .short_opts = "+h",
         .seen = "",
         .first_argument = 1,
         .err = ""},  // '+': options end at the argument
        {.args = {"--ro", "/x"},
         .short_opts = "h",
         .seen = "r=/x",
         .first_argument = 3,
         .err = ""},  // getopt_long's unambiguous abbreviation
        {.args = {"-h"}, .short_opts = "h", .seen = "h", .first_argument = 2, .err = ""},
        {.args = {"--version"},
         .short_opts = "h",
         .seen = "version",
         .first_argument = 2,
         .err = ""},
        {.args = {"--", "--json"}, .short_opts = "h", .seen = "", .first_argument = 2, .err = ""},
        {.args = {"--bogus"},
         .short_opts = "h",
         .seen = "?",
         .first_argument = 2,
         .err = "prog: unknown option '--bogus'"},
        {.args = {"--bogus=1"},
         .short_opts = "h",
         .seen = "?",
         .first_argument = 2,
         .err = "prog: unknown option '--bogus'"},
        {.args = {"-x"},
         .short_opts = "h",
         .seen = "?",
         .first_argument = 2,
         .err = "prog: unknown option '-x'"},
        {.args = {"-hx"},
         .short_opts = "h",
         .seen = "h ?",
         .first_argument = 2,
         .err = "prog: unknown option '-x'"},
        {.args = {"--json", "-x"},
         .short_opts = "h",
         .seen = "j ?",
         .first_argument = 3,
         .err = "prog: unknown option '-x'"},
        {.args = {"--json=1"},
         .short_opts = "h",
         .seen = "?",
         .first_argument = 2,
         .err = "prog: option --json takes no value"},
        {.args = {"--root"},
         .short_opts = "h",
         .seen = "?",
         .first_argument = 2,
         .err = "prog: option --root needs a value"},
        {.args = {"--root"},
         .short_opts = "+h",
         .seen = "?",
         .first_argument = 2,
         .err = "prog: option --root needs a value"},
    };
    for (auto &c : cases) {
        std::string name;
        for (auto &a : c.args) name += a + " ";
        SCOPED_TRACE(name + "(" + c.short_opts + ")");
        parsed p = parse(c.args, c.short_opts);
        EXPECT_EQ(p.seen, c.seen);
        // An accepted row must print nothing at all. A refused one is compared by its complete
        // message, so any extra output, such as getopt_long's own complaint, would fail it.
        if (c.err.empty()) {
            EXPECT_EQ(p.first_argument, c.first_argument);
            EXPECT_EQ(p.err, "");
        } else {
            EXPECT_EQ(p.err, c.err + usage);
        }
    }
}

// getopt_long keeps its position in process-wide variables, so a parser that did not reset them
// would begin the second run where the first one stopped and miss the options.
TEST(CliOptions, ParsesAfreshEachTime) {
    // A program or a test may parse twice: the second run starts at the first argument again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        parsed p = parse({"--json", "--root", "/y", "a"}, "h");
        EXPECT_EQ(p.seen, "j r=/y");
        EXPECT_EQ(p.first_argument, 4);
    }
}

}  // namespace
