// getsyscfg/setsyscfg: the framework's store, at the path --config gave (or the default).
#include "platform/syscfg.h"

#include <cstdlib>

#include "platform/config_store.h"
#include "platform/framework.h"
#include "platform/fw_internal.h"

namespace {

constexpr int WAIT_MS = 30000;  // a rewrite that takes longer has failed

config_store &raw_store() {
    static config_store &s = *new config_store;  // never destroyed, like the framework
    return s;
}

void flush_at_exit() {
    raw_store().flush();
}

config_store &store() {
    static bool exit_flush = std::atexit(flush_at_exit) == 0;
    (void)exit_flush;
    config_store &s = raw_store();
    // Follows fw_set_config_path and --root: a new path makes the next lookup read that file.
    s.set_path(fw_config_path());
    return s;
}

}  // namespace

const char *getsyscfg(const char *key) {
    return store().get(key);
}

int setsyscfg(const char *key, const char *value) {
    // Inside a callback of the loop the write waits for the end of the turn, so the keys one
    // event changes cost one rewrite; outside one (start-up) it goes out at once, after what
    // the writer still holds.
    config_store &s = store();
    if (s.stage(key, value) < 0) return -1;
    return fw_in_callback() ? 0 : s.flush();
}

void fw_syscfg_flush() {
    config_store &s = raw_store();
    s.loop_turn(false);
    if (s.has_staged()) {
        // The writer thread writes, syncs and renames while the loop goes on; on the manual
        // clock of the tests the turn ends once it has, so what a turn wrote is on the disk.
        s.flush_async();
        if (fw_clock_is_manual()) s.wait_written(WAIT_MS);
    }
    s.collect();
}

int fw_syscfg_wait_written(int timeout_ms) {
    return raw_store().wait_written(timeout_ms);
}

int fw_syscfg_watch_fd() {
    return raw_store().watch_fd();
}

void fw_syscfg_turn(bool watched, bool readable) {
    config_store &s = raw_store();
    s.loop_turn(watched);
    if (readable) s.watch_readable();
}

void fw_syscfg_reset() {
    raw_store().discard_staged();
    raw_store().set_path("");
}
