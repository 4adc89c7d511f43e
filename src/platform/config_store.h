// The configuration store: a text file of KEY=VALUE lines shared with the other processes of
// the device. Lookups follow changes other processes make; writes replace the file atomically
// under a lock, so concurrent writers of different keys lose nothing. A write either goes out
// at once and durably (set), or is staged and goes out with every other staged change in one
// rewrite (stage, then flush): the daemon's status writes of one loop turn.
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

#include "platform/unique_fd.h"

class config_store {
  public:
    config_store();
    explicit config_store(const char *path);

    // Another file: the next lookup reads it. Staged changes are flushed to the old one first.
    void set_path(const char *path);
    const std::string &path() const { return path_; }

    // Null for an absent key, "" for a present empty one. The text is this store's copy and
    // stays valid until the next get on the same store. While the file is unchanged a
    // lookup costs one stat and allocates nothing. A staged change is seen at once.
    const char *get(const char *key);

    // Stores value for key (a null value removes the key) now, synced to the disk with its
    // directory. Returns 0, or -1 with errno set and a log record when the key or value
    // cannot be stored or the file cannot be written. Staged changes stay staged.
    int set(const char *key, const char *value);

    // Records value for key (null: remove) to be written by the next flush; a later stage of
    // the same key replaces it. -1 with errno EINVAL and a log record for a key or value set
    // would refuse; nothing touches the file.
    int stage(const char *key, const char *value);
    // Writes every staged change in one locked rewrite (none when nothing differs from the
    // file), synced unless every change is to a status key. The changes are gone afterwards,
    // written or not; -1 as for set.
    int flush();
    bool has_staged() const { return !staged_.empty(); }
    // Forgets the staged changes unwritten; for tests.
    void discard_staged();

    // "STATUS_LINE<digits>" and "WD_TIMER": status the daemon writes again at every login,
    // so a write of these alone is not synced to the disk (a power loss may lose it).
    static bool status_key(std::string_view key);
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
    struct change {
        std::string key;
        bool present;  // false: remove the key
        std::string value;
    };
    struct current_file {
        std::string text;
        file_id id;  // id.exists false: no store yet
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
    };

    bool check(const char *key, const char *value) const;
    const change *staged(std::string_view key) const;
    // The write: lock, remove leftovers, read, render, replace.
    int write_changes(const change *changes, std::size_t n, bool sync);
    unique_fd take_lock() const;
    void remove_leftovers() const;
    static bool temporary_name(std::string_view name, std::string_view prefix);
    bool read_current(current_file &out) const;
    // The old text with the changes in; false when it is the old text as it was.
    static bool render(const std::string &old_text, const change *changes, std::size_t n,
                       std::string &text);
    int replace(const std::string &text, const current_file &old, bool sync);
    void sync_directory() const;

    void refresh();
    void adopt(const std::string &text, const file_id &id);
    void note_missing();
    void parse(const std::string &text, values_map &out, bool log_faults);

    std::string path_;
    values_map values_;
    std::string text_;     // the text values_ was parsed from
    std::string scratch_;  // the last text read
    std::string result_;
    file_id seen_;
    bool loaded_ = false;
    bool racy_ = false;            // file changed within the clock tick we read it in
    bool missing_logged_ = false;  // said once that the file is missing or unreadable
    uint64_t faults_logged_ = 0;   // fingerprint of the malformed lines last reported
    std::vector<change> staged_;
};
