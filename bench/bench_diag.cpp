// The diagnostics' costs: one flight-recorder entry of each kind (under 100 ns, no allocation),
// the RSS the recorder and call records take when every line's ring is full (under 256 KB), and
// the control socket's largest answers formatted in one callback.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "alloc_counter.h"
#include "diag/call_log.h"
#include "diag/ctl_socket.h"
#include "diag/diag_events.h"
#include "diag/diag_report.h"
#include "diag/flight_recorder.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

namespace {

void report(benchmark::State &state, long before) {
    state.counters["allocs_per_op"] = benchmark::Counter(
        double(alloc_counter::allocations() - before) / double(state.iterations()));
}

long rss_kb() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

const char IDLE[] = "FXO IDLE STATE", DIAL[] = "FXO DIAL STATE";

// First, while the rings are untouched: how much resident memory filling them all costs.
void BM_RssOfFullRecordersOnEightLines(benchmark::State &state) {
    fw_use_manual_clock(true);
    long before = rss_kb();
    for (auto _ : state) {
        for (int line = 0; line < REC_LINES; ++line) {
            for (std::size_t i = 0; i < REC_ENTRIES; ++i) diag_to_agent(line, "5551234567", 10);
            for (std::size_t i = 0; i < CALLS_KEPT; ++i) {
                diag_state(line, IDLE, DIAL, "PSTNIncoming");
                diag_state(line, DIAL, IDLE, "IPPINFO_IDLE");
            }
        }
    }
    state.counters["rss_growth_kb"] = double(rss_kb() - before);
}
BENCHMARK(BM_RssOfFullRecordersOnEightLines)->Iterations(1);

void BM_RecordKey(benchmark::State &state) {
    long before = alloc_counter::allocations();
    for (auto _ : state) diag_key(3, '5');
    report(state, before);
}
BENCHMARK(BM_RecordKey);

void BM_RecordWordToAgent(benchmark::State &state) {
    long before = alloc_counter::allocations();
    for (auto _ : state) diag_to_agent(3, "RPID 5551234567", 15);
    report(state, before);
}
BENCHMARK(BM_RecordWordToAgent);

void BM_RecordStateChange(benchmark::State &state) {
    long before = alloc_counter::allocations();
    bool flip = false;
    for (auto _ : state) {
        // Into a state and back: every other one also starts or ends a call record.
        rec_state(3, flip ? DIAL : IDLE, flip ? IDLE : DIAL, "PSTNIncoming");
        flip = !flip;
    }
    report(state, before);
}
BENCHMARK(BM_RecordStateChange);

void BM_RecordRequest(benchmark::State &state) {
    long before = alloc_counter::allocations();
    uint16_t relay[4] = {0, 0x10, 0x10, 0};
    for (auto _ : state) diag_request(3, VPDSP_GPIO_WRITE, relay, sizeof relay, 0);
    report(state, before);
}
BENCHMARK(BM_RecordRequest);

void BM_RecordCallerId(benchmark::State &state) {
    long before = alloc_counter::allocations();
    for (auto _ : state) diag_caller_id(3, "5551234567", "ALICE EXAMPLE");
    report(state, before);
}
BENCHMARK(BM_RecordCallerId);

// The control socket's answers, with every ring and call list full: the work of one callback.
void answer(benchmark::State &state, const char *request) {
    static char buf[CTL_ANSWER_MAX];
    long before = alloc_counter::allocations();
    std::size_t len = 0;
    for (auto _ : state) {
        diag_out o;
        diag_out_init(&o, buf, sizeof buf);
        diag_answer(&o, request);
        len = o.len;
        benchmark::DoNotOptimize(buf);
    }
    state.counters["bytes"] = double(len);
    report(state, before);
}
void BM_AnswerCallsJson(benchmark::State &state) {
    answer(state, "calls json");
}
BENCHMARK(BM_AnswerCallsJson)->Unit(benchmark::kMicrosecond);
void BM_AnswerHistoryJson(benchmark::State &state) {
    answer(state, "history 0 json");
}
BENCHMARK(BM_AnswerHistoryJson)->Unit(benchmark::kMicrosecond);
void BM_AnswerPrometheus(benchmark::State &state) {
    answer(state, "counters prometheus");
}
BENCHMARK(BM_AnswerPrometheus)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
