// ata-ctl: asks the running daemon on its control socket for its lines' state, a line's flight
// record, the last calls and the counters; draws a line's record as a sequence diagram.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ctl_client.h"
#include "platform/cli_options.h"
#include "timeline_svg.h"

namespace {

// Turns a command line into a single request line for the daemon and prints the reply. main reads
// the options first, then checks the command word against them and builds the request text, so a
// wrong combination ends with a usage error before the socket is touched. One ctl::ask call
// carries the request out and brings the whole answer back as text, in which a refusal is known by
// its prefix. With --svg the record is requested in raw form and goes through draw into a file
// instead of to stdout.
const char USAGE[] =
    "Usage: ata-ctl [--root DIR] [--json] status | history LINE [--svg FILE] | calls [LINE] | "
    "counters [--prometheus]";

void help() {
    std::printf(
        "%s\n\n"
        "Asks the running ata daemon on its control socket (DIR/tmp/.ata_ctl).\n\n"
        "  status            each line's state, and the event loop's figures\n"
        "  history LINE      the line's flight record (LINE 0-7), oldest first: state changes,\n"
        "                    what the line reported, DSP requests, words with the agent\n"
        "  calls [LINE]      the last calls (64 per line) with their end cause\n"
        "  counters          the counters of every line since the daemon started\n\n"
        "  --root DIR        the daemon's root (default /)\n"
        "  --json            JSON instead of text\n"
        "  --prometheus      counters in the Prometheus text exposition format\n"
        "  --svg FILE        history: draw the record as a sequence diagram into FILE\n"
        "  -h, --help        this text\n"
        "  --version         the version\n\n"
        "exit status: 0 answered, 1 the daemon did not answer or refused, 2 bad usage\n",
        USAGE);
}

// Points at the parser that lives in main, so it must be set before the first bad_usage and is
// valid only while main runs.
const cli_parser *command_line = nullptr;

// Does not return, so the code after a check in main may rely on the condition that was tested.
// The message is passed as an argument to "%s", so a percent sign in a word the user typed is not
// read as a format.
[[noreturn]] void bad_usage(const std::string &what) {
    std::exit(command_line->fail("%s", what.c_str()));
}

// Accepts a whole decimal number from 0 to 7 and leaves *line alone otherwise. "3" gives 3, ""
// fails on the first test, "3x" on *end and "8" on the range. A number too large for a long comes
// back from strtol as LONG_MAX and so fails on the range too.
bool parse_line(const char *s, int *line) {
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    if (!*s || *end || v < 0 || v > 7) return false;
    *line = int(v);
    return true;
}

int draw(const std::string &answer, int line, const std::string &file) {
    timeline::drawing d;
    d.line = line;
    d.rows = timeline::rows_from_record(answer, 0, false);
    // The drawing starts at the smallest time, wherever that row stands: rows at 500, 300 and 900
    // ms give 300. Without rows it stays 0, since front() must not be called on an empty list.
    d.from_ms = d.rows.empty() ? 0 : d.rows.front().t_ms;
    for (const auto &r : d.rows) d.from_ms = std::min(d.from_ms, r.t_ms);
    std::size_t events = 0;
    std::string svg = timeline::svg(d, &events);
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    // The flush is part of the test because text still in the stream's buffer could otherwise fail
    // at close, after success was reported.
    if (!f || !(f << svg) || !f.flush()) {
        std::fprintf(stderr, "ata-ctl: cannot write %s\n", file.c_str());
        return 1;
    }
    std::printf("%s: %zu happenings on line %d\n", file.c_str(), events, line);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // These options have no letter, so they get small numbers from 1 that cannot meet 'h' or the
    // -1 that ends the option loop.
    enum { ROOT = 1, JSON, PROMETHEUS, SVG };
    static const option options[] = {
        {"root", required_argument, nullptr, ROOT},
        {"json", no_argument, nullptr, JSON},
        {"prometheus", no_argument, nullptr, PROMETHEUS},
        {"svg", required_argument, nullptr, SVG},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, CLI_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    std::string root = "/", svg;
    bool json = false, prometheus = false;
    cli_parser cli({"ata-ctl", USAGE, "h", options, stderr}, argc, argv);
    command_line = &cli;
    for (int c; (c = cli.next()) != -1;) {
        std::string v = cli.value() ? cli.value() : "";
        switch (c) {
            case ROOT:
                if (v.empty()) bad_usage("--root needs a directory");
                root = v;
                break;
            case JSON:
                json = true;
                break;
            case PROMETHEUS:
                prometheus = true;
                break;
            case SVG:
                if (v.empty()) bad_usage("--svg needs a file");
                svg = v;
                break;
            case 'h':
                help();
                return 0;
            case CLI_VERSION:
                cli.print_version(stdout);
                return 0;
            default:
                return 2;  // reported by the parser
        }
    }
    std::vector<std::string> words(argv + cli.index(), argv + argc);
    if (words.empty()) bad_usage("give a command");
    const std::string &cmd = words[0];
    std::string form = json ? " json" : "";
    std::string request;
    int line = -1;
    if (prometheus && cmd != "counters") bad_usage("--prometheus goes with counters");
    if (!svg.empty() && cmd != "history") bad_usage("--svg goes with history");
    if (cmd == "status") {
        if (words.size() != 1) bad_usage("status takes no argument");
        request = "status" + form;
    } else if (cmd == "history") {
        if (words.size() != 2 || !parse_line(words[1].c_str(), &line))
            bad_usage("history needs a line 0-7");
        if (!svg.empty() && json) bad_usage("--svg and --json exclude each other");
        request = "history " + words[1] + (svg.empty() ? form : " raw");
    } else if (cmd == "calls") {
        if (words.size() > 2 || (words.size() == 2 && !parse_line(words[1].c_str(), &line)))
            bad_usage("calls takes a line 0-7 or nothing");
        request = "calls" + (words.size() == 2 ? " " + words[1] : std::string()) + form;
    } else if (cmd == "counters") {
        if (words.size() != 1) bad_usage("counters takes no argument");
        if (prometheus && json) bad_usage("--prometheus and --json exclude each other");
        request = prometheus ? "counters prometheus" : "counters" + form;
    } else {
        bad_usage("unknown command '" + cmd + "'");
    }

    std::string answer, why, path = ctl::socket_path(root);
    if (!ctl::ask(path, request, &answer, &why)) {
        std::fprintf(stderr, "ata-ctl: %s\n", why.c_str());
        return 1;
    }
    // Searching from position 0 backwards matches only at the very start, so the same words later
    // in an answer do not count. The 7 below is the length of this prefix.
    if (answer.rfind("error: ", 0) == 0) {
        std::fprintf(stderr, "ata-ctl: %s: %s", path.c_str(), answer.c_str() + 7);
        return 1;
    }
    if (!svg.empty()) return draw(answer, line, svg);
    // Written by length, so zero bytes and percent signs in the answer go out unchanged.
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return 0;
}
