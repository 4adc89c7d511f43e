// The configuration store: a text file of KEY=VALUE lines shared with the other processes of
// the device. Lookups follow changes other processes make; writes replace the file atomically
// and durably under a lock, so concurrent writers of different keys lose nothing and a power
// cut leaves the old store or the new one. A write either goes out at once (set), or is staged
// and goes out with every other staged change in one rewrite: at once (flush), or by a writer
// thread while the caller goes on (flush_async), which the daemon's loop does at each turn.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/store_watch.h"
#include "platform/unique_fd.h"

class config_store {
  public:
    // The largest store read or written, in bytes: twenty times a board's full store, small
    // enough to be read, parsed and rewritten in well under a millisecond of the loop.
    static constexpr std::size_t MAX_BYTES = 64 * 1024;

    config_store();
    explicit config_store(const char *path);
    ~config_store();
    config_store(const config_store &) = delete;
    config_store &operator=(const config_store &) = delete;

    // Another file: the next lookup reads it. Staged and unwritten changes go to the old one
    // first.
    void set_path(const char *path);
    const std::string &path() const { return path_; }

    // Null for an absent key, "" for a present empty one. The text is this store's copy and
    // stays valid until the next get on the same store. A change staged or handed to the
    // writer is seen at once. While the file is unchanged a lookup allocates nothing and
    // costs one read of the watch (none at all in a loop turn, see loop_turn), or one stat
    // where the file cannot be watched.
    const char *get(const char *key);

    // Stores value for key (a null value removes the key) now, synced to the disk with its
    // directory. Returns 0, or -1 with errno set and a log record when the key or value
    // cannot be stored or the file cannot be written. Staged changes stay staged.
    int set(const char *key, const char *value);

    // Records value for key (null: remove) to be written by the next flush; a later stage of
    // the same key replaces it. -1 with errno EINVAL and a log record for a key or value set
    // would refuse; nothing touches the file.
    int stage(const char *key, const char *value);
    // Writes every staged change in one locked, synced rewrite (none when nothing differs from
    // the file), after whatever the writer thread still holds. The changes are gone
    // afterwards, written or not; -1 as for set.
    int flush();
    // Hands the staged changes to the writer thread (started at the first call) and returns
    // at once: it writes them in order, and what piles up meanwhile in one rewrite.
    void flush_async();
    // Waits until everything handed to the writer is written: the result of its last
    // rewrite (0, or -1 with errno), or -1 with ETIMEDOUT after timeout_ms.
    int wait_written(int timeout_ms);
    // Takes in what the writer has written since: its log records, and the file answers for
    // the changes it wrote. Lookups do it too; the loop does at the end of each turn.
    void collect();
    bool has_staged() const { return !staged_.empty(); }
    // Forgets the staged changes unwritten; for tests.
    void discard_staged();

    // Inside the event loop's turn the watch is read by the loop when it becomes readable
    // (watch_fd, watch_readable), so lookups cost no system call; outside one each lookup
    // reads it.
    int watch_fd() const { return watch_.fd(); }
    void watch_readable();
    void loop_turn(bool in_turn) { loop_turn_ = in_turn; }
    // Looks at the file with stat at each lookup instead of watching it, as where inotify is
    // missing; for tests.
    void use_watch(bool on);

    // "STATUS_LINE<digits>" and "WD_TIMER": status the daemon writes again at every login
    // (written as durably as every other key).
    static bool status_key(std::string_view key);
    // Every key and value, in key order, as the file holds them now.
    std::vector<std::pair<std::string, std::string>> list();

    // A key is non-empty, without '=', CR or LF, and does not start with '#'; a value has no
    // CR or LF. Anything else could not be read back as written.
    static bool valid_key(const char *key);
    static bool valid_value(const char *value);
    // A writer's temporary file for the store at path ("." + name + ".ata-XXXXXX.tmp" beside
    // it): the only names the clean-up removes.
    static bool temporary_name(std::string_view name, std::string_view store_name);

    // The lock file beside the store that writers hold while they replace it.
    std::string lock_path() const { return path_ + ".lock"; }

    struct change {
        std::string key;
        bool present;  // false: remove the key
        std::string value;
    };
    // A record the write wants logged, kept until the thread that owns the log logs it.
    struct note {
        int level;
        std::string text;
    };
    // One locked, synced rewrite of the file at path with the changes in; touches nothing of
    // a store object, so the writer thread runs it. clean: remove leftover temporary files
    // first. 1 when the file was replaced, 0 when nothing changed, -1 with errno on failure.
    static int write_file(const std::string &path, const change *changes, std::size_t n, bool clean,
                          std::vector<note> &notes);

  private:
    struct file_id {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec mtime{};
    };
    using values_map = std::map<std::string, std::string, std::less<>>;
    struct unwritten {
        change c;
        uint64_t gen;  // the hand-off that carries it
    };
    struct writer;

    bool check(const char *key, const char *value) const;
    const change *pending(std::string_view key) const;
    writer *own_writer(bool start);
    // The write in the calling thread, where no writer thread runs.
    int write_now(const change *changes, std::size_t n);
    void log_notes(std::vector<note> &notes) const;

    void refresh();
    bool changed_since_read();
    void read_file();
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
    std::vector<unwritten> unwritten_;  // handed to the writer, not yet known written
    uint64_t handed_ = 0;               // generation of the last hand-off
    uint64_t collected_ = 0;            // the writer's last rewrite this side has taken in

    store_watch watch_;
    bool watch_on_ = true;
    bool watched_ = false;  // the watch covers path_
    bool dirty_ = true;     // the watch saw a change not yet read
    bool loop_turn_ = false;
    bool cleaned_ = false;  // leftovers of path_ removed by a write of this process

    std::unique_ptr<writer> writer_;
};
