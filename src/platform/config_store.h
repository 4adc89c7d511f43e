// The configuration store: a text file of KEY=VALUE lines shared with the other processes of
// the device. Lookups follow changes other processes make; writes replace the file atomically
// under a lock, so concurrent writers of different keys lose nothing.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class config_store {
  public:
    config_store();
    explicit config_store(const char *path);

    // Another file: the next lookup reads it.
    void set_path(const char *path);
    const std::string &path() const { return path_; }

    // Null for an absent key, "" for a present empty one. The text is this store's copy and
    // stays valid until the next get on the same store. While the file is unchanged a
    // lookup costs one stat and allocates nothing.
    const char *get(const char *key);

    // Stores value for key (a null value removes the key). Returns 0, or -1 with errno set
    // and a log record when the key or value cannot be stored or the file cannot be written.
    int set(const char *key, const char *value);

    // Every key and value, in key order, as the file holds them now.
    std::vector<std::pair<std::string, std::string>> list();

    // A key is non-empty, without '=', CR or LF, and does not start with '#'; a value has no
    // CR or LF. Anything else could not be read back as written.
    static bool valid_key(const char *key);
    static bool valid_value(const char *value);

    // The lock file beside the store that writers hold while they replace it.
    std::string lock_path() const { return path_ + ".lock"; }

  private:
    struct file_id {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
    };
    using values_map = std::map<std::string, std::string, std::less<>>;

    void refresh();
    void adopt(const std::string &text, const file_id &id);
    void note_missing();
    void parse(const std::string &text, values_map &out, bool log_faults);

    std::string path_;
    values_map values_;
    std::string result_;
    file_id seen_;
    bool loaded_ = false;
    bool racy_ = false;            // file changed within the second we read it in
    bool missing_logged_ = false;  // said once that the file is missing or unreadable
    uint64_t faults_logged_ = 0;   // fingerprint of the malformed lines last reported
};
