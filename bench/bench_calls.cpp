// Whole calls through the line states, in-process on the manual clock and the fake driver:
// a PSTN call keyed to VoIP and a VoIP call dialled by "PDIAL", each from the first event to
// the line idle again. Reports the heap allocations per call.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent_end.h"
#include "alloc_counter.h"
#include "audio/audio_play.h"
#include "callback/ipp_messages.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "platform/framework.h"
#include "test_env.h"

namespace {

struct bench_line {
    test_env env;
    fake_driver drv;
    agent_end agent{env.root(), 0};
    fxo_channel *ch = nullptr;

    bench_line() {
        fw_set_log_level(0);
        env.set_cfg("L1_V_DIGIT_MAP", "555xxxx");
        coordinator_init();
        audio_dev_init();
        gpio_state[0] = gpio_state[1] = 0xff;
        ch = fxo_create(0);
        ch->login = 1;
    }
    ~bench_line() { coordinator_init(); }

    void word(const char *w) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s", w);
        process_ipp_info(ch, buf);
    }
    void key(char k) {
        char text[2] = {k, 0};
        ata_emit_event(&ch->machine, "DTMFKeyPress", text);
    }
    void settle() {
        agent.take();
        drv.requests.clear();
    }
};

void BM_PstnCallKeyedToVoip(benchmark::State &state) {
    bench_line l;
    long calls = 0, before = alloc_counter::allocations();
    for (auto _ : state) {
        ata_emit_event(&l.ch->machine, "PSTNIncoming", nullptr);
        for (char k : std::string("5551000")) l.key(k);
        l.word("CONNECTED");
        l.word("idle");
        if (l.ch->machine.table != fxo_idle_state) state.SkipWithError("call did not end");
        l.settle();
        ++calls;
    }
    state.counters["allocs_per_call"] =
        double(alloc_counter::allocations() - before) / double(calls ? calls : 1);
    state.SetItemsProcessed(calls);
}
BENCHMARK(BM_PstnCallKeyedToVoip);

void BM_VoipCallDialledByPdial(benchmark::State &state) {
    bench_line l;
    long calls = 0, before = alloc_counter::allocations();
    for (auto _ : state) {
        l.word("rg");
        l.word("PDIAL 5551234");
        l.word("CONNECTED");
        l.word("idle");
        if (l.ch->machine.table != fxo_idle_state) state.SkipWithError("call did not end");
        l.settle();
        ++calls;
    }
    state.counters["allocs_per_call"] =
        double(alloc_counter::allocations() - before) / double(calls ? calls : 1);
    state.SetItemsProcessed(calls);
}
BENCHMARK(BM_VoipCallDialledByPdial);

}  // namespace

BENCHMARK_MAIN();
