// Stand-in for the device's "/usr/bin/set_gain": applies a named set of line gains to a line.
// On a PC there are no gains to set; the call is recorded in ROOT/tmp/outside_programs.log
// (one line per call, the arguments as given: "set_gain 1 cnt") so tests and the console can
// see what the daemon asked for.
//
//   set_gain [--root DIR] LINE NAME
//
// LINE is the daemon's line index 0-7, NAME one of the gain sets "idle", "cnt", "ecfilter".
// A refused call is recorded too, with the reason after a '#'.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cli_options.h"

namespace {

const char *const gain_sets[] = {"idle", "cnt", "ecfilter"};

void usage(FILE *to) {
    std::fprintf(to,
                 "Usage: set_gain [--root DIR] LINE NAME\n"
                 "  applies the gain set NAME (idle, cnt, ecfilter) to line LINE (0-7);\n"
                 "  on a PC it only records the call in ROOT/tmp/outside_programs.log\n"
                 "  --root DIR   the daemon's root directory (default /)\n"
                 "  -h, --help   this text\n"
                 "  --version    show the version\n");
}

// One write() per record, so calls of several children at once never mix within a line.
bool record(const std::string &root, const std::string &text) {
    std::string path = (root == "/" ? std::string() : root) + "/tmp/outside_programs.log";
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "set_gain: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string line = text + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
}

// The daemon writes the index with "%d": one digit 0-7, nothing else ("01", "+1", " 1" are not
// what it sends).
bool parse_line(const char *s, int *line) {
    if (s[0] < '0' || s[0] > '7' || s[1] != 0) return false;
    *line = s[0] - '0';
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string root = "/";
    static const option long_opts[] = {{"root", required_argument, nullptr, 'r'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, CLI_VERSION},
                                       {nullptr, 0, nullptr, 0}};
    // '+': the daemon's own arguments follow, as it gives them.
    cli_parser cli({"set_gain", "Usage: set_gain [--root DIR] LINE NAME", "+h", long_opts, stderr},
                   argc, argv);
    for (int c; (c = cli.next()) != -1;) {
        switch (c) {
            case 'h':
                usage(stdout);
                return 0;
            case CLI_VERSION:
                cli.print_version(stdout);
                return 0;
            case 'r':
                if (!*cli.value()) return cli.fail("option --root needs a value");
                root = cli.value();
                break;
            default:
                return 2;
        }
    }
    int i = cli.index();
    if (argc - i != 2)
        return cli.fail("takes LINE and NAME, not %d argument%s", argc - i,
                        argc - i == 1 ? "" : "s");
    const char *line_arg = argv[i];
    const char *name = argv[i + 1];
    std::string call = std::string("set_gain ") + line_arg + " " + name;

    int line = 0;
    if (!parse_line(line_arg, &line)) {
        std::fprintf(stderr, "set_gain: bad line '%s' (a line index 0-7)\n", line_arg);
        record(root, call + " # refused: bad line");
        return 2;
    }
    bool known = false;
    for (const char *g : gain_sets) known = known || std::strcmp(g, name) == 0;
    if (!known) {
        std::fprintf(stderr, "set_gain: unknown gain set '%s' (idle, cnt, ecfilter)\n", name);
        record(root, call + " # refused: unknown gain set");
        return 2;
    }
    return record(root, call) ? 0 : 1;
}
