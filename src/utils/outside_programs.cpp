// Starting the device's outside programs: never waited for, never blocking the loop.
#include "utils/outside_programs.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/framework.h"
#include "utils/config_helpers.h"

namespace {

// The vfork below holds its caller until the child has exec'd the program, which on the
// device takes milliseconds: the loop hands each start to a launcher thread instead, in order,
// through a pipe of fixed-size requests (one write each, so never torn).
constexpr int MAX_ARGS = 7;
constexpr std::size_t ARG_SIZE = 64;
struct launch_request {
    char path[512];
    char args[MAX_ARGS][ARG_SIZE];
    int argc;
};
static_assert(sizeof(launch_request) <= PIPE_BUF, "a request must be one atomic pipe write");

// How much nicer than the daemon the launcher and the programs it starts run: on a single-core
// board a program being loaded must not take the CPU from the loop waiting for a board reply.
constexpr int LAUNCH_NICENESS = 10;

// Starts asked for in this loop turn, handed to the launcher at its end: a seizure's set_gain
// goes out after the turn's board requests and its answer to the agent.
constexpr int MAX_WAITING = 16;
launch_request waiting[MAX_WAITING];
int waiting_count = 0;

int launch_pipe[2] = {-1, -1};
std::atomic<unsigned long> queued{0};
// Counted by the launcher under the lock, so that a test can wait for it on the condition.
std::mutex launched_lock;
std::condition_variable launched_cv;
unsigned long launched = 0;

int start_child(const char *resolved, char *const argv[]) {
    // The child only execs or exits, which is all vfork allows. Nobody waits for it: with
    // SIGCHLD ignored it leaves no zombie, and a program that cannot start just ends with 0.
    // Signals stay blocked until the child has dropped the framework's handlers: a SIGTERM
    // caught by the child while it still shares the daemon's memory would stop the daemon.
    // The daemon ignores SIGPIPE and SIGCHLD, and an ignored signal stays ignored across
    // exec: a program written as a shell pipeline would get EPIPE instead of ending, and one
    // that waits for its own children would find none. The child starts with both at default
    // and no signal blocked (the launcher blocks them all for itself).
    sigset_t all, old, none;
    sigemptyset(&none);
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t pid = vfork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(resolved, argv);
        _exit(0);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return pid < 0 ? -1 : pid;
}

void *launcher(void *) {
    // Linux keeps a niceness per thread, and children inherit the one of the thread that
    // starts them.
    pid_t self = pid_t(syscall(SYS_gettid));
    errno = 0;
    int nice_now = getpriority(PRIO_PROCESS, id_t(self));
    if (errno == 0) setpriority(PRIO_PROCESS, id_t(self), nice_now + LAUNCH_NICENESS);
    launch_request r;
    for (;;) {
        ssize_t n = read(launch_pipe[0], &r, sizeof r);
        if (n < 0 && errno == EINTR) continue;
        if (n != ssize_t(sizeof r)) return nullptr;
        char *argv[MAX_ARGS + 1];
        for (int i = 0; i < r.argc; ++i) argv[i] = r.args[i];
        argv[r.argc] = nullptr;
        start_child(r.path, argv);
        {
            std::lock_guard<std::mutex> hold(launched_lock);
            ++launched;
        }
        launched_cv.notify_all();
    }
}

// The launcher with every signal blocked, so the loop's thread gets them all. False when it
// cannot run: the caller starts the program itself.
bool launcher_running() {
    static int state = 0;  // 0 not tried, 1 running, -1 failed
    if (state != 0) return state > 0;
    state = -1;
    if (pipe2(launch_pipe, O_CLOEXEC) < 0) return false;
    fcntl(launch_pipe[1], F_SETFL, O_NONBLOCK);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    bool ok = pthread_create(&t, &attr, launcher, nullptr) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (!ok) {
        close(launch_pipe[0]);
        close(launch_pipe[1]);
        return false;
    }
    state = 1;
    return true;
}

// The request for the launcher; false when the program or its arguments do not fit one.
bool make_request(launch_request *r, const char *resolved, char *const argv[]) {
    std::memset(r, 0, sizeof *r);
    if (std::strlen(resolved) >= sizeof r->path) return false;
    std::strcpy(r->path, resolved);
    for (r->argc = 0; argv[r->argc]; ++r->argc) {
        if (r->argc == MAX_ARGS || std::strlen(argv[r->argc]) >= ARG_SIZE) return false;
        std::strcpy(r->args[r->argc], argv[r->argc]);
    }
    return true;
}

void start_here(const launch_request &r) {
    char *argv[MAX_ARGS + 1];
    for (int i = 0; i < r.argc; ++i) argv[i] = const_cast<char *>(r.args[i]);
    argv[r.argc] = nullptr;
    start_child(r.path, argv);
}

// Hands one request to the launcher; starts it here when the launcher cannot take it.
void hand_over(const launch_request &r) {
    if (launcher_running()) {
        queued.fetch_add(1);
        if (write(launch_pipe[1], &r, sizeof r) == ssize_t(sizeof r)) return;
        queued.fetch_sub(1);  // the pipe is full: start it here rather than lose it
    }
    start_here(r);
}

void hand_over_waiting(void *) {
    for (int i = 0; i < waiting_count; ++i) hand_over(waiting[i]);
    waiting_count = 0;
}

}  // namespace

int spawn_detached(const char *path, char *const argv[]) {
    char resolved[512];
    fw_path(resolved, sizeof resolved, path);
    launch_request r;
    if (!make_request(&r, resolved, argv)) {
        hand_over_waiting(nullptr);  // the ones asked before go first
        return start_child(resolved, argv);
    }
    if (waiting_count == MAX_WAITING) hand_over_waiting(nullptr);
    waiting[waiting_count++] = r;
    fw_at_end_of_turn(hand_over_waiting, nullptr);  // at once when no callback runs
    return 0;
}

int spawn_waiting() {
    return waiting_count;
}

bool spawn_wait_launched(int timeout_ms) {
    unsigned long target = queued.load();
    std::unique_lock<std::mutex> hold(launched_lock);
    return launched_cv.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                [target] { return launched >= target; });
}

void reload_dsp(int group) {
    if (reload_count() <= 0) return;
    char arg0[] = "reload_dsp";
    char number[16];
    std::snprintf(number, sizeof number, "%d", group);
    char *const argv[] = {arg0, number, nullptr};
    spawn_detached("/usr/bin/reload_dsp", argv);
}
