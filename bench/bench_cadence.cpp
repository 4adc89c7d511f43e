// Recognising configured disconnect-tone cadences: the cost of one tone report (which must stay
// under 5 us and allocate nothing) for one country, for "auto" and for the worst stream (a run
// ending every three samples), and the longest callback of the loop while eight lines with
// "auto" take tone reports.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "audio/audio_play.h"
#include "audio/cadence_detect.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "fxo/tone_detection.h"
#include "fxo_state/line_states.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "quiet_driver.h"
#include "test_env.h"

namespace {

constexpr double LIMIT_NS_PER_REPORT = 5000;

// Reports of a cadence given as runs of samples (on, off, ...), newest sample in bit 0.
std::vector<uint16_t> reports(const std::vector<int> &runs, int count) {
    std::vector<int> samples;
    while (int(samples.size()) < count * 16)
        for (std::size_t i = 0; i < runs.size(); ++i)
            for (int k = 0; k < runs[i]; ++k) samples.push_back(i % 2 == 0);
    std::vector<uint16_t> out(std::size_t(count), 0);
    for (int r = 0; r < count; ++r)
        for (int b = 0; b < 16; ++b)
            if (samples[std::size_t(r * 16 + 15 - b)]) out[std::size_t(r)] |= uint16_t(1 << b);
    return out;
}

void BM_CadenceReport(benchmark::State &state, const char *setting, std::vector<int> runs) {
    disconnect_setting s;
    parse_disconnect_tone(setting, &s, nullptr);
    cadence_detector d;
    cadence_detect_setup(&d, &s);
    std::vector<uint16_t> words = reports(runs, 64);
    std::size_t i = 0;
    long before = alloc_counter::allocations();
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) benchmark::DoNotOptimize(cadence_detect_feed(&d, words[i++ % 64]));
    double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - t0)
                           .count()) /
                double(state.iterations());
    long allocs = alloc_counter::allocations() - before;
    state.counters["cadences"] = d.count;
    state.counters["ns_per_report"] = ns;
    state.counters["allocs_per_op"] = double(allocs) / double(state.iterations());
    if (allocs) state.SkipWithError("a report allocated");
    // Only the long runs count: a first short one is mostly its own start.
    if (state.iterations() >= 10000 && ns >= LIMIT_NS_PER_REPORT)
        state.SkipWithError("a report took 5 us or more");
}
BENCHMARK_CAPTURE(BM_CadenceReport, es_busy, "es", {12, 13});
BENCHMARK_CAPTURE(BM_CadenceReport, uk_congestion, "uk", {25, 22, 14, 33});
BENCHMARK_CAPTURE(BM_CadenceReport, auto_busy, "auto", {31, 31});
BENCHMARK_CAPTURE(BM_CadenceReport, auto_worst, "auto", {3, 3});

// Eight seized lines with "auto" each take a tone report through the real loop; the counter is
// the longest callback of the loop, which must stay under 1 ms.
void BM_EightLinesToneReportsWithAuto(benchmark::State &state) {
    test_env env;
    fw_set_log_hook([](int, const char *, const char *, int, const char *) {});
    fw_set_log_level(0);
    quiet_driver drv;
    coordinator_init();
    audio_dev_init();
    fxo_channel *lines[8];
    for (int l = 0; l < 8; ++l) {
        env.set_cfg("O_L" + std::to_string(l + 1) + "_DISCONNECT_TONE", "auto");
        lines[l] = fxo_create(l);
        if (lines[l]) {
            enter_idle(lines[l]);
            lines[l]->in_use = 1;
            enable_tone_detection(lines[l], 0, 18);
        }
    }
    std::vector<uint16_t> words = reports({3, 3}, 64);
    std::size_t i = 0;
    fw_reset_longest_callback();
    for (auto _ : state) {
        uint8_t rec[14] = {DSP_EV_TONE};
        rec[6] = uint8_t(words[i % 64]);
        rec[7] = uint8_t(words[i % 64] >> 8);
        ++i;
        for (int l = 0; l < 8; ++l)
            if (lines[l]) ::send(drv.peers[std::size_t(l)], rec, sizeof rec, 0);
        while (fw_poll_once(0) > 0) {
        }
    }
    fw_callback_stat s = fw_longest_callback();
    state.counters["longest_callback_us"] = double(s.duration_ns) / 1000.0;
    if (s.duration_ns >= 1000000) state.SkipWithError("a callback took 1 ms or more");
}
BENCHMARK(BM_EightLinesToneReportsWithAuto)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
