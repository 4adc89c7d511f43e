// The stand-ins' shared command line and call record.
#include "standin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/cli_options.h"

int standin_parse(const standin_spec &spec, int argc, char **argv, std::string *root, int *first) {
    static const option long_opts[] = {{"root", required_argument, nullptr, 'r'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, CLI_VERSION},
                                       {nullptr, 0, nullptr, 0}};
    // '+': the daemon's own arguments follow, as it gives them.
    cli_parser cli({spec.prog, spec.usage_line, "+h", long_opts, stderr}, argc, argv);
    *root = "/";
    for (int c; (c = cli.next()) != -1;) {
        if (cli.answered(c, spec.usage)) return 0;
        switch (c) {
            case 'r':
                if (!*cli.value()) return cli.fail("option --root needs a value");
                *root = cli.value();
                break;
            default:
                return 2;
        }
    }
    // The parser stops at the first argument that is no option, so what lies from its index to
    // argc is the tool's own: "reload_dsp --root /x 1" has argc 4 and index 3, which gives 1.
    int given = argc - cli.index();
    if (given != spec.args)
        return cli.fail("takes %s, not %d argument%s", spec.args_text, given,
                        given == 1 ? "" : "s");
    *first = cli.index();
    return -1;
}

std::string standin_path(const std::string &root, const char *path) {
    // A root of "/" is dropped because path brings its own leading slash; "/x" with "/etc/ipin"
    // gives "/x/etc/ipin".
    return (root == "/" ? std::string() : root) + path;
}

bool standin_record(const char *prog, const std::string &root, const std::string &text) {
    std::string path = standin_path(root, "/tmp/outside_programs.log");
    // O_APPEND moves each write to the current end of the file, so processes recording at once do
    // not overwrite each other. O_CREAT makes the file but not ROOT/tmp, without which the open
    // fails.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "%s: cannot open %s: %s\n", prog, path.c_str(), std::strerror(errno));
        return false;
    }
    // The newline joins the text before the write, since a second write() could let another
    // process's line in between.
    std::string line = text + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
}
