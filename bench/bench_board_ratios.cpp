// The real daemon on the simulated board with 8 lines logged in, each figure against a baseline
// taken in the same run:
// - "NETDOWN" until every status key shows "DOWN" in the store, against a bare durable rewrite
//   of the same file (write, fsync, rename, fsync of the directory);
// - CPU used idle, against a stand-in loop (standin_loop, bench/standin_loop.cpp) making the
//   same device requests on the same timers: every second LED each 100 ms, every line LED each
//   second, two input reads each 500 ms, on a board of its own;
// - RSS idle and after 100k agent words, against the same stand-in, which echoes as many words.
// - "rg" to "hd" against a stand-in making the board requests the daemon made for it;
// - syscalls per agent word from "rg" to "hu" (strace), device requests and the rest apart.
// Run it free and on one CPU (taskset -c 0): docs/running.md has both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "root_setup.h"
#include "server.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int LINES = 8;

std::string own_exe() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

sockaddr_un unix_address(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

int bound_socket(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());
    sockaddr_un a = unix_address(path);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void drain(int fd) {
    char buf[512];
    while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Nanoseconds on the CPU of every thread of the process.
int64_t cpu_ns(pid_t pid) {
    int64_t sum = 0;
    std::error_code ec;
    for (auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        int64_t ns = 0;
        if (in >> ns) sum += ns;
    }
    return sum;
}

// Times the process went to sleep (every thread): each wait for a board reply, and each wait
// of the loop for its next descriptor or timer.
long sleeps(pid_t pid) {
    long sum = 0;
    std::error_code ec;
    for (auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        for (std::string l; std::getline(in, l);)
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0) sum += std::atol(l.c_str() + 24);
    }
    return sum;
}

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("VmRSS:", 0) == 0) return std::atol(l.c_str() + 6);
    return -1;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The same rewrite the store makes once durable, of the same file: a temporary beside it
// written and synced, renamed over it, the directory synced.
bool bare_durable_rewrite(const std::string &path, const std::string &text) {
    std::string tmp = path + ".bare";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
    ::close(fd);
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    return ok;
}

// The board and the daemon with 8 lines, the agent's sockets bound by the bench.
struct served_daemon {
    std::string root;
    sim::board board;
    std::unique_ptr<sim::board_server> server;
    sim::daemon_child daemon;
    int agent[LINES];
    std::string error;
    sim::config_entries extra;  // keys beyond the root set-up's
    // The log in ROOT/ata.log, one write a record as one send to syslog on the gateway (a PC
    // without /dev/log makes glibc try socket, connect and close for every record).
    bool log_to_file = true;

    served_daemon() { std::fill(agent, agent + LINES, -1); }
    ~served_daemon() {
        daemon.stop(std::chrono::seconds(5));
        if (server) server->stop();
        for (int fd : agent)
            if (fd >= 0) ::close(fd);
        if (!root.empty()) sim::remove_root(root);
    }
    bool start() {
        root = sim::make_temp_root(&error);
        if (root.empty()) return false;
        sim::wire_board(board);
        server = std::make_unique<sim::board_server>(board, root);
        if (!server->start(&error)) return false;
        sim::root_options opt;
        opt.bin_dir = std::filesystem::path(own_exe()).parent_path().string();
        opt.config = extra;
        if (!sim::setup_root(root, opt, &error)) return false;
        for (int i = 0; i < LINES; ++i) {
            agent[i] = bound_socket(root + "/tmp/.ippui_cli" + std::to_string(i));
            if (agent[i] < 0) return (error = "agent socket"), false;
        }
        std::string ata = opt.bin_dir + "/ata";
        std::vector<std::string> args = {ata, "--root", root, "--config", sim::config_file(root)};
        if (log_to_file) args.push_back("--log-stderr");
        if (!daemon.start(ata, args, root + "/ata.log", &error)) return false;
        auto deadline = clock_type::now() + std::chrono::seconds(15);
        while (!sim::daemon_ready(daemon.pid(), root, LINES) && clock_type::now() < deadline)
            ::usleep(5000);
        return sim::daemon_ready(daemon.pid(), root, LINES) || ((error = "not ready"), false);
    }
    void say(int line, const std::string &word) {
        std::string text = word + "\n";
        sockaddr_un to = unix_address(root + "/tmp/.ippui" + std::to_string(line));
        ::sendto(agent[line], text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to),
                 sizeof to);
    }
    std::string store() const { return read_file(sim::config_file(root)); }
    bool store_shows(const std::string &text, const char *value) const {
        for (int i = 0; i < LINES; ++i)
            if (text.find("STATUS_LINE" + std::to_string(i) + "=" + value + "\n") ==
                std::string::npos)
                return false;
        return true;
    }
    bool wait_store(const char *value, std::chrono::milliseconds timeout) const {
        auto deadline = clock_type::now() + timeout;
        while (!store_shows(store(), value)) {
            if (clock_type::now() > deadline) return false;
            ::usleep(500);
        }
        return true;
    }
    bool login_all() {
        for (int i = 0; i < LINES; ++i) say(i, "SVRD");
        bool ok = wait_store("LOGIN", std::chrono::seconds(10));
        for (int fd : agent) drain(fd);
        return ok;
    }
    // Waits until the board has seen no request for a few milliseconds.
    void quiet() {
        std::size_t n = board.request_count();
        for (int still = 0; still < 3;) {
            ::usleep(2000);
            std::size_t m = board.request_count();
            still = m == n ? still + 1 : 0;
            n = m;
        }
    }
    std::size_t gpio_writes() const {
        std::size_t n = 0;
        for (auto &r : board.requests()) {
            if (r.dev.kind == sim::dev_kind::gpio && r.code == GPIO_REQ_WRITE) ++n;
        }
        return n;
    }
};

// Waits for a rename or write in the store's directory, at most timeout_ms.
void wait_dir_change(int inotify_fd, int timeout_ms) {
    pollfd p{inotify_fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) == 1) {
        char buf[4096];
        while (::read(inotify_fd, buf, sizeof buf) > 0) {
        }
    }
}

// The longest callback without the board's replies since the daemon started, from the loop
// record of its status report (SIGUSR1): an upper bound of the daemon's own work for any
// notice of the run, its end-of-turn actions included, the store's rewrite not. -1 when no
// report came.
double longest_own_ms(served_daemon &d) {
    std::string log = d.root + "/ata.log";
    std::size_t from = read_file(log).size();
    ::kill(d.daemon.pid(), SIGUSR1);
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    const std::string mark = "longest without the simulated board's replies ";
    while (clock_type::now() < deadline) {
        std::string text = read_file(log);
        std::size_t at = text.find(mark, from);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            return std::atof(text.c_str() + at + mark.size());
        ::usleep(5000);
    }
    return -1;
}

void BM_NetdownAgainstDurableRewrite(benchmark::State &state) {
    served_daemon d;
    if (!d.start() || !d.login_all()) {
        state.SkipWithError(("cannot start: " + d.error).c_str());
        return;
    }
    std::string conf = sim::config_file(d.root);
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(in, std::filesystem::path(conf).parent_path().c_str(),
                        IN_MOVED_TO | IN_CLOSE_WRITE);
    int ipin = ::open((d.root + "/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    std::vector<double> netdown_us, bare_us;
    double writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        bool ok = d.login_all();
        // The second LEDs lit by then, the line LEDs dark: the notice has LEDs to darken.
        ::usleep(250000);
        d.board.clear_requests();
        wait_dir_change(in, 0);
        state.ResumeTiming();
        auto t0 = clock_type::now();
        ok = ok && ::write(ipin, "NETDOWN\n", 8) == 8;
        auto deadline = t0 + std::chrono::seconds(5);
        while (ok && !d.store_shows(d.store(), "DOWN")) {
            if (clock_type::now() > deadline) ok = false;
            wait_dir_change(in, 5);
        }
        auto t1 = clock_type::now();
        state.PauseTiming();
        writes += double(d.gpio_writes());
        std::string text = d.store();
        state.ResumeTiming();
        auto t2 = clock_type::now();
        ok = ok && bare_durable_rewrite(conf, text);
        auto t3 = clock_type::now();
        if (!ok) {
            state.SkipWithError("NETDOWN not seen in the store");
            break;
        }
        netdown_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bare_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    double n = median(netdown_us), b = median(bare_us);
    state.counters["netdown_us"] = n;
    state.counters["bare_rewrite_us"] = b;
    if (b > 0) state.counters["netdown_vs_bare"] = n / b;
    state.counters["gpio_writes"] = writes / double(std::max<size_t>(netdown_us.size(), 1));
    state.counters["longest_own_callback_ms"] = longest_own_ms(d);
    if (ipin >= 0) ::close(ipin);
    ::close(in);
}
BENCHMARK(BM_NetdownAgainstDurableRewrite)->Iterations(40)->Unit(benchmark::kMillisecond);

struct served_stand_in {
    std::string root;
    sim::board board;
    std::unique_ptr<sim::board_server> server;
    sim::daemon_child child;
    // With requests (lines for standin_loop's REQUESTS file), it also answers "rg" with them.
    bool start(std::string *error, const std::string &requests = "") {
        root = sim::make_temp_root(error);
        if (root.empty()) return false;
        sim::wire_board(board);
        server = std::make_unique<sim::board_server>(board, root);
        if (!server->start(error)) return false;
        std::filesystem::create_directories(root + "/tmp");
        std::string prog =
            std::filesystem::path(own_exe()).parent_path().string() + "/standin_loop";
        std::vector<std::string> args = {prog, root};
        if (!requests.empty()) {
            std::ofstream(root + "/requests") << requests;
            args.push_back(root + "/requests");
        }
        if (!child.start(prog, args, root + "/standin.log", error)) return false;
        auto deadline = clock_type::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(root + "/tmp/standin") && clock_type::now() < deadline)
            ::usleep(5000);
        return std::filesystem::exists(root + "/tmp/standin");
    }
    ~served_stand_in() {
        child.stop(std::chrono::seconds(5));
        if (server) server->stop();
        if (!root.empty()) sim::remove_root(root);
    }
};

// Sends n words to `to` from fd; with `answered`, each reply is awaited before the next word
// (the daemon answers most of these words with nothing).
void send_words(int fd, const sockaddr_un &to, const std::vector<std::string> &words, long n,
                bool answered) {
    char buf[512];
    for (long i = 0; i < n; ++i) {
        const std::string &w = words[std::size_t(i) % words.size()];
        // A full queue at the reader: wait a little and send again, so every word arrives.
        while (::sendto(fd, w.data(), w.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                        sizeof to) < 0 &&
               errno == EAGAIN)
            ::usleep(200);
        pollfd p{fd, POLLIN, 0};
        if (answered && ::poll(&p, 1, 1000) == 1) ::recv(fd, buf, sizeof buf, 0);
        while (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }
}

void BM_IdleCpuAndRssAgainstStandIn(benchmark::State &state) {
    served_daemon d;
    served_stand_in s;
    std::string error;
    if (!d.start() || !d.login_all()) {
        state.SkipWithError(("cannot start the daemon: " + d.error).c_str());
        return;
    }
    if (!s.start(&error)) {
        state.SkipWithError(("cannot start the stand-in: " + error).c_str());
        return;
    }
    // BENCH_IDLE_SECONDS lengthens the idle window, long enough to profile the two processes.
    const char *idle_env = std::getenv("BENCH_IDLE_SECONDS");
    const int seconds =
        idle_env && std::atoi(idle_env) > 0 ? std::atoi(idle_env) : int(state.range(0));
    double daemon_cpu = 0, stand_in_cpu = 0, daemon_req = 0, stand_in_req = 0;
    double daemon_wakeups = 0, stand_in_wakeups = 0;
    long rss_daemon_idle = 0, rss_stand_in_idle = 0;
    for (auto _ : state) {
        ::usleep(500000);  // settled after the logins
        d.board.clear_requests();
        s.board.clear_requests();
        int64_t c0 = cpu_ns(d.daemon.pid()), s0 = cpu_ns(s.child.pid());
        long z0 = sleeps(d.daemon.pid()), y0 = sleeps(s.child.pid());
        ::usleep(useconds_t(seconds) * 1000000);
        int64_t c1 = cpu_ns(d.daemon.pid()), s1 = cpu_ns(s.child.pid());
        long z1 = sleeps(d.daemon.pid()), y1 = sleeps(s.child.pid());
        daemon_wakeups = double(z1 - z0) / seconds;
        stand_in_wakeups = double(y1 - y0) / seconds;
        daemon_cpu = double(c1 - c0) / 1e6 / seconds;  // ms of CPU a second
        stand_in_cpu = double(s1 - s0) / 1e6 / seconds;
        daemon_req = double(d.board.request_count()) / seconds;
        stand_in_req = double(s.board.request_count()) / seconds;
        rss_daemon_idle = rss_kb(d.daemon.pid());
        rss_stand_in_idle = rss_kb(s.child.pid());
    }
    state.counters["daemon_cpu_ms_per_s"] = daemon_cpu;
    state.counters["standin_cpu_ms_per_s"] = stand_in_cpu;
    if (stand_in_cpu > 0) state.counters["idle_cpu_vs_standin"] = daemon_cpu / stand_in_cpu;
    state.counters["daemon_requests_per_s"] = daemon_req;
    state.counters["standin_requests_per_s"] = stand_in_req;
    // Free, about one sleep a board request plus the loop's own waits; on one CPU a reply is
    // often there before the request's sender would sleep.
    state.counters["daemon_sleeps_per_s"] = daemon_wakeups;
    state.counters["standin_sleeps_per_s"] = stand_in_wakeups;
    state.counters["rss_idle_kb"] = double(rss_daemon_idle);
    state.counters["standin_rss_idle_kb"] = double(rss_stand_in_idle);
    if (rss_stand_in_idle > 0)
        state.counters["rss_idle_vs_standin"] = double(rss_daemon_idle) / double(rss_stand_in_idle);

    // First traffic: a call from VoIP on every line, seized and released.
    std::string smaps_before = read_file("/proc/" + std::to_string(d.daemon.pid()) + "/smaps");
    for (int line = 0; line < LINES; ++line) {
        char buf[256];
        for (const char *w : {"rg", "idle"}) {
            d.say(line, w);
            std::string want = std::strcmp(w, "rg") == 0 ? "hd\n" : "hu\n";
            auto deadline = clock_type::now() + std::chrono::seconds(5);
            for (bool seen = false; !seen && clock_type::now() < deadline;) {
                pollfd p{d.agent[line], POLLIN, 0};
                if (::poll(&p, 1, 100) != 1) continue;
                ssize_t n = ::recv(d.agent[line], buf, sizeof buf, 0);
                seen = n > 0 && std::string(buf, std::size_t(n)) == want;
            }
        }
    }
    d.quiet();
    long rss_first = rss_kb(d.daemon.pid());
    state.counters["rss_after_first_calls_kb"] = double(rss_first);
    if (std::getenv("BENCH_SMAPS")) {
        std::fprintf(stderr, "=== before\n%s\n=== after first calls\n%s\n", smaps_before.c_str(),
                     read_file("/proc/" + std::to_string(d.daemon.pid()) + "/smaps").c_str());
    }

    // 100k words on the 8 lines (words the idle lines take without a call, a relayed key and
    // the registration again), and as many to the stand-in's echo.
    const long words = 100000;
    std::vector<std::string> daemon_words = {"dl\n",   "ci\n", "callstate\n", "DTMF 5\n",
                                             "SVRD\n", "ss\n", "music\n",     "wt\n"};
    for (int line = 0; line < LINES; ++line)
        send_words(d.agent[line], unix_address(d.root + "/tmp/.ippui" + std::to_string(line)),
                   daemon_words, words / LINES, false);
    int echo = bound_socket(s.root + "/tmp/bench_agent");
    send_words(echo, unix_address(s.root + "/tmp/standin"), {"dl\n"}, words, true);
    ::close(echo);
    d.quiet();
    long rss_daemon = rss_kb(d.daemon.pid()), rss_stand_in = rss_kb(s.child.pid());
    state.counters["rss_after_words_kb"] = double(rss_daemon);
    state.counters["standin_rss_after_words_kb"] = double(rss_stand_in);
    if (rss_stand_in > 0)
        state.counters["rss_after_words_vs_standin"] = double(rss_daemon) / double(rss_stand_in);
}
BENCHMARK(BM_IdleCpuAndRssAgainstStandIn)
    ->Arg(10)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

// Receives on fd until the word `want` arrives (true) or timeout_ms pass.
bool wait_word(int fd, const std::string &want, int timeout_ms) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    char buf[512];
    while (clock_type::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0 && std::string(buf, std::size_t(n)) == want + "\n") return true;
    }
    return false;
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out.empty() ? "00" : out;
}

// "rg" to "hd" on line 0 (a forward number set, no early media) against the stand-in making
// the same board requests the daemon made for it (line 0's devices and LEDs), recorded first.
void BM_RgToHdAgainstStandIn(benchmark::State &state) {
    served_daemon d;
    d.extra = {{"L1_FW_NUM_TO_PSTN", "5551234"}, {"EARLY_MEDIA", "0"}};
    if (!d.start() || !d.login_all()) {
        state.SkipWithError(("cannot start the daemon: " + d.error).c_str());
        return;
    }
    d.quiet();
    d.board.clear_requests();
    d.say(0, "rg");
    bool ok = wait_word(d.agent[0], "hd", 5000);
    std::vector<sim::request_record> made = d.board.requests();
    d.say(0, "idle");
    ok = ok && wait_word(d.agent[0], "hu", 5000);
    std::string requests;
    int count = 0;
    for (auto &r : made) {
        bool line0 = r.dev.kind == sim::dev_kind::gpio
                         ? r.code == GPIO_REQ_WRITE && (r.word() == 8 || r.word() == 9)
                         : r.dev.line == 0;
        if (!line0 || r.null_arg) continue;
        requests +=
            sim::device_path(r.dev) + " " + std::to_string(r.code) + " " + hex(r.arg) + "\n";
        ++count;
    }
    served_stand_in s;
    std::string error;
    if (!ok || !s.start(&error, requests)) {
        state.SkipWithError(("cannot start the stand-in: " + error).c_str());
        return;
    }
    int probe = bound_socket(s.root + "/tmp/bench_line_agent");
    sockaddr_un stand_in_line = unix_address(s.root + "/tmp/standin_line");
    std::vector<double> daemon_us, stand_in_us;
    for (auto _ : state) {
        state.PauseTiming();
        d.quiet();
        ::usleep(20000);  // the release's outside program has run
        state.ResumeTiming();
        auto t0 = clock_type::now();
        d.say(0, "rg");
        ok = wait_word(d.agent[0], "hd", 5000);
        auto t1 = clock_type::now();
        state.PauseTiming();
        d.say(0, "idle");
        ok = ok && wait_word(d.agent[0], "hu", 5000);
        d.quiet();
        ::usleep(20000);
        state.ResumeTiming();
        auto t2 = clock_type::now();
        ::sendto(probe, "rg\n", 3, 0, reinterpret_cast<sockaddr *>(&stand_in_line),
                 sizeof stand_in_line);
        ok = ok && wait_word(probe, "hd", 5000);
        auto t3 = clock_type::now();
        if (!ok) {
            state.SkipWithError("a word was not answered");
            break;
        }
        daemon_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        stand_in_us.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
    }
    ::close(probe);
    double a = median(daemon_us), b = median(stand_in_us);
    state.counters["board_requests"] = count;
    state.counters["rg_hd_us"] = a;
    state.counters["standin_us"] = b;
    if (b > 0) state.counters["rg_hd_vs_standin"] = a / b;
}
BENCHMARK(BM_RgToHdAgainstStandIn)->Iterations(100)->Unit(benchmark::kMillisecond);

int tracer_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(in, l);)
        if (l.rfind("TracerPid:", 0) == 0) return std::atoi(l.c_str() + 10);
    return 0;
}

// Syscalls of the daemon's loop thread per agent word over VoIP calls from "rg" to "hu" on
// line 0, traced with strace: device requests (the simulated board's round trips, an ioctl on
// the gateway), timer wake-ups (epoll_wait returning nothing), log records, store lookups and
// outside programs handed to the launcher counted apart from the word's own syscalls.
void BM_SyscallsPerWordRgToHu(benchmark::State &state) {
    if (::access("/usr/bin/strace", X_OK) != 0) {
        state.SkipWithError("strace is not installed (scripts/setup.sh)");
        return;
    }
    served_daemon d;
    d.extra = {{"L1_FW_NUM_TO_PSTN", "5551234"}, {"EARLY_MEDIA", "0"}};
    if (!d.start() || !d.login_all()) {
        state.SkipWithError(("cannot start the daemon: " + d.error).c_str());
        return;
    }
    std::string trace = d.root + "/strace.out";
    sim::daemon_child tracer;
    std::string error;
    if (!tracer.start("/usr/bin/strace",
                      {"strace", "-o", trace, "-p", std::to_string(d.daemon.pid())},
                      d.root + "/strace.log", &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    auto deadline = clock_type::now() + std::chrono::seconds(10);
    while (tracer_of(d.daemon.pid()) == 0 && clock_type::now() < deadline) ::usleep(10000);
    long words = 0;
    bool ok = true;
    for (auto _ : state) {
        d.say(0, "rg");
        ok = ok && wait_word(d.agent[0], "hd", 5000);
        d.say(0, "idle");
        ok = ok && wait_word(d.agent[0], "hu", 5000);
        words += 2;
    }
    d.quiet();
    tracer.kill(SIGINT);
    tracer.wait_exit(std::chrono::seconds(5));
    if (!ok) {
        state.SkipWithError("a word was not answered");
        return;
    }
    // Device descriptors: those the board's request frames go out on.
    std::vector<std::string> lines;
    std::ifstream in(trace);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::vector<std::string> device_fds;
    for (auto &l : lines)
        if (l.rfind("sendto(", 0) == 0 && l.find("\"ATAS") != std::string::npos)
            device_fds.push_back(l.substr(7, l.find(',') - 7));
    long device = 0, wakeups = 0, logs = 0, store = 0, launches = 0, other = 0;
    std::string log_fd = "-", store_fd = "-";
    auto result_fd = [](const std::string &l) { return l.substr(l.rfind("= ") + 2); };
    for (auto &l : lines) {
        std::size_t paren = l.find('(');
        if (paren == std::string::npos || l.rfind("---", 0) == 0 || l.rfind("+++", 0) == 0)
            continue;
        std::string name = l.substr(0, paren);
        std::string fd = l.substr(paren + 1, l.find_first_of(",)") - paren - 1);
        bool on_device = std::find(device_fds.begin(), device_fds.end(), fd) != device_fds.end();
        if ((name == "sendto" || name == "recvfrom") && on_device) {
            ++device;
        } else if (name == "epoll_wait" && l.find(") = 0") != std::string::npos) {
            ++wakeups;
        } else if (name == "getpid" ||
                   (name == "socket" && l.find("SOCK_DGRAM") != std::string::npos &&
                    (log_fd = result_fd(l), true)) ||
                   (name == "connect" && fd == log_fd) || (name == "close" && fd == log_fd) ||
                   (name == "sendto" && l.find("\"<") != std::string::npos) ||
                   (name == "write" && l.find("\"ata <") != std::string::npos)) {
            ++logs;  // a record: one write (log file) or send (syslog; socket, connect and close
                     // too where /dev/log is missing)
        } else if (l.find("ata.conf") != std::string::npos) {
            ++store;
            if (name == "openat") store_fd = result_fd(l);
        } else if ((name == "read" || name == "close" || name == "newfstatat") && fd == store_fd) {
            ++store;
        } else if (name == "write" && l.find("usr/bin/") != std::string::npos) {
            ++launches;  // an outside program handed to the launcher
        } else {
            ++other;
        }
    }
    double w = double(words ? words : 1);
    state.counters["words"] = double(words);
    state.counters["syscalls_per_word"] = double(other) / w;
    state.counters["log_syscalls_per_word"] = double(logs) / w;
    state.counters["store_syscalls_per_word"] = double(store) / w;
    state.counters["launches_per_word"] = double(launches) / w;
    state.counters["device_requests_per_word"] = double(device) / 2 / w;
    state.counters["timer_wakeups_per_word"] = double(wakeups) / w;
}
BENCHMARK(BM_SyscallsPerWordRgToHu)->Iterations(50)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
