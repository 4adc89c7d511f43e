// The daemon's status writes in one turn of the event loop: a "NETDOWN" notice on eight lines
// ("WD_TIMER" and eight "STATUS_LINE%d") and an agent's "SVRD" on one line ("WD_TIMER" and
// its "STATUS_LINE%d"), each handled in a timer callback as the loop would, against a store
// of a board's size, on the real clock. Before each round the status keys are put back
// untimed, so every round changes every key it writes.
//
// The loop only stages the keys and hands them to the store's writer thread, which writes,
// syncs and renames: the turn is timed (what the loop spends), and apart from it the time from
// the word until the keys are in the store for every other program (durably: the file and its
// directory synced), beside a bare rewrite of the same file that syncs the same way.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "callback/ipp_messages.h"
#include "fxo/fxo_channel.h"
#include "fxo/registry.h"
#include "platform/config_store.h"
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
        while (fw_timer_armed(turn)) fw_poll_once(0);
    }
    static void run_word(void *arg) {
        auto *b = static_cast<bench_lines *>(arg);
        char text[32];
        std::snprintf(text, sizeof text, "%s", b->word);
        auto start = std::chrono::steady_clock::now();
        if (std::strcmp(text, "SVRD") == 0)
            process_ipp_info(b->ch[0], text);
        else
            process_ipin_info(text);
        b->callback_s +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++b->callbacks;
    }

    std::string dir;
    fxo_channel *ch[LINES] = {};
    fw_timer *turn = nullptr;
    const char *word = "";
    double callback_s = 0;  // the word's callback alone, summed
    long callbacks = 0;
};

constexpr double VISIBLE_WITHIN_MS = 50;

// The loop's turn for the word, then (untimed) until the writer is done.
void loop_turns(benchmark::State &state, const char *word, const char *before, const char *watchdog,
                const char *key, const char *after) {
    bench_lines b;
    for (auto _ : state) {
        state.PauseTiming();
        fw_syscfg_wait_written(10000);
        b.put_store(before, watchdog);
        getsyscfg(key);  // the daemon has read the store as it is now
        state.ResumeTiming();
        b.handle(word);
    }
    fw_syscfg_wait_written(10000);
    const char *v = getsyscfg(key);
    if (!v || std::strcmp(v, after) != 0) state.SkipWithError("not written");
    // The word's callback alone, as before the writer thread: it only stages the keys.
    state.counters["callback_us"] = b.callback_s * 1e6 / double(b.callbacks);
}

// From the word to the keys in the store for other programs: the writer thread's whole rewrite
// (lock, read, write, sync, rename, sync of the directory), timed by hand.
void until_visible(benchmark::State &state, const char *word, const char *before,
                   const char *watchdog, const char *key, const char *after) {
    bench_lines b;
    double longest_ms = 0;
    for (auto _ : state) {
        b.put_store(before, watchdog);
        getsyscfg(key);
        auto start = std::chrono::steady_clock::now();
        b.handle(word);
        if (fw_syscfg_wait_written(10000) != 0) state.SkipWithError("write failed");
        double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(s);
        longest_ms = std::max(longest_ms, s * 1e3);
    }
    config_store other((b.dir + "/ata.conf").c_str());
    const char *v = other.get(key);
    if (!v || std::strcmp(v, after) != 0) state.SkipWithError("not in the store");
    state.counters["longest_ms"] = longest_ms;
    if (longest_ms > VISIBLE_WITHIN_MS) state.SkipWithError("status keys took over 50 ms");
}

void BM_NetdownOnEightLines(benchmark::State &state) {
    loop_turns(state, "NETDOWN", "LOGIN", "1000", "STATUS_LINE7", "DOWN");
}
// Each round also waits, untimed, for a synced rewrite: a fixed count keeps the run short.
BENCHMARK(BM_NetdownOnEightLines)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_SvrdOnOneLine(benchmark::State &state) {
    loop_turns(state, "SVRD", "LOGOUT", "100", "STATUS_LINE0", "LOGIN");
}
BENCHMARK(BM_SvrdOnOneLine)->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_NetdownUntilInTheStore(benchmark::State &state) {
    until_visible(state, "NETDOWN", "LOGIN", "1000", "STATUS_LINE7", "DOWN");
}
BENCHMARK(BM_NetdownUntilInTheStore)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

void BM_SvrdUntilInTheStore(benchmark::State &state) {
    until_visible(state, "SVRD", "LOGOUT", "100", "STATUS_LINE0", "LOGIN");
}
BENCHMARK(BM_SvrdUntilInTheStore)->UseManualTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

// The baseline: the same file rewritten bare, as durably (write, sync, rename, sync of the
// directory), without lock, reading or parsing.
void BM_BareDurableRewrite(benchmark::State &state) {
    bench_lines b;
    b.put_store("LOGIN", "1000");
    std::string file = b.dir + "/ata.conf", tmp = b.dir + "/.ata.conf.bare";
    std::string text;
    {
        std::ifstream in(file);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int dir = open(b.dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (auto _ : state) {
        int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (write(fd, text.data(), text.size()) != ssize_t(text.size())) state.SkipWithError("w");
        fsync(fd);
        close(fd);
        rename(tmp.c_str(), file.c_str());
        fsync(dir);
    }
    close(dir);
}
BENCHMARK(BM_BareDurableRewrite)->UseRealTime()->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
