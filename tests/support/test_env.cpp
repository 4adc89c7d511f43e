/*
 * Gives a test its own root directory, a freshly reset framework on a manual clock, and a record
 * of the log. The constructor builds the directory tree, then points the framework's root and
 * config path into it; the destructor resets the framework and globals again and deletes the tree.
 * The log hook is a plain function, so it reaches the object through current_env, which allows for
 * one live test_env at a time.
 */
#include "test_env.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/startup.h"
#include "cid/cid_receive.h"
#include "platform/framework.h"

static test_env *current_env = nullptr;

static void capture(int level, const char *func, const char *file, int, const char *text) {
    if (current_env) current_env->logs.push_back({level, func, file, text});
}

test_env::test_env() {
    char tmpl[] = "/tmp/ataut.XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char *d : {"/etc", "/tmp", "/dev", "/usr/au/digit", "/usr/bin"})
        std::filesystem::create_directories(root_ + d);
    fw_reset();
    fw_set_root(root_.c_str());
    fw_set_config_path((root_ + "/etc/ata.conf").c_str());
    fw_use_manual_clock(true);
    ata_reset_globals();
    current_env = this;
    fw_set_log_hook(capture);
}

test_env::~test_env() {
    // Unhooked first, so that messages logged during the resets are not captured.
    fw_set_log_hook(nullptr);
    current_env = nullptr;
    fw_reset();
    ata_reset_globals();
    // With an error_code, remove_all reports failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

std::string test_env::path(const std::string &daemon_path) const {
    return root_ + daemon_path;
}

void test_env::set_cfg(const std::string &key, const std::string &value) {
    setsyscfg(key.c_str(), value.c_str());
}

void test_env::unset_cfg(const std::string &key) {
    setsyscfg(key.c_str(), nullptr);
}

void test_env::write_file(const std::string &daemon_path, const std::string &content) {
    std::filesystem::create_directories(std::filesystem::path(path(daemon_path)).parent_path());
    std::ofstream(path(daemon_path), std::ios::binary) << content;
    // Whatever the umask: files that must not be writable by others (the digit map) are not.
    std::filesystem::permissions(path(daemon_path), std::filesystem::perms(0644));
}

bool test_env::logged(const std::string &text) const {
    return count_logged(text) > 0;
}

int test_env::count_logged(const std::string &text) const {
    int n = 0;
    // Counts log records, not occurrences: text found twice in one record adds 1.
    for (auto &r : logs)
        if (r.text.find(text) != std::string::npos) ++n;
    return n;
}
