// Stand-in for the device's "/usr/bin/set_gain": applies a named set of line gains to a line.
// On a PC there are no gains to set; the call is recorded in ROOT/tmp/outside_programs.log
// (one line per call, the arguments as given: "set_gain 1 cnt") so tests and the console can
// see what the daemon asked for.
//
//   set_gain [--root DIR] LINE NAME
//
// LINE is the daemon's line index 0-7, NAME one of the gain sets "idle", "cnt", "ecfilter".
// A refused call is recorded too, with the reason after a '#'.
#include <cstdio>
#include <cstring>
#include <string>

#include "standin.h"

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

// The daemon writes the index with "%d": one digit 0-7, nothing else ("01", "+1", " 1" are not
// what it sends).
bool parse_line(const char *s, int *line) {
    if (s[0] < '0' || s[0] > '7' || s[1] != 0) return false;
    *line = s[0] - '0';
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string root;
    int i = 0;
    if (int rc = standin_parse(
            {"set_gain", "Usage: set_gain [--root DIR] LINE NAME", usage, 2, "LINE and NAME"}, argc,
            argv, &root, &i);
        rc >= 0)
        return rc;
    const char *line_arg = argv[i];
    const char *name = argv[i + 1];
    std::string call = std::string("set_gain ") + line_arg + " " + name;

    int line = 0;
    if (!parse_line(line_arg, &line)) {
        std::fprintf(stderr, "set_gain: bad line '%s' (a line index 0-7)\n", line_arg);
        standin_record("set_gain", root, call + " # refused: bad line");
        return 2;
    }
    bool known = false;
    for (const char *g : gain_sets) known = known || std::strcmp(g, name) == 0;
    if (!known) {
        std::fprintf(stderr, "set_gain: unknown gain set '%s' (idle, cnt, ecfilter)\n", name);
        standin_record("set_gain", root, call + " # refused: unknown gain set");
        return 2;
    }
    return standin_record("set_gain", root, call) ? 0 : 1;
}
