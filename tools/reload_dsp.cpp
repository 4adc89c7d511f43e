// Stand-in for the device's "/usr/bin/reload_dsp": reloads the program of one DSP group
// (group 1: lines 0-3, group 2: lines 4-7).
//
//   reload_dsp [--root DIR] GROUP
//
// The call is recorded in ROOT/tmp/outside_programs.log ("reload_dsp 1"). When the simulated
// board runs under the root (its control socket ROOT/tmp/.linesim answers), the board reloads
// the group, and once its devices can be opened again the tool announces "DSP1START" or
// "DSP2START" on ROOT/etc/ipin, as the device does after a real reload. Without a board the
// call is only recorded.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/cli_options.h"

namespace {

constexpr int reply_timeout_ms = 10000;

void usage(FILE *to) {
    std::fprintf(to,
                 "Usage: reload_dsp [--root DIR] GROUP\n"
                 "  reloads DSP group GROUP (1: lines 0-3, 2: lines 4-7), then announces\n"
                 "  DSP<GROUP>START on ROOT/etc/ipin; the call is recorded in\n"
                 "  ROOT/tmp/outside_programs.log\n"
                 "  --root DIR   the daemon's root directory (default /)\n"
                 "  -h, --help   this text\n"
                 "  --version    show the version\n");
}

std::string under(const std::string &root, const char *path) {
    return (root == "/" ? std::string() : root) + path;
}

bool record(const std::string &root, const std::string &text) {
    std::string path = under(root, "/tmp/outside_programs.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "reload_dsp: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::string line = text + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return ok;
}

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class board_answer { none, ok, failed };

// Asks the board to reload the group and waits for its answer, which comes once the group's
// devices are back.
board_answer ask_board(const std::string &root, int group) {
    std::string path = under(root, "/tmp/.linesim");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "reload_dsp: control socket path too long: %s\n", path.c_str());
        return board_answer::failed;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return board_answer::failed;
    if (::connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(s);
        // No board under this root: nothing to reload.
        if (e == ENOENT || e == ECONNREFUSED) return board_answer::none;
        std::fprintf(stderr, "reload_dsp: cannot reach the board at %s: %s\n", path.c_str(),
                     std::strerror(e));
        return board_answer::failed;
    }
    std::string cmd = "reload " + std::to_string(group) + "\n";
    if (::send(s, cmd.data(), cmd.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(cmd.size())) {
        std::fprintf(stderr, "reload_dsp: cannot send to the board: %s\n", std::strerror(errno));
        ::close(s);
        return board_answer::failed;
    }
    std::string reply;
    int64_t deadline = now_ms() + reply_timeout_ms;
    while (reply.find('\n') == std::string::npos) {
        int64_t left = deadline - now_ms();
        pollfd p{s, POLLIN, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            if (left > 0 && errno == EINTR) continue;
            std::fprintf(stderr, "reload_dsp: the board did not answer\n");
            ::close(s);
            return board_answer::failed;
        }
        char buf[256];
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    ::close(s);
    reply = reply.substr(0, reply.find('\n'));
    if (reply != "ok") {
        std::fprintf(stderr, "reload_dsp: the board refused: %s\n",
                     reply.empty() ? "(no answer)" : reply.c_str());
        return board_answer::failed;
    }
    return board_answer::ok;
}

// The notification the device sends once a DSP runs its new program.
bool announce(const std::string &root, int group) {
    std::string path = under(root, "/etc/ipin");
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "reload_dsp: cannot open %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::string line = "DSP" + std::to_string(group) + "START\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (!ok)
        std::fprintf(stderr, "reload_dsp: cannot write %s: %s\n", path.c_str(),
                     std::strerror(errno));
    ::close(fd);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::string root = "/";
    static const option long_opts[] = {{"root", required_argument, nullptr, 'r'},
                                       {"help", no_argument, nullptr, 'h'},
                                       {"version", no_argument, nullptr, CLI_VERSION},
                                       {nullptr, 0, nullptr, 0}};
    // '+': the daemon's own arguments follow, as it gives them.
    cli_parser cli({"reload_dsp", "Usage: reload_dsp [--root DIR] GROUP", "+h", long_opts, stderr},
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
    if (argc - i != 1)
        return cli.fail("takes one GROUP, not %d argument%s", argc - i, argc - i == 1 ? "" : "s");
    const char *group_arg = argv[i];
    std::string call = std::string("reload_dsp ") + group_arg;
    if (std::strcmp(group_arg, "1") != 0 && std::strcmp(group_arg, "2") != 0) {
        std::fprintf(stderr, "reload_dsp: bad group '%s' (1 or 2)\n", group_arg);
        record(root, call + " # refused: bad group");
        return 2;
    }
    int group = group_arg[0] - '0';
    if (!record(root, call)) return 1;
    switch (ask_board(root, group)) {
        case board_answer::none:
            return 0;
        case board_answer::failed:
            return 1;
        case board_answer::ok:
            return announce(root, group) ? 0 : 1;
    }
    return 1;
}
