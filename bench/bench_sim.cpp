// The simulated board's costs: a request round trip through the device seam, an event record
// from the board to a reader waiting in poll(), and the server's CPU use while 8 lines stream
// prompt frames at the daemon's rate.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "board.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "server.h"

namespace {

// Measures the simulated board from the client's side, with the board's server living in the
// benchmark process itself. Each benchmark first builds a served_board, which starts the server on
// a fresh temporary directory and makes that directory the framework's root, so it must exist
// before the first dev_open. Two benchmarks then drive one control device from this process. The
// streaming one forks its client, so that the CPU time of server and client can be told apart.
struct served_board {
    std::string root;
    sim::board board;
    std::unique_ptr<sim::board_server> server;

    served_board() {
        char tmpl[] = "/tmp/atabench.XXXXXX";
        root = mkdtemp(tmpl);
        server = std::make_unique<sim::board_server>(board, root);
        std::string err;
        if (!server->start(&err)) {
            std::fprintf(stderr, "board server: %s\n", err.c_str());
            std::exit(1);
        }
        fw_set_root(root.c_str());
    }
    ~served_board() {
        // The server goes first, while its directory still exists; the error_code overload keeps a
        // failed removal from throwing out of the destructor.
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void BM_RequestRoundTrip(benchmark::State &state) {
    served_board sb;
    int fd = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        state.SkipWithError("cannot open /dev/vpdspctl0");
        return;
    }
    uint16_t arg[2] = {0xa0, 0};
    for (auto _ : state) {
        if (dev_ioctl(fd, VPDSP_GPIO_READ, arg) < 0) state.SkipWithError("request failed");
        benchmark::DoNotOptimize(arg[1]);
    }
    dev_close(fd);
}
BENCHMARK(BM_RequestRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_EventToPollingReader(benchmark::State &state) {
    served_board sb;
    int fd = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        state.SkipWithError("cannot open /dev/vpdspctl0");
        return;
    }
    uint8_t rec[8] = {DSP_EV_KEY, 0, 0, 0, 0, 0, 5, 0}, in[128];
    for (auto _ : state) {
        sb.board.push_record(0, rec, sizeof rec);
        // The 5 s limit turns a lost record into a reported error instead of a hang. Each round
        // reads back the record it pushed, so the next poll waits for a new one.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1 || dev_read(fd, in, sizeof in) != 8)
            state.SkipWithError("record did not arrive");
    }
    dev_close(fd);
}
BENCHMARK(BM_EventToPollingReader)->Unit(benchmark::kMicrosecond);

// User plus system time; RUSAGE_CHILDREN counts a child only once it has been waited for.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The daemon's prompt pump in a child process: every 40 ms, four 128-byte frames per line.
[[noreturn]] void stream_lines(int lines, int ticks) {
    // Room for eight descriptors, so lines must not exceed 8.
    int fds[8];
    for (int l = 0; l < lines; ++l) {
        char path[32];
        std::snprintf(path, sizeof path, "/dev/vpdsp%d", l);
        fds[l] = dev_open(path, O_RDWR);
        if (fds[l] < 0) _exit(2);
        uint32_t start = PLAY_MODE_START;
        dev_ioctl(fds[l], VPDSP_PLAY_MODE, &start);
    }
    uint8_t frame[128] = {1, 0, 40};
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (int t = 0; t < ticks; ++t) {
        for (int l = 0; l < lines; ++l)
            for (int f = 0; f < 4; ++f)
                if (dev_write(fds[l], frame, sizeof frame) != 128) _exit(3);
        // The deadline moves by a fixed step from the last deadline, not from now, so time spent
        // writing does not add up as drift. A tv_nsec of 980000000 becomes 1020000000, which
        // carries to 20000000 in the next second.
        next.tv_nsec += 40 * 1000 * 1000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    // Leaving by _exit keeps the child from running the destructor of its copied served_board,
    // which would delete the directory the parent still uses.
    _exit(0);
}

void BM_ServerCpuEightLinesStreaming(benchmark::State &state) {
    // 100 ticks of 40 ms last about 4 s and write 100 * 8 * 4 = 3200 frames, about 800 per second.
    const int ticks = int(state.range(0));
    for (auto _ : state) {
        served_board sb;
        double cpu0 = cpu_seconds(RUSAGE_SELF);
        timespec w0, w1;
        clock_gettime(CLOCK_MONOTONIC, &w0);
        pid_t child = fork();
        if (child == 0) stream_lines(8, ticks);
        int status = 0;
        waitpid(child, &status, 0);
        clock_gettime(CLOCK_MONOTONIC, &w1);
        double wall = double(w1.tv_sec - w0.tv_sec) + double(w1.tv_nsec - w0.tv_nsec) / 1e9;
        double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("streaming client failed");
            break;
        }
        int64_t frames = 0;
        for (int l = 0; l < 8; ++l) frames += sb.board.frames(l);
        state.counters["server_core_fraction"] = cpu / wall;
        state.counters["client_core_fraction"] = cpu_seconds(RUSAGE_CHILDREN) / wall;
        state.counters["frames_per_s"] = double(frames) / wall;
    }
}
BENCHMARK(BM_ServerCpuEightLinesStreaming)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
