// The daemon's status writes in one turn of the event loop: a "NETDOWN" notice on eight lines
// ("WD_TIMER" and eight "STATUS_LINE%d") and an agent's "SVRD" on one line ("WD_TIMER" and
// its "STATUS_LINE%d"), each handled in a timer callback as the loop would, against a store
// of a board's size. Before each round the status keys are put back untimed, so every round
// changes every key it writes.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "callback/ipp_messages.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "platform/framework.h"

namespace {

constexpr int LINES = 8;

struct bench_lines {
    bench_lines() {
        char tmpl[] = "/var/tmp/atabench.XXXXXX";  // on disk: a sync costs what it costs
        dir = mkdtemp(tmpl);
        fw_reset();
        fw_set_root(dir.c_str());
        fw_set_config_path((dir + "/ata.conf").c_str());
        fw_set_log_level(0);
        fw_use_manual_clock(true);
        coordinator_init();
        telport = LINES;
        for (int i = 0; i < LINES; ++i) {
            ch[i] = static_cast<fxo_channel *>(std::calloc(1, sizeof(fxo_channel)));
            ch[i]->id = i;
            ch[i]->dsp.ctl_fd = -1;
            ch[i]->dsp.data_fd = -1;
            ata_state_machine_init(&ch[i]->machine);
            register_channel(i, ch[i]);
        }
        turn = create_timer(0, this, run_word);
    }
    ~bench_lines() {
        destroy_timer(turn);
        for (fxo_channel *c : ch) {
            destroy_timer(c->machine.timer);
            std::free(c);
        }
        coordinator_init();
        fw_reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // A store of a board's size, the status keys of every line at `status`.
    void put_store(const char *status, const char *watchdog) {
        std::ofstream out(dir + "/ata.conf");
        for (int i = 0; i < 80; ++i) out << "SETTING_" << i << "=value " << i << "\n";
        for (int i = 0; i < LINES; ++i) out << "STATUS_LINE" << i << "=" << status << "\n";
        out << "WD_TIMER=" << watchdog << "\n";
    }
    // One turn of the loop that handles `w`.
    void handle(const char *w) {
        word = w;
        start_timer(turn, 1);
        fw_advance(0);
    }
    static void run_word(void *arg) {
        auto *b = static_cast<bench_lines *>(arg);
        char text[32];
        std::snprintf(text, sizeof text, "%s", b->word);
        if (std::strcmp(text, "SVRD") == 0)
            process_ipp_info(b->ch[0], text);
        else
            process_ipin_info(text);
    }

    std::string dir;
    fxo_channel *ch[LINES] = {};
    fw_timer *turn = nullptr;
    const char *word = "";
};

void BM_NetdownOnEightLines(benchmark::State &state) {
    bench_lines b;
    for (auto _ : state) {
        state.PauseTiming();
        b.put_store("LOGIN", "1000");
        state.ResumeTiming();
        b.handle("NETDOWN");
    }
    if (std::strcmp(getsyscfg("STATUS_LINE7"), "DOWN") != 0) state.SkipWithError("not written");
}
BENCHMARK(BM_NetdownOnEightLines)->Unit(benchmark::kMicrosecond);

void BM_SvrdOnOneLine(benchmark::State &state) {
    bench_lines b;
    for (auto _ : state) {
        state.PauseTiming();
        b.put_store("LOGOUT", "100");
        state.ResumeTiming();
        b.handle("SVRD");
    }
    if (std::strcmp(getsyscfg("STATUS_LINE0"), "LOGIN") != 0) state.SkipWithError("not written");
}
BENCHMARK(BM_SvrdOnOneLine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
