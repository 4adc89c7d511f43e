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

#include "standin.h"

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

int64_t now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class board_answer { none, ok, failed };

// Asks the board to reload the group and waits for its answer, which comes once the group's
// devices are back.
board_answer ask_board(const std::string &root, int group) {
    std::string path = standin_path(root, "/tmp/.linesim");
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
    std::string path = standin_path(root, "/etc/ipin");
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
    std::string root;
    int i = 0;
    if (int rc = standin_parse(
            {"reload_dsp", "Usage: reload_dsp [--root DIR] GROUP", usage, 1, "one GROUP"}, argc,
            argv, &root, &i);
        rc >= 0)
        return rc;
    const char *group_arg = argv[i];
    std::string call = std::string("reload_dsp ") + group_arg;
    if (std::strcmp(group_arg, "1") != 0 && std::strcmp(group_arg, "2") != 0) {
        std::fprintf(stderr, "reload_dsp: bad group '%s' (1 or 2)\n", group_arg);
        standin_record("reload_dsp", root, call + " # refused: bad group");
        return 2;
    }
    int group = group_arg[0] - '0';
    if (!standin_record("reload_dsp", root, call)) return 1;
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
