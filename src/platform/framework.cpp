// The event loop, descriptor watching, timers on two clocks, the framework options and the
// path root.
#include "platform/framework.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cli_options.h"
#include "platform/fw_internal.h"
#include "platform/unique_fd.h"

#ifndef ATA_VERSION
#define ATA_VERSION "0"
#endif

struct fw_timer {
    int64_t expiry_ns = 0;
    int64_t fired_ns = -1;    // the expiry last served, -1 before the first
    uint64_t seq = 0;         // arming order: equal expiries fire in the order they were armed
    int64_t interval_ns = 0;  // one-shot interval used by the next start_timer
    int64_t period_ns = 0;    // above 0 only for the interval timer
    void *arg = nullptr;
    timer_callback cb = nullptr;
    int heap_pos = -1;  // -1: not armed
    int live_pos = -1;  // position in the list of created timers, -1 for the interval timer
    bool retired = false;
    const char *name = "";  // the function that created it, for the status report
};

namespace {

constexpr int64_t NS_PER_MS = 1000000;
constexpr uint64_t SIGNAL_MARK = UINT64_MAX;
constexpr uint64_t STORE_MARK = UINT64_MAX - 1;
// A callback that re-arms a zero-length timer forever would hang fw_advance; this many
// expiries at one instant is taken as that fault.
constexpr int MAX_FIRES_AT_ONE_INSTANT = 100000;

struct sock_slot {
    void *arg = nullptr;
    sock_callback cb = nullptr;
    uint32_t gen = 0;
    bool active = false;
    const char *name = "";  // the function that registered it
};

struct turn_action {
    timer_callback fn;
    void *arg;
};
constexpr int MAX_TURN_ACTIONS = 16;

struct framework {
    unique_fd epoll;
    std::vector<sock_slot> socks;  // indexed by descriptor
    uint32_t sock_gen = 0;

    std::vector<fw_timer *> heap;  // min-heap on (expiry, seq)
    std::vector<fw_timer *> live;  // every timer create_timer handed out
    fw_timer itimer;
    uint64_t arm_seq = 0;

    bool manual = false;
    int64_t manual_now_ns = 0;
    int64_t grid_origin_ns = 0;  // on the clock in use
    bool stop = false;
    int callback_depth = 0;  // above 0 while a descriptor or timer callback runs

    std::string root = "/";
    std::string config_path;  // empty: "/etc/ata.conf" under the root
    std::string default_config;
    char app_name[32] = "ata";

    int store_fd = -1;  // the configuration store's watch, in the epoll set

    unique_fd sig_r, sig_w;
    bool sig_installed = false;
    struct sigaction old_term {};
    struct sigaction old_int {};
    struct sigaction old_usr1 {};

    uint64_t callbacks_run = 0;
    turn_action turn_actions[MAX_TURN_ACTIONS] = {};
    int turn_action_count = 0;
    fw_status_handler status_handler = nullptr;
    fw_timer *status_timer = nullptr;  // a report held back until 5 s after the last
    int64_t last_status_ns = INT64_MIN;
};

// Never destroyed: timers and registrations stay reachable until the process ends, and no
// destructor runs under a callback at exit.
framework &fw() {
    static framework *f = new framework;
    return *f;
}

volatile int sig_pipe_fd = -1;
// Set by the handler, read by the loop: a storm of one signal can fill the pipe, but never
// hide another signal.
volatile sig_atomic_t stop_requested = 0;
volatile sig_atomic_t status_requested = 0;

fw_callback_stat longest{};
fw_callback_stat longest_own{};
fw_callback_stat longest_cpu{};
fw_over_budget over_budget[FW_OVER_BUDGET_KINDS];
int over_budget_kinds = 0;
int64_t device_wait_ns = 0;      // of the callback running now
int64_t device_wait_cpu_ns = 0;  // the loop thread's CPU time spent in those waits
int64_t cpu_start_ns = 0;        // the loop thread's CPU time when the callback began
bool cpu_time_on = false;        // the CPU-time figures are kept (--cpu-time)

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The loop thread's own CPU time: what a callback cost, whatever else the machine ran.
int64_t cpu_ns() {
    if (!cpu_time_on) return 0;
    timespec ts;
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A callback begins: its device waits and its CPU time are counted from here.
void begin_callback() {
    device_wait_ns = 0;
    device_wait_cpu_ns = 0;
    cpu_start_ns = cpu_ns();
}

int64_t now_ns() {
    return fw().manual ? fw().manual_now_ns : mono_ns();
}

// Marks a callback running, so the configuration writes it makes wait for the end of the turn.
class in_callback {
  public:
    in_callback() { ++fw().callback_depth; }
    ~in_callback() {
        if (fw().callback_depth > 0) --fw().callback_depth;  // fw_reset may have cleared it
    }
    in_callback(const in_callback &) = delete;
    in_callback &operator=(const in_callback &) = delete;
};

void note_longest(const void *fn, bool timer, const char *name, int64_t ns);

// The actions the turn's callbacks asked for, in the order asked. Each pass takes the list as
// it is, so an action that asks for another (or itself) runs it in the next pass; a bounded
// number of passes ends even an action that keeps asking for itself (a fault: it is logged).
constexpr int MAX_TURN_PASSES = 8;

void run_turn_actions() {
    auto &f = fw();
    for (int pass = 0; pass < MAX_TURN_PASSES && f.turn_action_count > 0; ++pass) {
        turn_action now[MAX_TURN_ACTIONS];
        int n = f.turn_action_count;
        std::memcpy(now, f.turn_actions, sizeof(turn_action) * std::size_t(n));
        f.turn_action_count = 0;
        for (int i = 0; i < n; ++i) {
            in_callback running;  // their store writes wait for the flush below, as the turn's
            begin_callback();
            int64_t start = mono_ns();
            now[i].fn(now[i].arg);
            note_longest(reinterpret_cast<const void *>(now[i].fn), false, "end of turn",
                         mono_ns() - start);
        }
    }
    if (f.turn_action_count > 0) {
        ATA_LOG(2, "%d end-of-turn actions still asking after %d passes: left to the next turn",
                f.turn_action_count, MAX_TURN_PASSES);
    }
}

// The end of one turn of the loop: the actions its callbacks asked for, then the status writes
// of the turn in one rewrite.
void end_turn() {
    if (fw().callback_depth != 0) return;
    run_turn_actions();
    fw_syscfg_flush();
}

// ---- timer heap -------------------------------------------------------------------------------

bool earlier(const fw_timer *a, const fw_timer *b) {
    return a->expiry_ns != b->expiry_ns ? a->expiry_ns < b->expiry_ns : a->seq < b->seq;
}

void heap_place(std::size_t i, fw_timer *t) {
    fw().heap[i] = t;
    t->heap_pos = int(i);
}

void sift_up(std::size_t i) {
    auto &h = fw().heap;
    fw_timer *t = h[i];
    while (i > 0) {
        std::size_t parent = (i - 1) / 2;
        if (!earlier(t, h[parent])) break;
        heap_place(i, h[parent]);
        i = parent;
    }
    heap_place(i, t);
}

void sift_down(std::size_t i) {
    auto &h = fw().heap;
    fw_timer *t = h[i];
    for (;;) {
        std::size_t child = 2 * i + 1;
        if (child >= h.size()) break;
        if (child + 1 < h.size() && earlier(h[child + 1], h[child])) ++child;
        if (!earlier(h[child], t)) break;
        heap_place(i, h[child]);
        i = child;
    }
    heap_place(i, t);
}

void heap_remove(fw_timer *t) {
    if (t->heap_pos < 0) return;
    auto &h = fw().heap;
    std::size_t i = std::size_t(t->heap_pos);
    t->heap_pos = -1;
    fw_timer *last = h.back();
    h.pop_back();
    if (last == t) return;
    heap_place(i, last);
    sift_up(i);
    sift_down(std::size_t(last->heap_pos));
}

// Arms (or re-arms) t to expire at the given time. The heap has room for every timer, so
// this never allocates.
void heap_arm(fw_timer *t, int64_t expiry) {
    auto &h = fw().heap;
    t->expiry_ns = expiry;
    t->seq = ++fw().arm_seq;
    if (t->heap_pos >= 0) {
        std::size_t i = std::size_t(t->heap_pos);
        sift_up(i);
        sift_down(std::size_t(t->heap_pos));
        return;
    }
    h.push_back(t);
    sift_up(h.size() - 1);
}

void reserve_heap() {
    auto &f = fw();
    std::size_t need = f.live.size() + 1;
    if (f.heap.capacity() < need) f.heap.reserve(need < 64 ? 64 : need * 2);
}

void note_over_budget(bool timer, const char *name, int64_t cpu) {
    int i = 0;
    while (i < over_budget_kinds && !(over_budget[i].timer == timer && over_budget[i].name == name))
        ++i;
    if (i == over_budget_kinds) {
        if (over_budget_kinds == FW_OVER_BUDGET_KINDS)
            i = FW_OVER_BUDGET_KINDS - 1;  // full: the last kind takes the rest
        else
            over_budget[over_budget_kinds++] = fw_over_budget{name, timer, 0, 0};
    }
    fw_over_budget &o = over_budget[i];
    ++o.times;
    if (cpu > o.longest_ns) o.longest_ns = cpu;
}

void note_longest(const void *fn, bool timer, const char *name, int64_t ns) {
    if (ns > longest.duration_ns) longest = fw_callback_stat{fn, timer, ns, name};
    int64_t own = ns - device_wait_ns;
    device_wait_ns = 0;
    if (own > longest_own.duration_ns) longest_own = fw_callback_stat{fn, timer, own, name};
    if (!cpu_time_on) return;
    int64_t cpu = cpu_ns() - cpu_start_ns - device_wait_cpu_ns;
    device_wait_cpu_ns = 0;
    if (cpu > longest_cpu.duration_ns) longest_cpu = fw_callback_stat{fn, timer, cpu, name};
    if (cpu > FW_CALLBACK_BUDGET_NS) note_over_budget(timer, name, cpu);
}

void note_duration(const void *fn, bool timer, const char *name, int64_t ns) {
    ++fw().callbacks_run;
    note_longest(fn, timer, name, ns);
}

// Pops and runs one due timer. The timer is off the heap before its callback runs, so the
// callback may re-arm, stop or destroy it; nothing touches it afterwards. Timed from `start`
// when given (the end of the callback just before it in the same round: one clock reading a
// callback, not two), else from now. Returns when the callback ended, -1 when none ran.
int64_t fire(fw_timer *t, int64_t start = -1) {
    auto &f = fw();
    heap_remove(t);
    t->fired_ns = t->expiry_ns;
    // The manual clock shows the expiry being served; it never moves back (a timer overdue when
    // the clocks were switched fires at the time it is served).
    if (f.manual && t->expiry_ns > f.manual_now_ns) f.manual_now_ns = t->expiry_ns;
    if (t->period_ns > 0) {
        int64_t next = t->expiry_ns + t->period_ns;
        if (!f.manual) {
            // A late loop skips missed ticks instead of bursting them.
            int64_t now = mono_ns();
            if (next <= now) next += ((now - next) / t->period_ns + 1) * t->period_ns;
        }
        heap_arm(t, next);
    }
    // The callback may destroy its timer: nothing of it is read afterwards.
    timer_callback cb = t->cb;
    if (!cb) return -1;
    const char *name = t->name;
    in_callback running;
    begin_callback();
    if (start < 0) start = mono_ns();
    cb(t->arg);
    int64_t end = mono_ns();
    note_duration(reinterpret_cast<const void *>(cb), true, name, end - start);
    return end;
}

// Runs timers due at or before limit that were armed before this round began, so a timer
// re-armed with no interval inside its callback waits for the next round.
int run_due(int64_t limit, uint64_t seq_limit, bool stop_on_request) {
    auto &f = fw();
    int n = 0;
    int64_t ended = -1;
    while (!f.heap.empty()) {
        fw_timer *t = f.heap.front();
        if (t->expiry_ns > limit || t->seq > seq_limit) break;
        ended = fire(t, ended);
        ++n;
        if (stop_on_request && f.stop) break;
    }
    return n;
}

// ---- the status report ------------------------------------------------------------------------

// Eight line records a report: at most two reports in the log's 10 s window of 20 records per
// call site, so no report loses a line.
constexpr int64_t STATUS_SPACING_NS = 5000 * NS_PER_MS;

void report_status() {
    auto &f = fw();
    f.last_status_ns = now_ns();
    in_callback running;
    if (f.status_handler) f.status_handler();
    // The callbacks over the budget come first: the loop's record ends the report.
    fw_over_budget over[FW_OVER_BUDGET_KINDS];
    int n = fw_over_budget_callbacks(over, FW_OVER_BUDGET_KINDS);
    for (int i = 0; i < n; ++i)
        ATA_LOG(
            4,
            "over budget: %s callback of %s over %lld ms of CPU %llu times, longest %lld.%03lld ms",
            over[i].timer ? "timer" : "descriptor", over[i].name ? over[i].name : "-",
            static_cast<long long>(FW_CALLBACK_BUDGET_NS / 1000000),
            static_cast<unsigned long long>(over[i].times),
            static_cast<long long>(over[i].longest_ns / 1000000),
            static_cast<long long>(over[i].longest_ns / 1000 % 1000));
    fw_loop_figures l = fw_loop_stats();
    char cpu[96] = "";
    if (cpu_time_on)
        std::snprintf(cpu, sizeof cpu, "; longest in CPU time %lld.%03lld ms (%s callback of %s)",
                      static_cast<long long>(l.longest_cpu.duration_ns / 1000000),
                      static_cast<long long>(l.longest_cpu.duration_ns / 1000 % 1000),
                      l.longest_cpu.timer ? "timer" : "descriptor",
                      l.longest_cpu.name ? l.longest_cpu.name : "-");
    if (l.longest.fn)
        ATA_LOG(4,
                "loop: %llu callbacks since start, longest %lld.%03lld ms (%s callback of %s), "
                "%d timers armed; longest without the simulated board's replies %lld.%03lld ms "
                "(%s callback of %s)%s",
                static_cast<unsigned long long>(l.callbacks),
                static_cast<long long>(l.longest.duration_ns / 1000000),
                static_cast<long long>(l.longest.duration_ns / 1000 % 1000),
                l.longest.timer ? "timer" : "descriptor", l.longest.name, l.timers_armed,
                static_cast<long long>(l.longest_own.duration_ns / 1000000),
                static_cast<long long>(l.longest_own.duration_ns / 1000 % 1000),
                l.longest_own.timer ? "timer" : "descriptor",
                l.longest_own.name ? l.longest_own.name : "-", cpu);
    else
        ATA_LOG(4, "loop: no callback run yet, %d timers armed", l.timers_armed);
}

void held_status(void *) {
    report_status();
}

// A report at once, then at most one every 5 s: a storm of requests gives one report at the
// end of each spell, and the calls on the lines go on between them.
void request_status() {
    auto &f = fw();
    int64_t now = now_ns();
    if (f.last_status_ns == INT64_MIN || now - f.last_status_ns >= STATUS_SPACING_NS) {
        if (f.status_timer) heap_remove(f.status_timer);
        report_status();
        return;
    }
    if (!f.status_timer) f.status_timer = create_timer(0, nullptr, held_status);
    if (f.status_timer->heap_pos >= 0) return;  // already held back
    int64_t due = f.last_status_ns + STATUS_SPACING_NS - now;
    set_timer_interval(f.status_timer, int((due + NS_PER_MS - 1) / NS_PER_MS));
    start_timer(f.status_timer, 1);
}

// ---- descriptors ------------------------------------------------------------------------------

void on_signal(int sig) {
    int saved = errno;
    if (sig == SIGUSR1)
        status_requested = 1;
    else
        stop_requested = 1;
    char b = 1;
    int fd = sig_pipe_fd;
    if (fd >= 0) (void)!::write(fd, &b, 1);
    errno = saved;
}

bool ensure_epoll() {
    auto &f = fw();
    if (f.epoll) return true;
    f.epoll.reset(epoll_create1(EPOLL_CLOEXEC));
    if (!f.epoll) {
        ATA_LOG(1, "SYS ERROR: %m");
        return false;
    }
    if (f.sig_r) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = SIGNAL_MARK;
        epoll_ctl(f.epoll.get(), EPOLL_CTL_ADD, f.sig_r.get(), &ev);
    }
    return true;
}

// SIGTERM and SIGINT end the loop, SIGUSR1 asks for the status report: through a pipe the
// loop watches, so the handler does nothing but set a flag and write one byte, and children
// started by the daemon keep a normal signal mask.
void install_signals() {
    auto &f = fw();
    if (f.sig_installed) return;
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) < 0) {
        ATA_LOG(1, "SYS ERROR: %m");
        return;
    }
    f.sig_r.reset(p[0]);
    f.sig_w.reset(p[1]);
    sig_pipe_fd = p[1];
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, &f.old_term);
    sigaction(SIGINT, &sa, &f.old_int);
    sigaction(SIGUSR1, &sa, &f.old_usr1);
    f.sig_installed = true;
    if (f.epoll) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = SIGNAL_MARK;
        epoll_ctl(f.epoll.get(), EPOLL_CTL_ADD, f.sig_r.get(), &ev);
    }
}

void remove_signals() {
    auto &f = fw();
    if (!f.sig_installed) return;
    sigaction(SIGTERM, &f.old_term, nullptr);
    sigaction(SIGINT, &f.old_int, nullptr);
    sigaction(SIGUSR1, &f.old_usr1, nullptr);
    sig_pipe_fd = -1;
    stop_requested = 0;
    status_requested = 0;
    f.sig_r.reset();
    f.sig_w.reset();
    f.sig_installed = false;
}

// The loop watches the configuration store's watch descriptor, so that lookups inside its
// callbacks need no system call to know the file is unchanged.
void watch_store() {
    auto &f = fw();
    int fd = fw_syscfg_watch_fd();
    if (fd == f.store_fd) return;
    if (f.store_fd >= 0) epoll_ctl(f.epoll.get(), EPOLL_CTL_DEL, f.store_fd, nullptr);
    f.store_fd = -1;
    if (fd < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = STORE_MARK;
    if (epoll_ctl(f.epoll.get(), EPOLL_CTL_ADD, fd, &ev) == 0) f.store_fd = fd;
}

// One round of descriptor callbacks. A callback may unregister (and close) any descriptor,
// its own included: each event carries the registration it was meant for, and an event whose
// registration is gone is dropped.
int dispatch_io(int timeout_ms, bool stop_on_request) {
    auto &f = fw();
    if (!ensure_epoll()) return -1;
    watch_store();
    epoll_event evs[32];
    int n = epoll_wait(f.epoll.get(), evs, 32, timeout_ms);
    if (n < 0) {
        fw_syscfg_turn(false, false);
        if (errno == EINTR) return 0;
        ATA_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    // A change of the store is taken in before any callback of the turn looks it up: a
    // program that wrote the store and then sent a word finds it read.
    bool store_changed = false;
    for (int i = 0; i < n; ++i) store_changed = store_changed || evs[i].data.u64 == STORE_MARK;
    fw_syscfg_turn(f.store_fd >= 0, store_changed);
    int ran = 0;
    for (int i = 0; i < n; ++i) {
        if (evs[i].data.u64 == STORE_MARK) continue;
        if (evs[i].data.u64 == SIGNAL_MARK) {
            char buf[64];
            while (::read(f.sig_r.get(), buf, sizeof buf) > 0) {
            }
            if (status_requested) {
                status_requested = 0;
                request_status();
            }
            if (!stop_requested) continue;
            stop_requested = 0;
            f.stop = true;
            ATA_LOG(4, "terminating on signal");
            if (stop_on_request) break;  // nothing more runs once the loop is told to end
            continue;
        }
        int fd = int(evs[i].data.u64 & 0xffffffffu);
        uint32_t gen = uint32_t(evs[i].data.u64 >> 32);
        if (fd < 0 || std::size_t(fd) >= f.socks.size()) continue;
        sock_slot s = f.socks[std::size_t(fd)];
        if (!s.active || s.gen != gen || !s.cb) continue;
        int events = (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ? FW_EV_READ : 0;
        {
            in_callback running;
            begin_callback();
            int64_t start = mono_ns();
            s.cb(s.arg, events, fd);
            note_duration(reinterpret_cast<const void *>(s.cb), false, s.name, mono_ns() - start);
        }
        ++ran;
        if (stop_on_request && f.stop) break;
    }
    return ran;
}

int64_t ms_to_ns(int64_t ms) {
    return ms > 0 ? ms * NS_PER_MS : 0;
}

// ---- options ----------------------------------------------------------------------------------

void usage(FILE *to) {
    const char *name = fw().app_name;
    std::fprintf(to,
                 "Usage: %s [--config FILE] [--root DIR] [--log-level N] [--log-stderr]\n"
                 "          [--cpu-time]\n"
                 "       %s --help | --version\n"
                 "  --config FILE   configuration store (default: /etc/ata.conf under the root)\n"
                 "  --root DIR      directory under which every device and file path is taken\n"
                 "                  (default: /)\n"
                 "  --log-level N   write log records of level N and below (default: 4)\n"
                 "  --log-stderr    write the log to standard error instead of syslog\n"
                 "  --cpu-time      also time each callback in the loop's CPU time (the status\n"
                 "                  report's figures; two system calls a callback)\n"
                 "  -h, --help      show this text\n"
                 "  --version       show the version\n",
                 name, name);
}

// The first line of the usage, for the messages on a bad command line.
std::string usage_line() {
    const char *name = fw().app_name;
    return std::string("Usage: ") + name +
           " [--config FILE] [--root DIR] [--log-level N] [--log-stderr] [--cpu-time]";
}

}  // namespace

// ---- the operations the daemon calls -------------------------------------------------------

int app_init(int argc, char **argv, int, const char *name) {
    auto &f = fw();
    if (name && *name) std::snprintf(f.app_name, sizeof f.app_name, "%s", name);
    fw_log_set_ident(f.app_name);
    static const option long_opts[] = {
        {"config", required_argument, nullptr, 'c'},    {"root", required_argument, nullptr, 'r'},
        {"log-level", required_argument, nullptr, 'l'}, {"log-stderr", no_argument, nullptr, 's'},
        {"cpu-time", no_argument, nullptr, 't'},        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, CLI_VERSION}, {nullptr, 0, nullptr, 0}};
    std::string line = usage_line();
    cli_parser cli({f.app_name, line.c_str(), "+h", long_opts, stderr}, argc, argv);
    for (int c; (c = cli.next()) != -1;) {
        const char *v = cli.value();
        switch (c) {
            case 'h':
                usage(stdout);
                std::exit(0);
            case CLI_VERSION:
                cli.print_version(stdout);
                std::exit(0);
            case 's':
                fw_set_log_stderr(true);
                break;
            case 't':
                fw_set_cpu_time(true);
                break;
            case 'c':
                if (!*v) std::exit(cli.fail("option %s needs a value", "--config"));
                fw_set_config_path(v);
                break;
            case 'r':
                if (!*v) std::exit(cli.fail("option %s needs a value", "--root"));
                fw_set_root(v);
                break;
            case 'l': {
                char *end = nullptr;
                errno = 0;
                long n = std::strtol(v, &end, 10);
                if (!*v || *end || errno || n < 0 || n > INT_MAX)
                    std::exit(cli.fail("invalid log level '%s'", v));
                fw_set_log_level(int(n));
                break;
            }
            default:
                std::exit(2);
        }
    }
    if (cli.index() < argc) std::exit(cli.fail("unexpected argument '%s'", argv[cli.index()]));
    // The daemon holds the lines' passwords in memory: no core dump may write them out, and
    // no other process of our user may read its memory.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) < 0) ATA_LOG(1, "SYS ERROR: %m (no core dumps)");
    install_signals();
    ensure_epoll();
    return 0;
}

int app_run() {
    auto &f = fw();
    install_signals();
    if (!ensure_epoll()) return -1;
    int rc = 0;
    while (!f.stop) {
        int timeout = -1;
        if (!f.manual && !f.heap.empty()) {
            int64_t wait = f.heap.front()->expiry_ns - mono_ns();
            if (wait <= 0)
                timeout = 0;
            else
                timeout = int(std::min<int64_t>((wait + NS_PER_MS - 1) / NS_PER_MS, INT_MAX));
        }
        if (dispatch_io(timeout, true) < 0) {
            rc = -1;
            break;
        }
        if (!f.stop) run_due(now_ns(), f.arm_seq, true);
        end_turn();
    }
    end_turn();
    f.stop = false;
    return rc;
}

int register_sock(int fd, int interest, void *arg, sock_callback cb, const char *name) {
    auto &f = fw();
    if (fd < 0 || !cb) {
        errno = EINVAL;
        ATA_LOG(2, "FAILED");
        return -1;
    }
    if (!ensure_epoll()) return -1;
    if (std::size_t(fd) >= f.socks.size()) f.socks.resize(std::size_t(fd) + 1);
    sock_slot &s = f.socks[std::size_t(fd)];
    uint32_t gen = ++f.sock_gen;
    epoll_event ev{};
    ev.events = (interest & FW_EV_READ) ? uint32_t(EPOLLIN) : 0u;
    ev.data.u64 = (uint64_t(gen) << 32) | uint32_t(fd);
    if (epoll_ctl(f.epoll.get(), EPOLL_CTL_ADD, fd, &ev) < 0) {
        if (errno != EEXIST || epoll_ctl(f.epoll.get(), EPOLL_CTL_MOD, fd, &ev) < 0) {
            ATA_LOG(1, "SYS ERROR: %m");
            s.active = false;
            return -1;
        }
    }
    s = sock_slot{arg, cb, gen, true, name ? name : ""};
    return 0;
}

int unregister_sock(int fd, void *, sock_callback) {
    auto &f = fw();
    if (fd < 0 || std::size_t(fd) >= f.socks.size() || !f.socks[std::size_t(fd)].active) return -1;
    f.socks[std::size_t(fd)].active = false;
    // The descriptor may already be closed; the registration is gone either way.
    if (f.epoll) epoll_ctl(f.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    return 0;
}

fw_timer *create_timer(int interval_ms, void *arg, timer_callback cb, const char *name) {
    auto &f = fw();
    auto *t = new fw_timer;
    t->interval_ns = ms_to_ns(interval_ms);
    t->arg = arg;
    t->cb = cb;
    t->name = name ? name : "";
    t->live_pos = int(f.live.size());
    f.live.push_back(t);
    reserve_heap();
    return t;
}

int start_timer(fw_timer *t, int) {
    if (!t || t->retired) return -1;
    heap_arm(t, now_ns() + t->interval_ns);
    return 0;
}

int start_timer_from_expiry(fw_timer *t) {
    if (!t || t->retired) return -1;
    int64_t now = now_ns();
    if (t->fired_ns < 0 || t->interval_ns <= 0) return start_timer(t, 1);
    int64_t next = t->fired_ns + t->interval_ns;
    if (next <= now) next += ((now - next) / t->interval_ns + 1) * t->interval_ns;
    heap_arm(t, next);
    return 0;
}

int start_timer_on_grid(fw_timer *t) {
    if (!t || t->retired) return -1;
    auto &f = fw();
    int64_t now = now_ns();
    int64_t next = t->fired_ns + t->interval_ns;
    if (t->fired_ns < 0 || next <= now || next > now + t->interval_ns) next = now + t->interval_ns;
    constexpr int64_t step = int64_t(FW_TIMER_GRID_MS) * NS_PER_MS;
    int64_t off = (next - f.grid_origin_ns) % step;
    if (off < 0) off += step;
    if (off) next += step - off;
    heap_arm(t, next);
    return 0;
}

void fw_timer_grid_here() {
    fw().grid_origin_ns = now_ns();
}

void fw_at_end_of_turn(timer_callback fn, void *arg) {
    auto &f = fw();
    if (!fn) return;
    if (f.callback_depth == 0) {
        fn(arg);
        return;
    }
    for (int i = 0; i < f.turn_action_count; ++i)
        if (f.turn_actions[i].fn == fn && f.turn_actions[i].arg == arg) return;
    if (f.turn_action_count == MAX_TURN_ACTIONS) {
        fn(arg);  // more kinds of action than any turn has: run it now rather than lose it
        return;
    }
    f.turn_actions[f.turn_action_count++] = turn_action{fn, arg};
}

int stop_timer(fw_timer *t) {
    if (!t) return -1;
    heap_remove(t);
    return 0;
}

int64_t fw_timer_remaining_ms(const fw_timer *t) {
    if (!t || t->heap_pos < 0) return -1;
    int64_t left = t->expiry_ns - now_ns();
    return left <= 0 ? 0 : (left + NS_PER_MS - 1) / NS_PER_MS;
}

int set_timer_interval(fw_timer *t, int interval_ms) {
    if (!t) return -1;
    t->interval_ns = ms_to_ns(interval_ms);
    return 0;
}

int destroy_timer(fw_timer *t) {
    if (!t) return -1;
    auto &f = fw();
    heap_remove(t);
    if (t->live_pos >= 0) {
        std::size_t i = std::size_t(t->live_pos);
        f.live[i] = f.live.back();
        f.live[i]->live_pos = int(i);
        f.live.pop_back();
        delete t;
    }
    return 0;
}

int register_itimer(void *arg, timer_callback cb, const char *name) {
    auto &f = fw();
    f.itimer.arg = arg;
    f.itimer.cb = cb;
    f.itimer.name = name ? name : "";
    return 0;
}

int start_itimer(int first_ms, int period_ms) {
    auto &f = fw();
    reserve_heap();
    f.itimer.period_ns = ms_to_ns(period_ms);
    heap_arm(&f.itimer, now_ns() + ms_to_ns(first_ms));
    return 0;
}

int stop_itimer() {
    heap_remove(&fw().itimer);
    return 0;
}

// ---- framework services -----------------------------------------------------------------------

char *fw_path(char *out, std::size_t n, const char *path) {
    if (!out || n == 0) return out;
    const std::string &root = fw().root;
    bool prefix = path && path[0] == '/' && root != "/";
    int len = prefix ? std::snprintf(out, n, "%s%s", root.c_str(), path)
                     : std::snprintf(out, n, "%s", path ? path : "");
    if (len < 0 || std::size_t(len) >= n) {
        // A cut path would name some other file: hand back one that opens nothing.
        out[0] = '\0';
        ATA_LOG(2, "path too long under root %s: %s", root.c_str(), path ? path : "");
    }
    return out;
}

const char *fw_root() {
    return fw().root.c_str();
}

void fw_set_root(const char *root) {
    std::string r = root && *root ? root : "/";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    fw().root = r;
}

const char *fw_config_path() {
    auto &f = fw();
    if (!f.config_path.empty()) return f.config_path.c_str();
    char buf[PATH_MAX];
    f.default_config = fw_path(buf, sizeof buf, "/etc/ata.conf");
    return f.default_config.c_str();
}

void fw_set_config_path(const char *path) {
    fw().config_path = path ? path : "";
}

void fw_stop() {
    fw().stop = true;
}

int64_t fw_now_ms() {
    return now_ns() / NS_PER_MS;
}

int64_t fw_wall_time_us() {
    // On the manual clock the calendar starts at a fixed moment and moves with fw_advance.
    constexpr int64_t MANUAL_EPOCH_US = int64_t(1767225600) * 1000000;  // 2026-01-01 00:00 UTC
    if (fw().manual) return MANUAL_EPOCH_US + fw().manual_now_ns / 1000;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool fw_clock_is_manual() {
    return fw().manual;
}

void fw_use_manual_clock(bool on) {
    auto &f = fw();
    int64_t old_now = now_ns();
    int64_t new_now = on ? 0 : mono_ns();
    f.manual = on;
    f.manual_now_ns = 0;
    f.grid_origin_ns = 0;
    // Armed timers keep the time they had left.
    for (fw_timer *t : f.heap) t->expiry_ns = new_now + (t->expiry_ns - old_now);
}

int fw_advance(int64_t ms) {
    auto &f = fw();
    if (!f.manual) return 0;
    int64_t target = f.manual_now_ns + ms_to_ns(ms);
    int n = 0, at_instant = 0;
    int64_t instant = -1;
    while (!f.heap.empty() && f.heap.front()->expiry_ns <= target) {
        fw_timer *t = f.heap.front();
        if (t->expiry_ns == instant) {
            if (++at_instant > MAX_FIRES_AT_ONE_INSTANT) {
                ATA_LOG(2, "timer re-armed without interval keeps firing at %lld ms",
                        (long long)(instant / NS_PER_MS));
                break;
            }
        } else {
            instant = t->expiry_ns;
            at_instant = 0;
        }
        fire(t);
        end_turn();  // on the manual clock each expiry is a turn of its own
        ++n;
    }
    f.manual_now_ns = target;
    return n;
}

int fw_poll_once(int timeout_ms) {
    // As one round of app_run: a timer the descriptor callbacks armed and that is already due
    // runs now; one re-armed by a timer callback waits for the next round.
    int n = dispatch_io(timeout_ms, false);
    if (n >= 0) n += run_due(now_ns(), fw().arm_seq, false);
    end_turn();
    return n < 0 ? -1 : n;
}

bool fw_in_callback() {
    return fw().callback_depth > 0;
}

fw_callback_stat fw_longest_callback() {
    return longest;
}

void fw_reset_longest_callback() {
    longest = fw_callback_stat{};
    longest_own = fw_callback_stat{};
    longest_cpu = fw_callback_stat{};
    over_budget_kinds = 0;
}

void fw_add_device_wait_ns(int64_t ns) {
    device_wait_ns += ns;
}

int fw_over_budget_callbacks(fw_over_budget *out, int max) {
    int n = 0;
    for (; n < over_budget_kinds && n < max; ++n) out[n] = over_budget[n];
    return n;
}

void fw_set_cpu_time(bool on) {
    cpu_time_on = on;
}

bool fw_cpu_time() {
    return cpu_time_on;
}

void fw_add_device_wait_cpu_ns(int64_t ns) {
    device_wait_cpu_ns += ns;
}

int64_t fw_cpu_ns() {
    return cpu_ns();
}

int64_t fw_mono_ns() {
    return mono_ns();
}

fw_loop_figures fw_loop_stats() {
    auto &f = fw();
    int armed = 0;
    for (const fw_timer *t : f.heap)
        if (t != f.status_timer) ++armed;
    return fw_loop_figures{f.callbacks_run, longest, armed, longest_own, longest_cpu};
}

void fw_set_status_handler(fw_status_handler handler) {
    fw().status_handler = handler;
}

void fw_request_status() {
    request_status();
}

bool fw_timer_armed(const fw_timer *t) {
    return t && t->heap_pos >= 0;
}

void fw_reset() {
    auto &f = fw();
    // Handles given out before stay valid to destroy, but never fire again.
    for (fw_timer *t : f.heap) t->heap_pos = -1;
    f.heap.clear();
    for (fw_timer *t : f.live) t->retired = true;
    f.itimer.arg = nullptr;
    f.itimer.cb = nullptr;
    f.itimer.period_ns = 0;
    f.socks.clear();
    f.epoll.reset();
    f.store_fd = -1;
    remove_signals();
    f.manual = false;
    f.manual_now_ns = 0;
    f.grid_origin_ns = 0;
    f.stop = false;
    f.callback_depth = 0;
    f.callbacks_run = 0;
    f.turn_action_count = 0;
    f.status_handler = nullptr;
    f.status_timer = nullptr;  // retired with the others
    f.last_status_ns = INT64_MIN;
    longest = fw_callback_stat{};
    longest_own = fw_callback_stat{};
    longest_cpu = fw_callback_stat{};
    over_budget_kinds = 0;
    cpu_time_on = false;
    device_wait_ns = 0;
    device_wait_cpu_ns = 0;
    fw_set_root("/");
    f.config_path.clear();
    std::snprintf(f.app_name, sizeof f.app_name, "ata");
    fw_log_reset();
    fw_syscfg_reset();
    dev_forget_descriptors();
}
