// The line's senses: the busy-tone analyser per tone report, caller-ID assembly and parsing
// per message, and the longest callback of the loop while 8 lines ring with caller ID at
// once. Each reports heap allocations per operation, which must be zero.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "audio/audio_play.h"
#include "audio/tone_detect.h"
#include "cid/cid_receive.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "quiet_driver.h"
#include "test_env.h"

namespace {

void allocs(benchmark::State &state, long before) {
    state.counters["allocs_per_op"] = benchmark::Counter(
        double(alloc_counter::allocations() - before) / double(state.iterations()));
}

void quiet_log(test_env &) {
    fw_set_log_hook([](int, const char *, const char *, int, const char *) {});
    fw_set_log_level(0);
}

std::vector<uint8_t> mdmf_message() {
    std::vector<uint8_t> m = {0x80, 0, 0x01, 8};
    for (char c : std::string("03141592")) m.push_back(uint8_t(c));
    m.push_back(0x02);
    m.push_back(10);
    for (char c : std::string("5551234567")) m.push_back(uint8_t(c));
    m.push_back(0x07);
    m.push_back(15);
    for (char c : std::string("ALICE EXAMPLE 1")) m.push_back(uint8_t(c));
    m[1] = uint8_t(m.size() - 2);
    unsigned sum = 0;
    for (uint8_t b : m) sum += b;
    m.push_back(uint8_t(-int(sum)));
    return m;
}

void BM_ToneReport(benchmark::State &state) {
    uint16_t history[TONE_HISTORY_LEN] = {};
    uint16_t words[] = {0xffff, 0x000f, 0x0000, 0xfff0, 0x00ff};
    std::size_t i = 0;
    long before = alloc_counter::allocations();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tone_detection_sample_analyzing(history, words[i++ % 5]));
    }
    allocs(state, before);
}
BENCHMARK(BM_ToneReport);

void BM_CallerIdMessage(benchmark::State &state) {
    test_env env;
    quiet_log(env);
    quiet_driver drv;
    int fd = dev_open("/dev/vpdspctl0", 0);
    std::vector<uint8_t> m = mdmf_message();
    const int piece = int(state.range(0));
    cid_info info{};
    vpDspEventRcvCid(0, fd, 1, 0, m.data(), &info);  // the line's timers are made once
    long before = alloc_counter::allocations();
    for (auto _ : state) {
        int result = 0;
        for (std::size_t at = 0; at < m.size(); at += std::size_t(piece)) {
            int len = int(std::min<std::size_t>(std::size_t(piece), m.size() - at));
            int status = at + std::size_t(len) >= m.size() ? 1 : 0;
            result = vpDspEventRcvCid(0, fd, status, len, m.data() + at, &info);
        }
        if (result != 1) state.SkipWithError("message not parsed");
        fw_advance(100);  // the receiver's reset completes
    }
    allocs(state, before);
    dev_close(fd);
}
BENCHMARK(BM_CallerIdMessage)->Arg(16)->Arg(120);

// Eight lines ring and get their caller ID at the same time, records read through the real
// loop; the counter is the longest callback of the loop, which must stay under 1 ms.
void BM_EightLinesRingWithCallerId(benchmark::State &state) {
    test_env env;
    quiet_log(env);
    quiet_driver drv;
    coordinator_init();
    audio_dev_init();
    fxo_channel *lines[8];
    for (int l = 0; l < 8; ++l) {
        lines[l] = fxo_create(l);
        if (lines[l]) enter_idle(lines[l]);
    }
    std::vector<uint8_t> m = mdmf_message();
    uint8_t ring[9] = {DSP_EV_RING, 0, 0, 0, 0, 0, 0, 0, 1};
    fw_reset_longest_callback();
    for (auto _ : state) {
        for (int r = 0; r < 5; ++r)
            for (int l = 0; l < 8; ++l)
                if (lines[l]) ::send(drv.peers[std::size_t(l)], ring, sizeof ring, 0);
        for (std::size_t at = 0; at < m.size(); at += 16) {
            std::size_t len = std::min<std::size_t>(16, m.size() - at);
            uint8_t rec[128] = {
                DSP_EV_CID, 0, 0, 0, 0, 0, uint8_t(len), uint8_t(at + len >= m.size() ? 1 : 0)};
            std::memcpy(rec + 8, m.data() + at, len);
            for (int l = 0; l < 8; ++l)
                if (lines[l]) ::send(drv.peers[std::size_t(l)], rec, 8 + len, 0);
        }
        while (fw_poll_once(0) > 0) {
        }
        fw_advance(7000);  // answer delay, receiver resets and the ring stop
    }
    fw_callback_stat s = fw_longest_callback();
    state.counters["longest_callback_us"] = double(s.duration_ns) / 1000.0;
    state.counters["longest_is_reader"] =
        s.fn == reinterpret_cast<const void *>(&fxo_dsp_callback) ? 1 : 0;
    if (s.duration_ns >= 1000000) state.SkipWithError("a callback took 1 ms or more");
}
BENCHMARK(BM_EightLinesRingWithCallerId)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
