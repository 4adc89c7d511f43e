// Cost of the framework's hot paths: arming and cancelling timers, and configuration
// lookups while the store file is unchanged. Both must not touch the heap.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "platform/config_store.h"
#include "platform/framework.h"

namespace {

void nothing(void *) {}

// A board's worth of timers: about eight per line on eight lines.
constexpr int TIMERS = 64;

void BM_timer_start_stop(benchmark::State &state) {
    fw_reset();
    fw_use_manual_clock(true);
    std::vector<fw_timer *> t;
    for (int i = 0; i < TIMERS; ++i)
        t.push_back(create_timer(100 + i * 37 % 900, nullptr, nothing));
    // Half of them stay armed, so each operation works on a populated heap.
    for (int i = 0; i < TIMERS; i += 2) start_timer(t[std::size_t(i)], 1);
    long before = alloc_counter::allocations();
    std::size_t i = 1;
    for (auto _ : state) {
        start_timer(t[i], 1);
        stop_timer(t[i]);
        i = (i + 2) % TIMERS;
    }
    state.counters["allocs_per_op"] = benchmark::Counter(
        double(alloc_counter::allocations() - before), benchmark::Counter::kAvgIterations);
    for (fw_timer *x : t) destroy_timer(x);
    fw_reset();
}
BENCHMARK(BM_timer_start_stop);

void BM_timer_rearm_armed(benchmark::State &state) {
    fw_reset();
    fw_use_manual_clock(true);
    std::vector<fw_timer *> t;
    for (int i = 0; i < TIMERS; ++i) {
        t.push_back(create_timer(100 + i * 37 % 900, nullptr, nothing));
        start_timer(t.back(), 1);
    }
    long before = alloc_counter::allocations();
    std::size_t i = 0;
    for (auto _ : state) {
        start_timer(t[i], 1);  // the ring detector restarts its release timer on every ring
        i = (i + 1) % TIMERS;
    }
    state.counters["allocs_per_op"] = benchmark::Counter(
        double(alloc_counter::allocations() - before), benchmark::Counter::kAvgIterations);
    for (fw_timer *x : t) destroy_timer(x);
    fw_reset();
}
BENCHMARK(BM_timer_rearm_armed);

void BM_getsyscfg_unchanged(benchmark::State &state) {
    fw_reset();
    char tmpl[] = "/tmp/atabench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string path = dir + "/ata.conf";
    {
        std::ofstream out(path);
        for (int i = 0; i < 100; ++i) out << "KEY_" << i << "=value " << i << "\n";
        out << "O_L1_RING=0x3\n";
    }
    // A file time safely behind the clock, as for any store not written this instant.
    timespec past[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    utimensat(AT_FDCWD, path.c_str(), past, 0);
    fw_set_config_path(path.c_str());
    benchmark::DoNotOptimize(getsyscfg("O_L1_RING"));  // first read of the file
    long before = alloc_counter::allocations();
    for (auto _ : state) benchmark::DoNotOptimize(getsyscfg("O_L1_RING"));
    state.counters["allocs_per_op"] = benchmark::Counter(
        double(alloc_counter::allocations() - before), benchmark::Counter::kAvgIterations);
    fw_reset();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_getsyscfg_unchanged);

}  // namespace

BENCHMARK_MAIN();
