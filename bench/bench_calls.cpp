// Whole calls through the line states, in-process on the manual clock and the fake driver:
// a PSTN call keyed to VoIP and a VoIP call dialled by "PDIAL", each from the first event to
// the line idle again. Reports the heap allocations per call and per key made by the daemon's
// own code: the fake driver's recording of each request, the test log hook and the agent end's
// reading are the bench's, counted apart and left out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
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

// The fake driver, with the allocations of its own recording counted apart.
struct counted_driver : fake_driver {
    long own = 0;
    template <typename F>
    auto counted(F f) {
        long before = alloc_counter::allocations();
        auto r = f();
        own += alloc_counter::allocations() - before;
        return r;
    }
    int open(const char *path, int flags) override {
        return counted([&] { return fake_driver::open(path, flags); });
    }
    int ioctl(int fd, unsigned long code, void *arg) override {
        return counted([&] { return fake_driver::ioctl(fd, code, arg); });
    }
    ssize_t read(int fd, void *buf, std::size_t n) override {
        return counted([&] { return fake_driver::read(fd, buf, n); });
    }
    ssize_t write(int fd, const void *buf, std::size_t n) override {
        return counted([&] { return fake_driver::write(fd, buf, n); });
    }
    int close(int fd) override {
        return counted([&] { return fake_driver::close(fd); });
    }
};

struct bench_line {
    test_env env;
    counted_driver drv;
    agent_end agent{env.root(), 0};
    fxo_channel *ch = nullptr;

    bench_line() {
        fw_set_log_level(0);
        fw_set_log_hook(nullptr);  // the test environment's capture of every record
        env.set_cfg("L1_V_DIGIT_MAP", "555xxxx");
        // Written a while ago: a store whose time is not yet behind the clock is read again at
        // every lookup (its time stamp cannot tell a later write in the same tick).
        timespec old[2] = {{0, UTIME_OMIT}, {0, 0}};
        clock_gettime(CLOCK_REALTIME, &old[1]);
        old[1].tv_sec -= 2;
        utimensat(AT_FDCWD, env.path("/etc/ata.conf").c_str(), old, 0);
        coordinator_init();
        audio_dev_init();
        gpio_state[0] = gpio_state[1] = 0xff;
        ch = fxo_create(0);
        enter_idle(ch);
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
        long before = daemon_allocations();
        ata_emit_event(&ch->machine, "DTMFKeyPress", text);
        key_allocs += daemon_allocations() - before;
        ++keys;
    }
    // Allocations so far, less the bench's own.
    long daemon_allocations() const { return alloc_counter::allocations() - drv.own - harness; }
    void settle() {
        long before = alloc_counter::allocations();
        agent.take();
        drv.requests.clear();
        harness += alloc_counter::allocations() - before;
    }
    void report(benchmark::State &state, long calls, long before) const {
        state.counters["allocs_per_call"] =
            double(daemon_allocations() - before) / double(calls ? calls : 1);
        state.counters["allocs_per_key"] = double(key_allocs) / double(keys ? keys : 1);
        state.SetItemsProcessed(calls);
    }
    long harness = 0;
    long key_allocs = 0;
    long keys = 0;
};

// Keys of the destination, then keys in the call relayed to the agent.
void BM_PstnCallKeyedToVoip(benchmark::State &state) {
    bench_line l;
    long calls = 0, before = l.daemon_allocations();
    for (auto _ : state) {
        ata_emit_event(&l.ch->machine, "PSTNIncoming", nullptr);
        for (char k : std::string("5551000")) l.key(k);
        l.word("CONNECTED");
        for (char k : std::string("1234")) l.key(k);
        l.word("idle");
        if (l.ch->machine.table != fxo_idle_state) state.SkipWithError("call did not end");
        l.settle();
        ++calls;
    }
    l.report(state, calls, before);
}
BENCHMARK(BM_PstnCallKeyedToVoip);

// The agent's keys in the call are played on the line.
void voip_call(bench_line &l) {
    l.word("rg");
    l.word("PDIAL 5551234");
    l.word("CONNECTED");
    l.word("idle");
    l.settle();
}

void BM_VoipCallDialledByPdial(benchmark::State &state) {
    bench_line l;
    // The line's first dialled call makes its dialling timer, kept for every later call: the
    // figure is per call after that one.
    voip_call(l);
    long calls = 0, before = l.daemon_allocations();
    for (auto _ : state) {
        l.word("rg");
        l.word("PDIAL 5551234");
        l.word("CONNECTED");
        for (const char *key : {"DTMF 1", "DTMF 2"}) {
            long at = l.daemon_allocations();
            l.word(key);
            l.key_allocs += l.daemon_allocations() - at;
            ++l.keys;
        }
        l.word("idle");
        if (l.ch->machine.table != fxo_idle_state) state.SkipWithError("call did not end");
        l.settle();
        ++calls;
    }
    l.report(state, calls, before);
}
BENCHMARK(BM_VoipCallDialledByPdial);

}  // namespace

// Every call starts outside programs ("/usr/bin/set_gain"): the daemon ignores SIGCHLD at
// start-up so that they leave no zombie, and so must the bench, which runs the daemon's code
// without its start-up. Otherwise each call left a zombie and a long run could use up the
// machine's process ids.
int main(int argc, char **argv) {
    std::signal(SIGCHLD, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
