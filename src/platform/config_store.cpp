#include "platform/config_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "platform/framework.h"
#include "platform/unique_fd.h"

namespace {

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads the whole file; false with errno set on failure.
bool read_all(int fd, std::string &out) {
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, std::size_t(n));
    }
}

bool write_all(int fd, const std::string &text) {
    const char *p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= std::size_t(n);
    }
    return true;
}

// One line of the file: its text without the line end, and the key when it holds one.
struct line_view {
    std::string_view text;
    std::string_view key;
    std::string_view value;
    bool entry = false;      // KEY=VALUE
    bool malformed = false;  // neither an entry nor blank nor a comment
};

template <typename F>
void for_each_line(const std::string &text, F &&f) {
    std::size_t pos = 0;
    int number = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string_view l(text.data() + pos, end - pos);
        ++number;
        line_view v;
        v.text = l;
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        std::size_t first = l.find_first_not_of(" \t");
        if (first != std::string_view::npos && l[first] != '#') {
            std::size_t eq = l.find('=');
            if (eq == std::string_view::npos || eq == 0) {
                v.malformed = true;
            } else {
                v.entry = true;
                v.key = l.substr(0, eq);
                v.value = l.substr(eq + 1);
            }
        }
        f(number, v);
        pos = end + 1;
    }
}

uint64_t mix(uint64_t h, std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return (h ^ 0xff) * 1099511628211ull;
}

}  // namespace

config_store::config_store() {
    result_.reserve(256);
}

config_store::config_store(const char *path) : config_store() {
    set_path(path);
}

void config_store::set_path(const char *path) {
    const char *p = path ? path : "";
    if (path_ == p) return;  // compared in place: lookups call this and must not allocate
    flush();                 // staged changes belong to the file they were made for
    path_ = p;
    values_.clear();
    text_.clear();
    seen_ = file_id{};
    loaded_ = false;
    racy_ = false;
    missing_logged_ = false;
    faults_logged_ = 0;
}

bool config_store::valid_key(const char *key) {
    return key && *key && *key != '#' && !std::strpbrk(key, "=\r\n");
}

bool config_store::valid_value(const char *value) {
    return value && !std::strpbrk(value, "\r\n");
}

void config_store::parse(const std::string &text, values_map &out, bool log_faults) {
    out.clear();
    uint64_t faults = 14695981039346656037ull;
    bool any = false;
    for_each_line(text, [&](int, const line_view &v) {
        if (v.entry) {
            // A key given twice: the later line wins, as when the file is read top-down.
            auto it = out.find(v.key);
            if (it == out.end())
                out.emplace(std::string(v.key), std::string(v.value));
            else
                it->second.assign(v.value);
        } else if (v.malformed) {
            faults = mix(faults, v.text);
            any = true;
        }
    });
    if (!log_faults) return;
    if (!any) {
        faults_logged_ = 0;
        return;
    }
    // Every re-read would repeat the same complaint; say it again only when it changes.
    if (faults == faults_logged_) return;
    faults_logged_ = faults;
    for_each_line(text, [&](int number, const line_view &v) {
        if (v.malformed) ATA_LOG(2, "%s:%d: line without '=' skipped", path_.c_str(), number);
    });
}

void config_store::note_missing() {
    if (missing_logged_) return;
    missing_logged_ = true;
    if (errno == ENOENT)
        ATA_LOG(4, "configuration store %s not found: starting empty", path_.c_str());
    else
        ATA_LOG(2, "configuration store %s unreadable (%m): starting empty", path_.c_str());
}

void config_store::adopt(const std::string &text, const file_id &id) {
    // A re-read that finds what was read before (the usual case in the racy window below)
    // keeps the parsed keys: no parse, no allocation.
    if (!loaded_ || !seen_.exists || text != text_) {
        parse(text, values_, true);
        text_.assign(text);
    }
    seen_ = id;
    loaded_ = true;
    missing_logged_ = false;
    // A later write within the same tick of the file system's clock could leave size, inode
    // and time as they are now; until the clock has moved past the file's time, look again at
    // every lookup. File systems that keep only whole seconds (jffs2, ext3; their times have no
    // nanoseconds) make that the rest of the second; the others a few clock ticks.
    timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (id.mtime.tv_nsec == 0) {
        racy_ = now.tv_sec <= id.mtime.tv_sec;
    } else {
        constexpr int64_t kTickMarginNs = 20'000'000;
        int64_t now_ns = int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        int64_t file_ns = int64_t(id.mtime.tv_sec) * 1'000'000'000 + id.mtime.tv_nsec;
        racy_ = now_ns <= file_ns + kTickMarginNs;
    }
}

void config_store::refresh() {
    struct stat st;
    if (::stat(path_.c_str(), &st) < 0) {
        int err = errno;
        if (err == ENOENT || !loaded_) {
            // Gone: the keys went with it. Unreadable at the first look: nothing to keep.
            values_.clear();
            seen_ = file_id{};
            loaded_ = true;
            racy_ = false;
        }
        errno = err;
        note_missing();
        return;
    }
    if (loaded_ && !racy_ && seen_.exists && seen_.dev == st.st_dev && seen_.ino == st.st_ino &&
        seen_.size == st.st_size && same_time(seen_.mtime, st.st_mtim))
        return;
    unique_fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    std::string &text = scratch_;  // its room is kept from one read to the next
    struct stat fst;
    bool ok = fd && ::fstat(fd.get(), &fst) == 0;
    if (ok && !S_ISREG(fst.st_mode)) {
        ok = false;
        errno = EISDIR;
    }
    if (!ok || !read_all(fd.get(), text)) {
        int err = errno;
        if (!loaded_) {
            values_.clear();
            loaded_ = true;
        }
        // Keep the keys last read; try again next time.
        seen_ = file_id{};
        errno = err;
        note_missing();
        return;
    }
    adopt(text, file_id{true, fst.st_dev, fst.st_ino, fst.st_size, fst.st_mtim});
}

const char *config_store::get(const char *key) {
    if (!key) return nullptr;
    if (const change *c = staged(key)) {
        // Written at the end of this turn; the caller sees it now.
        if (!c->present) return nullptr;
        result_.assign(c->value);
        return result_.c_str();
    }
    refresh();
    auto it = values_.find(std::string_view(key));
    if (it == values_.end()) return nullptr;
    result_.assign(it->second);
    return result_.c_str();
}

std::vector<std::pair<std::string, std::string>> config_store::list() {
    refresh();
    return {values_.begin(), values_.end()};
}

bool config_store::check(const char *key, const char *value) const {
    if (!valid_key(key)) {
        ATA_LOG(2, "refusing to store key '%s' in %s: empty, or holds '=' or a line break",
                key ? key : "(null)", path_.c_str());
        errno = EINVAL;
        return false;
    }
    if (value && !valid_value(value)) {
        ATA_LOG(2, "refusing to store %s in %s: the value holds a line break", key, path_.c_str());
        errno = EINVAL;
        return false;
    }
    return true;
}

bool config_store::status_key(std::string_view key) {
    if (key == "WD_TIMER") return true;
    constexpr std::string_view line = "STATUS_LINE";
    if (key.size() <= line.size() || key.substr(0, line.size()) != line) return false;
    return key.substr(line.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

int config_store::set(const char *key, const char *value) {
    if (!check(key, value)) return -1;
    change c{key, value != nullptr, value ? value : ""};
    return write_changes(&c, 1, true);
}

int config_store::stage(const char *key, const char *value) {
    if (!check(key, value)) return -1;
    for (change &c : staged_) {
        if (c.key == key) {
            c.present = value != nullptr;
            c.value.assign(value ? value : "");
            return 0;
        }
    }
    staged_.push_back({key, value != nullptr, value ? value : ""});
    return 0;
}

int config_store::flush() {
    if (staged_.empty()) return 0;
    std::vector<change> changes;
    changes.swap(staged_);
    bool sync = false;
    for (const change &c : changes) sync = sync || !status_key(c.key);
    return write_changes(changes.data(), changes.size(), sync);
}

void config_store::discard_staged() {
    staged_.clear();
}

const config_store::change *config_store::staged(std::string_view key) const {
    for (const change &c : staged_)
        if (c.key == key) return &c;
    return nullptr;
}

int config_store::write_changes(const change *changes, std::size_t n, bool sync) {
    // Writers take the lock, then read the file afresh, so a change another process made
    // just before is kept.
    unique_fd lock = take_lock();
    if (!lock) return -1;
    remove_leftovers();
    current_file old;
    if (!read_current(old)) return -1;
    std::string text;
    if (!render(old.text, changes, n, text)) {
        adopt(old.text, old.id);  // nothing changes: the file stays untouched
        return 0;
    }
    return replace(text, old, sync);
}

unique_fd config_store::take_lock() const {
    std::string lock = lock_path();
    unique_fd lk(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lk) {
        ATA_LOG(1, "cannot open lock file %s: %m", lock.c_str());
        return lk;
    }
    while (::flock(lk.get(), LOCK_EX) < 0) {
        if (errno != EINTR) {
            ATA_LOG(1, "cannot lock %s: %m", lock.c_str());
            return unique_fd();
        }
    }
    return lk;
}

void config_store::remove_leftovers() const {
    // A writer killed between creating its temporary file and the rename left it behind,
    // a full copy of the store. Only a writer holding the lock creates one, so under the
    // lock every such name is a leftover.
    std::size_t slash = path_.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
    std::string prefix = path_.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = ::readdir(d)) {
        std::string_view name(e->d_name);
        if (!temporary_name(name, prefix)) continue;
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0)
            ATA_LOG(4, "removed %s%s left by an interrupted write", dir.c_str(), e->d_name);
    }
    ::closedir(d);
}

bool config_store::temporary_name(std::string_view name, std::string_view prefix) {
    // mkstemp's six characters after "ata.conf.", as make_temporary creates.
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
    for (char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

bool config_store::read_current(current_file &out) const {
    unique_fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (in) {
        struct stat st;
        if (::fstat(in.get(), &st) < 0 || !read_all(in.get(), out.text)) {
            ATA_LOG(1, "cannot read %s: %m", path_.c_str());
            return false;
        }
        out.id = file_id{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
        out.mode = st.st_mode;
        out.uid = st.st_uid;
        out.gid = st.st_gid;
        return true;
    }
    if (errno == ENOENT) return true;  // a new store
    // Rewriting a file we cannot read would throw its keys away.
    ATA_LOG(1, "cannot read %s: %m", path_.c_str());
    return false;
}

bool config_store::render(const std::string &old_text, const change *changes, std::size_t n,
                          std::string &text) {
    std::vector<bool> placed(n, false);
    auto find = [&](std::string_view key) -> std::size_t {
        for (std::size_t i = 0; i < n; ++i)
            if (changes[i].key == key) return i;
        return n;
    };
    std::size_t extra = 0;
    for (std::size_t i = 0; i < n; ++i)
        extra += changes[i].key.size() + changes[i].value.size() + 2;
    text.clear();
    text.reserve(old_text.size() + extra);
    bool changed = false;
    for_each_line(old_text, [&](int, const line_view &v) {
        std::size_t i = v.entry ? find(v.key) : n;
        if (i == n) {
            // Everything else, comments and lines we cannot parse included, stays as it was.
            text.append(v.text).append("\n");
            return;
        }
        const change &c = changes[i];
        if (c.present && !placed[i]) {
            placed[i] = true;
            if (v.value != c.value || v.text.size() != c.key.size() + 1 + c.value.size())
                changed = true;
            text.append(c.key).append("=").append(c.value).append("\n");
        } else {
            changed = true;  // removed, or a duplicate of the line just written
        }
    });
    for (std::size_t i = 0; i < n; ++i) {
        if (!changes[i].present || placed[i]) continue;
        changed = true;
        text.append(changes[i].key).append("=").append(changes[i].value).append("\n");
    }
    return changed;
}

int config_store::replace(const std::string &text, const current_file &old, bool sync) {
    std::string tmp = path_ + ".XXXXXX";
    // mkostemp creates the file 0600: until the rename it is a copy of the store, passwords
    // included, whatever the store's own mode.
    unique_fd out(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!out) {
        ATA_LOG(1, "cannot create a temporary file beside %s: %m", path_.c_str());
        return -1;
    }
    auto fail = [&](const char *what) {
        int err = errno;
        ATA_LOG(1, "cannot %s %s: %m", what, tmp.c_str());
        ::unlink(tmp.c_str());
        errno = err;
        return -1;
    };
    if (!write_all(out.get(), text)) return fail("write");
    if (old.id.exists) {
        // The replacement keeps the owner and permissions of the file it replaces, given
        // only once the text is in.
        (void)!::fchown(out.get(), old.uid, old.gid);
        ::fchmod(out.get(), old.mode & 07777);
    }
    if (sync && ::fsync(out.get()) < 0) return fail("sync");
    struct stat st;
    if (::fstat(out.get(), &st) < 0) return fail("stat");
    if (::rename(tmp.c_str(), path_.c_str()) < 0) {
        int err = errno;
        ATA_LOG(1, "cannot replace %s: %m", path_.c_str());
        ::unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    if (sync) sync_directory();
    adopt(text, file_id{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim});
    return 0;
}

void config_store::sync_directory() const {
    // Makes the rename itself durable.
    std::string dir = path_.substr(0, path_.find_last_of('/') + 1);
    unique_fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
}
