// Dial-plan matching on the largest plans a line can have: match_dial_rule per key and
// dial_plan_matching per number, on a 255-character VoIP plan and on that plan beside a full
// loaded digit map. Each reports heap allocations per operation, which must be zero.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "alloc_counter.h"
#include "dial_plan/dial_key.h"
#include "dial_plan/dial_plan_match.h"
#include "dial_plan/dial_plan_source.h"
#include "dial_plan/digit_map.h"
#include "dial_plan/plan_text.h"
#include "fxo/fxo_channel.h"
#include "platform/framework.h"

namespace {

// The line's map: rules of the usual shapes, filled to make the VoIP plan 255 characters.
std::string line_map() {
    std::string map = "[2-9]xxxxxx:|1xxxxxxxxxx:+00|011x.T:-011+00|911|";
    for (int i = 0; map.size() < 242 - 12; ++i) map += "9" + std::to_string(i % 10) + "xxxxx:-9|";
    map += std::string(242 - map.size() - 7, '8') + "xxxx:-8";
    return map.substr(0, 242);
}

struct bench_root {
    bench_root() {
        char tmpl[] = "/tmp/atabench.XXXXXX";
        dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/tmp");
        fw_set_root(dir.c_str());
        fw_set_config_path((dir + "/ata.conf").c_str());
        fw_set_log_level(0);
        setsyscfg("L1_V_DIGIT_MAP", line_map().c_str());
        // Long prefix lines fill the map to its limit (the last ones are left out).
        std::ofstream f(dir + "/tmp/digit_map");
        for (int i = 0; i < 70; ++i) f << "7" << i << ",120\n";
        f.close();
        load_digit_map();
    }
    ~bench_root() {
        fw_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string dir;
};

bench_root &root() {
    static bench_root r;
    return r;
}

void use_map(bool on) {
    root();
    setsyscfg("USE_LOADED_DIGIT_MAP", on ? "1" : "0");
    // The store reads a file changed within the last second again at every lookup; the
    // configuration of a running device is older than that.
    auto file = std::filesystem::path(fw_config_path());
    std::filesystem::last_write_time(
        file, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10));
}

void report(benchmark::State &state, long before) {
    long n = alloc_counter::allocations() - before;
    state.counters["allocs_per_op"] = benchmark::Counter(double(n) / double(state.iterations()));
    if (n != 0) state.SkipWithError("the dial plan allocated");
}

// One key per iteration of a dialling that the plan's last rule completes.
void BM_MatchDialRulePerKey(benchmark::State &state) {
    use_map(state.range(0) != 0);
    state.SetLabel(state.range(0) ? "255-character plan and a full loaded map"
                                  : "255-character plan");
    fxo_channel ch{};
    const char keys[] = "8888888888";
    char digits[128] = {};
    std::size_t k = 0;
    dial_key_step(&ch, digits, sizeof digits, '8');  // first lookups fill the store's buffers
    clear_dial_rules(&ch);
    digits[0] = '\0';
    long before = alloc_counter::allocations();
    for (auto _ : state) {
        if (keys[k] == '\0') {
            clear_dial_rules(&ch);
            digits[0] = '\0';
            k = 0;
        }
        benchmark::DoNotOptimize(dial_key_step(&ch, digits, sizeof digits, keys[k++]));
    }
    report(state, before);
}
BENCHMARK(BM_MatchDialRulePerKey)->Arg(0)->Arg(1);

// One number per iteration, rewritten by the whole plan (no chosen rule) and taken only by its
// last rule. The plan is cut in place, so each iteration starts from a fresh copy.
void BM_DialPlanMatchingPerNumber(benchmark::State &state) {
    use_map(state.range(0) != 0);
    state.SetLabel(state.range(0) ? "255-character plan and a full loaded map"
                                  : "255-character plan");
    char plan[DIGIT_MAP_SIZE];
    build_voip_digit_map(0, plan);
    std::size_t len = std::strlen(plan) + 1;
    state.counters["plan_chars"] = double(len - 1);
    char work[DIGIT_MAP_SIZE];
    long before = alloc_counter::allocations();
    for (auto _ : state) {
        std::memcpy(work, plan, len);
        char number[128] = "8888888888";
        benchmark::DoNotOptimize(dial_plan_matching(number, sizeof number, work, ""));
    }
    report(state, before);
}
BENCHMARK(BM_DialPlanMatchingPerNumber)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
