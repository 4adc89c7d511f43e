// The prompt pump with all 8 lines playing music: time per 40 ms tick and heap allocations
// per tick (must be zero: the tick runs on the event loop beside every other line).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

#include "alloc_counter.h"
#include "audio/audio_play.h"
#include "platform/device.h"
#include "platform/framework.h"

namespace {

// A DSP that accepts every request and frame at once, so the figures are the daemon's own.
class null_dsp : public dev_backend {
  public:
    int open(const char *, int) override { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }
    int ioctl(int, unsigned long, void *) override { return 0; }
    ssize_t read(int, void *, std::size_t) override { return 0; }
    ssize_t write(int, const void *, std::size_t n) override { return ssize_t(n); }
    int close(int fd) override { return ::close(fd); }
};

null_dsp g_dsp;
dsp_stream g_streams[8];

void start_eight_lines() {
    static bool done = false;
    if (done) return;
    done = true;
    fw_set_log_level(1);
    fw_use_manual_clock(true);
    dev_set_backend(&g_dsp);
    audio_dev_init();
    for (int line = 0; line < 8; ++line) {
        register_audio(&g_streams[line], line);
        constexpr int len = 8000;  // one second of music, played with repeat
        auto *music = static_cast<uint8_t *>(std::malloc(len));
        for (int i = 0; i < len; ++i) music[i] = uint8_t(i * 13 + line);
        dsp_play_music(&g_streams[line], music, len, 1);
    }
}

void report(benchmark::State &state, long allocations) {
    state.counters["allocs_per_tick"] =
        benchmark::Counter(double(allocations) / double(state.iterations()));
    state.SetBytesProcessed(int64_t(state.iterations()) * 8 * 320);
}

// The tick body alone: 8 lines x 4 frames.
void BM_PumpTick8Lines(benchmark::State &state) {
    start_eight_lines();
    long before = alloc_counter::allocations();
    for (auto _ : state) dsp_play_audio(&audio_dev);
    report(state, alloc_counter::allocations() - before);
}
BENCHMARK(BM_PumpTick8Lines);

// A tick as the event loop delivers it: the framework's interval timer calling the pump.
void BM_PumpTickThroughIntervalTimer(benchmark::State &state) {
    start_eight_lines();
    long before = alloc_counter::allocations();
    for (auto _ : state) fw_advance(40);
    report(state, alloc_counter::allocations() - before);
}
BENCHMARK(BM_PumpTickThroughIntervalTimer);

}  // namespace

BENCHMARK_MAIN();
