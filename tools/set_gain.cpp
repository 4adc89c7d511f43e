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

namespace {

const char *const gain_sets[] = {"idle", "cnt", "ecfilter"};

void usage(FILE *to, const char *prog) {
    std::fprintf(to,
                 "usage: %s [--root DIR] LINE NAME\n"
                 "  applies the gain set NAME (idle, cnt, ecfilter) to line LINE (0-7);\n"
                 "  on a PC it only records the call in ROOT/tmp/outside_programs.log\n"
                 "  --root DIR   the daemon's root directory (default /)\n"
                 "  --help       this text\n",
                 prog);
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
    const char *prog = argc > 0 ? argv[0] : "set_gain";
    std::string root = "/";
    int i = 1;
    for (; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            usage(stdout, prog);
            return 0;
        }
        if (std::strcmp(argv[i], "--root") == 0) {
            if (i + 1 >= argc || !*argv[i + 1]) {
                usage(stderr, prog);
                return 2;
            }
            root = argv[++i];
            continue;
        }
        break;
    }
    if (argc - i != 2) {
        usage(stderr, prog);
        return 2;
    }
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
