// The fuzz harnesses' daemon surroundings: a root of their own in memory, removed at exit, the
// manual clock, a silent log, and every global of the daemon at its start value.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/startup.h"
#include "platform/framework.h"

// tmpl is a mkdtemp template that lives as long as the process ("/dev/shm/atafuzz.XXXXXX").
inline void fuzz_root(char *tmpl) {
    static char *dir = nullptr;
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    if (mkdir((std::string(dir) + "/tmp").c_str(), 0755) != 0) std::abort();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    fw_set_root(dir);
    fw_set_config_path((std::string(dir) + "/ata.conf").c_str());
    fw_use_manual_clock(true);
    fw_set_log_level(0);
    fw_set_log_hook([](int, const char *, const char *, int, const char *) {});
    ata_reset_globals();
}
