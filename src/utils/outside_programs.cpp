#include "utils/outside_programs.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "core/registry.h"
#include "fxo/fxo_channel.h"
#include "platform/framework.h"
#include "utils/config_helpers.h"

int spawn_detached(const char *path, char *const argv[]) {
    char resolved[512];
    fw_path(resolved, sizeof resolved, path);
    // The child only execs or exits, which is all vfork allows. Nobody waits for it: with
    // SIGCHLD ignored it leaves no zombie, and a program that cannot start just ends with 0.
    // Signals stay blocked until the child has dropped the framework's handlers: a SIGTERM
    // caught by the child while it still shares the daemon's memory would stop the daemon.
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    pid_t pid = vfork();
    if (pid == 0) {
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execv(resolved, argv);
        _exit(0);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid < 0 ? -1 : pid;
}

void set_gain(fxo_channel *ch, const char *name) {
    if (std::strcmp(ch->gain_state, name) == 0) return;  // the gains are already this set
    std::snprintf(ch->gain_state, sizeof ch->gain_state, "%s", name);

    char arg0[] = "set_gain";
    char id[16];
    std::snprintf(id, sizeof id, "%d", ch->id);
    char set[sizeof ch->gain_state];
    std::snprintf(set, sizeof set, "%s", name);
    char *const argv[] = {arg0, id, set, nullptr};

    ATA_LOG(4, "channel=%s state=%s", id, set);
    spawn_detached("/usr/bin/set_gain", argv);
}

void reload_dsp(int group) {
    if (reload_count() <= 0) return;
    char arg0[] = "reload_dsp";
    char number[16];
    std::snprintf(number, sizeof number, "%d", group);
    char *const argv[] = {arg0, number, nullptr};
    spawn_detached("/usr/bin/reload_dsp", argv);
}

void dsp_reload() {
    if (reload_count() <= 0) return;
    if (!all_lines_idle()) return;  // never while any line has a call
    for (int group = 1; group <= 2; ++group) {
        if (dsp_can_be_reloaded(group) == 1) {
            close_dsp_by_id(group);
            reload_dsp(group);
        }
    }
}
