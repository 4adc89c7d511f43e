// getsyscfg/setsyscfg: the framework's store, at the path --config gave (or the default).
#include "platform/config_store.h"
#include "platform/framework.h"
#include "platform/fw_internal.h"

namespace {

config_store &store() {
    static config_store &s = *new config_store;  // never destroyed, like the framework
    // Follows fw_set_config_path and --root: a new path makes the next lookup read that file.
    s.set_path(fw_config_path());
    return s;
}

}  // namespace

const char *getsyscfg(const char *key) {
    return store().get(key);
}

int setsyscfg(const char *key, const char *value) {
    return store().set(key, value);
}

void fw_syscfg_reset() {
    store().set_path("");
}
