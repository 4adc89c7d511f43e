// Starting the device's outside programs: never waited for, never blocking the loop.
#include "utils/outside_programs.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "platform/framework.h"
#include "utils/config_helpers.h"

int spawn_detached(const char *path, char *const argv[]) {
    char resolved[512];
    fw_path(resolved, sizeof resolved, path);
    // The child only execs or exits, which is all vfork allows. Nobody waits for it: with
    // SIGCHLD ignored it leaves no zombie, and a program that cannot start just ends with 0.
    // Signals stay blocked until the child has dropped the framework's handlers: a SIGTERM
    // caught by the child while it still shares the daemon's memory would stop the daemon.
    // The daemon ignores SIGPIPE and SIGCHLD, and an ignored signal stays ignored across
    // exec: a program written as a shell pipeline would get EPIPE instead of ending, and one
    // that waits for its own children would find none. The child starts with both at default.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid = vfork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execv(resolved, argv);
        _exit(0);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid < 0 ? -1 : pid;
}

void reload_dsp(int group) {
    if (reload_count() <= 0) return;
    char arg0[] = "reload_dsp";
    char number[16];
    std::snprintf(number, sizeof number, "%d", group);
    char *const argv[] = {arg0, number, nullptr};
    spawn_detached("/usr/bin/reload_dsp", argv);
}
