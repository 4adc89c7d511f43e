// The real daemon on the simulated board, timed from the agent's side: "rg" (a forward number
// set, no early media) to the daemon's "hd", and "idle" to "hu", against a bare AF_UNIX
// datagram round trip to another process measured in the same run. Reports median and p99 of
// each and their ratios to the bare trip.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "root_setup.h"
#include "server.h"

namespace {

using clock_type = std::chrono::steady_clock;

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

int bound_socket(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    sockaddr_un a = unix_address(path);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends word to `to` and waits for a datagram; its text without the newline, "" on timeout.
std::string round_trip(int fd, const sockaddr_un &to, const std::string &word) {
    std::string line = word + "\n";
    if (::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                 sizeof to) < 0)
        return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    std::string got(buf, std::size_t(n));
    while (!got.empty() && got.back() == '\n') got.pop_back();
    return got;
}

// Receives the word sent to `until` (skipping others) after sending word.
bool trip_until(int fd, const sockaddr_un &to, const std::string &word, const std::string &until) {
    std::string got = round_trip(fd, to, word);
    for (int extra = 0; got != until && !got.empty() && extra < 8; ++extra) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return false;
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.assign(buf, std::size_t(n));
        while (!got.empty() && got.back() == '\n') got.pop_back();
    }
    return got == until;
}

double us(clock_type::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = std::size_t(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string own_dir() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// An echo of every datagram back to its sender, in a child process.
pid_t start_echo(const std::string &path) {
    int fd = bound_socket(path);
    if (fd < 0) return -1;
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fd);
        return pid;
    }
    char buf[256];
    for (;;) {
        sockaddr_un from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n > 0) ::sendto(fd, buf, std::size_t(n), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
}

void BM_CallWordsAgainstBareRoundTrip(benchmark::State &state) {
    std::string error;
    std::string root = sim::make_temp_root(&error);
    if (root.empty()) {
        state.SkipWithError(error.c_str());
        return;
    }
    sim::board board;
    sim::wire_board(board);
    sim::board_server server(board, root);
    if (!server.start(&error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    sim::root_options opt;
    opt.bin_dir = own_dir();
    opt.config.push_back({"L1_FW_NUM_TO_PSTN", "5551234"});
    opt.config.push_back({"EARLY_MEDIA", "0"});
    if (!sim::setup_root(root, opt, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    int agent = bound_socket(root + "/tmp/.ippui_cli0");
    sim::daemon_child daemon;
    std::string ata = own_dir() + "/ata";
    if (agent < 0 || !daemon.start(ata, {ata, "--root", root, "--config", sim::config_file(root)},
                                   root + "/ata.log", &error)) {
        state.SkipWithError(("cannot start the daemon: " + error).c_str());
        return;
    }
    auto deadline = clock_type::now() + std::chrono::seconds(15);
    while (!sim::daemon_ready(daemon.pid(), root, opt.telport) && clock_type::now() < deadline)
        ::usleep(5000);  // outside the timed part: the daemon starting up
    sockaddr_un line = unix_address(root + "/tmp/.ippui0");
    pid_t echo = start_echo(root + "/tmp/echo");
    int bare = bound_socket(root + "/tmp/bare");
    sockaddr_un echo_at = unix_address(root + "/tmp/echo");

    // The release at start-up sent "hu" before the agent was bound, or it is waiting: drain.
    for (pollfd p{agent, POLLIN, 0}; ::poll(&p, 1, 200) == 1;) {
        char buf[256];
        if (::recv(agent, buf, sizeof buf, 0) <= 0) break;
    }

    // Each word is timed on a daemon done with the one before: the release's own requests and
    // its outside program go on after "hu", and the next call comes later on a real line.
    auto quiet = [&] {
        std::size_t n = board.request_count();
        for (int still = 0; still < 3;) {
            ::usleep(1000);
            std::size_t m = board.request_count();
            still = m == n ? still + 1 : 0;
            n = m;
        }
    };
    std::vector<double> rg_hd, idle_hu, trip;
    for (auto _ : state) {
        state.PauseTiming();
        quiet();
        state.ResumeTiming();
        auto t0 = clock_type::now();
        bool ok = trip_until(agent, line, "rg", "hd");
        auto t1 = clock_type::now();
        state.PauseTiming();
        quiet();
        state.ResumeTiming();
        auto t1b = clock_type::now();
        ok = ok && trip_until(agent, line, "idle", "hu");
        auto t2 = clock_type::now();
        ok = ok && round_trip(bare, echo_at, "rg") == "rg";
        auto t3 = clock_type::now();
        if (!ok) {
            state.SkipWithError("a word was not answered");
            break;
        }
        rg_hd.push_back(us(t1 - t0));
        idle_hu.push_back(us(t2 - t1b));
        trip.push_back(us(t3 - t2));
    }
    double bare_median = percentile(trip, 0.5), bare_p99 = percentile(trip, 0.99);
    state.counters["bare_median_us"] = bare_median;
    state.counters["bare_p99_us"] = bare_p99;
    state.counters["rg_hd_median_us"] = percentile(rg_hd, 0.5);
    state.counters["rg_hd_p99_us"] = percentile(rg_hd, 0.99);
    state.counters["idle_hu_median_us"] = percentile(idle_hu, 0.5);
    state.counters["idle_hu_p99_us"] = percentile(idle_hu, 0.99);
    if (bare_median > 0) {
        state.counters["rg_hd_median_ratio"] = percentile(rg_hd, 0.5) / bare_median;
        state.counters["idle_hu_median_ratio"] = percentile(idle_hu, 0.5) / bare_median;
        state.counters["rg_hd_p99_ratio"] = percentile(rg_hd, 0.99) / bare_p99;
        state.counters["idle_hu_p99_ratio"] = percentile(idle_hu, 0.99) / bare_p99;
    }

    if (echo > 0) {
        ::kill(echo, SIGKILL);
        ::waitpid(echo, nullptr, 0);
    }
    ::close(bare);
    ::close(agent);
    daemon.stop(std::chrono::seconds(5));
    server.stop();
    sim::remove_root(root);
}
BENCHMARK(BM_CallWordsAgainstBareRoundTrip)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
