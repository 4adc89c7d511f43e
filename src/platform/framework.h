// The host framework the daemon runs in: one event loop, descriptor watching,
// one-shot timers, one interval timer, the configuration store and the log.
// On the board this is the vendor library; here it is our own small stand-in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/log.h"
#include "platform/syscfg.h"

struct fw_timer;  // opaque; created by create_timer, never null on success

using sock_callback = void (*)(void *arg, int events, int fd);
using timer_callback = void (*)(void *arg);

// Bit 0 of the events handed to a socket callback: the descriptor is readable.
constexpr int FW_EV_READ = 1;

// ---- the operations the daemon calls -------------------------------------------------------
int app_init(int argc, char **argv, int flags, const char *name);
int app_run();

// The name given to register_sock, create_timer and register_itimer is the caller's function
// by default; the status report names the longest callback by it.
int register_sock(int fd, int interest, void *arg, sock_callback cb,
                  const char *name = __builtin_FUNCTION());
int unregister_sock(int fd, void *arg, sock_callback cb);

fw_timer *create_timer(int interval_ms, void *arg, timer_callback cb,
                       const char *name = __builtin_FUNCTION());
int start_timer(fw_timer *t, int count);
int stop_timer(fw_timer *t);
int set_timer_interval(fw_timer *t, int interval_ms);
int destroy_timer(fw_timer *t);
// As start_timer, but counted from the timer's last expiry instead of from now, so a repeating
// activity that re-arms itself keeps its period however late the loop served it, and timers of
// one period started together keep expiring together. Expiries the loop missed are skipped, not
// burst; a timer that never expired is armed from now.
int start_timer_from_expiry(fw_timer *t);
// The loop's grid: the grid's origin plus whole multiples of FW_TIMER_GRID_MS. As
// start_timer_from_expiry (from now when the last expiry is not one interval back), then moved
// later, by less than one step, onto the grid: repeating timers of different periods and phases
// so wake the loop together.
constexpr int FW_TIMER_GRID_MS = 100;
int start_timer_on_grid(fw_timer *t);
// Moves the grid's origin to now (at start, the clock's zero): timers put on the grid from here
// on fall in step with those armed now for whole steps, such as blinking LEDs synced now.
void fw_timer_grid_here();

// Runs fn(arg) once at the end of the loop turn that asks for it, after the turn's callbacks and
// before its store writes; at once when no callback runs (start-up, a handler called directly).
// Asking again for the same fn and arg within a turn runs it once. Actions asked for by an
// action run in the same end of turn.
void fw_at_end_of_turn(timer_callback fn, void *arg);

int register_itimer(void *arg, timer_callback cb, const char *name = __builtin_FUNCTION());
int start_itimer(int first_ms, int period_ms);
int stop_itimer();

// ---- framework options and services beyond the board library ---------------------------------

// Resolves an absolute daemon path ("/dev/gpio", "/tmp/.ippui0") under the root given with
// --root (default "/"). Writes at most n bytes including the NUL; returns out.
char *fw_path(char *out, std::size_t n, const char *path);
const char *fw_root();
void fw_set_root(const char *root);

// The configuration store file (--config). Changing it makes the next lookup read that file.
const char *fw_config_path();
void fw_set_config_path(const char *path);

// Log threshold: records above this level are not written (default 4: everything).
void fw_set_log_level(int level);
void fw_set_log_stderr(bool on);
// Whether the log goes to standard error (--log-stderr) rather than syslog.
bool fw_log_stderr();
// Tests capture records here; the text is the formatted message. Null removes the hook.
using fw_log_hook = void (*)(int level, const char *func, const char *file, int line,
                             const char *text);
void fw_set_log_hook(fw_log_hook hook);

// Ends app_run after the current callback (also what SIGTERM and SIGINT do).
void fw_stop();

// ---- clocks ---------------------------------------------------------------------------------
// Milliseconds on the framework's clock (monotonic, or the manual clock in tests).
int64_t fw_now_ms();
// Wall-clock time in microseconds since 1970 (for dates and key times); on the manual clock
// a fixed calendar moment plus the manual time.
int64_t fw_wall_time_us();
// Switches to a manual clock that only moves through fw_advance; for tests. Resets time to 0.
void fw_use_manual_clock(bool on);
// Manual clock: moves time forward by ms, firing every due timer (and interval-timer tick) in
// order of expiry, each at its own expiry time. Returns the number of callbacks run.
int fw_advance(int64_t ms);
// Waits at most timeout_ms (0: do not wait) for readable descriptors and runs their callbacks
// once, then runs due timers. Returns the number of callbacks run, -1 on error.
int fw_poll_once(int timeout_ms);

// ---- the longest callback ----------------------------------------------------------------------
// The longest single callback (socket or timer) run since the last reset, timed on the real
// monotonic clock also under the manual one: what it was, and how long it took.
struct fw_callback_stat {
    const void *fn;  // the callback function, null when none ran
    bool timer;      // a timer's, else a descriptor's
    int64_t duration_ns;
    const char *name;  // the function that registered the descriptor or created the timer
};
fw_callback_stat fw_longest_callback();
void fw_reset_longest_callback();

// ---- status on demand ---------------------------------------------------------------------------
// The loop's figures since start: callbacks run, the longest one, timers armed now.
struct fw_loop_figures {
    uint64_t callbacks;
    fw_callback_stat longest;
    int timers_armed;
    // The longest without the waits for the simulated board's replies: on a PC every DSP
    // request is a round trip to another process, on the board an ioctl of microseconds.
    fw_callback_stat longest_own;
    // The longest in the loop thread's CPU time: the daemon's own work, neither the waits nor
    // the time the machine gave to other programs.
    fw_callback_stat longest_cpu;
};
fw_loop_figures fw_loop_stats();

// The CPU-time figures cost two system calls a callback and two a request to the simulated
// board: they are kept only once asked for (the daemon's --cpu-time), and read zero before.
void fw_set_cpu_time(bool on);
bool fw_cpu_time();

// Callbacks whose CPU time went over the loop's budget, by the function that registered the
// descriptor or created the timer. One time over can be the machine (a virtual machine's host
// taking the CPU, an interrupt); a callback that works too long is over every time it runs.
constexpr int64_t FW_CALLBACK_BUDGET_NS = 1000000;
constexpr int FW_OVER_BUDGET_KINDS = 16;  // the kinds kept; more are counted in the last
struct fw_over_budget {
    const char *name;
    bool timer;
    uint64_t times;
    int64_t longest_ns;  // CPU time
};
// Copies at most max kinds in the order first seen; returns how many.
int fw_over_budget_callbacks(fw_over_budget *out, int max);

// SIGUSR1 asks for the status report; the loop runs it, never the signal handler: the
// handler start-up installs (one log record per line), then the loop's figures. One report
// at once, then at most one every 5 s however many signals come.
using fw_status_handler = void (*)();
void fw_set_status_handler(fw_status_handler handler);
// What SIGUSR1 does, for tests and callers inside the loop.
void fw_request_status();

// Whether the timer waits to expire.
bool fw_timer_armed(const fw_timer *t);

// Milliseconds until the timer expires (rounded up), -1 when it is not armed; for tests, and
// for a program that turns the loop itself with fw_poll_once and must not wait past a timer.
int64_t fw_timer_remaining_ms(const fw_timer *t);
// Waits until the store's writer thread has written every change the loop handed it: its last
// result (0, or -1 with errno), -1 with ETIMEDOUT after timeout_ms. For tests only: it waits.
int fw_syscfg_wait_written(int timeout_ms);

// Forgets every registration, timer and interval timer and returns to defaults; for tests.
void fw_reset();
