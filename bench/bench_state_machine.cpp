// The state machine engine on the longest table of the daemon (17 rows): delivering an event
// that the last row accepts, one that no row accepts, and loading a state with a timeout.
// Each reports heap allocations per operation, which must be zero.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <new>

#include "alloc_counter.h"
#include "core/state_machine.h"
#include "platform/framework.h"

namespace {

int handled(state_machine *, const char *, void *data) {
    return data ? 1 : 0;
}

// Names of the length and shape call control uses.
const state_entry seventeen_rows[] = {
    {"PSTNIncoming", handled},     {"PSTNReleaseCall", handled},
    {"CIDReceived", handled},      {"LineDiscnt", handled},
    {"LineRvs", handled},          {"PSTNCallDrop", handled},
    {"IPPINFO_RG", handled},       {"IPPINFO_DL", handled},
    {"IPPINFO_IDLE", handled},     {"IPPINFO_CONNECTED", handled},
    {"IPPINFO_PDIAL", handled},    {"IPPINFO_DTMF", handled},
    {"UNPLUG", handled},           {"PLUG", handled},
    {"OnTimedOut", handled},       {"DigitTimeout", handled},
    {"BusyToneDetected", handled}, {nullptr, nullptr},
};

state_machine &machine() {
    static state_machine m;
    static bool ready = false;
    if (!ready) {
        fw_use_manual_clock(true);
        ata_state_machine_init(&m);
        _ata_load_state(&m, "FXO BENCH STATE", seventeen_rows, -1, 1, nullptr);
        ready = true;
    }
    return m;
}

void report(benchmark::State &state, long before) {
    state.counters["allocs_per_op"] = benchmark::Counter(
        double(alloc_counter::allocations() - before) / double(state.iterations()));
}

void BM_EmitHitOnLastRow(benchmark::State &state) {
    state_machine &m = machine();
    int data = 0;
    long before = alloc_counter::allocations();
    for (auto _ : state) benchmark::DoNotOptimize(ata_emit_event(&m, "busytonedetected", &data));
    report(state, before);
}
BENCHMARK(BM_EmitHitOnLastRow);

void BM_EmitMiss(benchmark::State &state) {
    state_machine &m = machine();
    long before = alloc_counter::allocations();
    for (auto _ : state) benchmark::DoNotOptimize(ata_emit_event(&m, "HookFlashUnknown", nullptr));
    report(state, before);
}
BENCHMARK(BM_EmitMiss);

void BM_LoadStateWithTimeout(benchmark::State &state) {
    state_machine &m = machine();
    long before = alloc_counter::allocations();
    for (auto _ : state) {
        // 500 ms, keep the digits, a named timeout event: the full load path.
        _ata_load_state(&m, "FXO BENCH STATE", seventeen_rows, 0x400001F4, 0, "DigitTimeout");
        benchmark::ClobberMemory();
    }
    report(state, before);
}
BENCHMARK(BM_LoadStateWithTimeout);

}  // namespace

BENCHMARK_MAIN();
