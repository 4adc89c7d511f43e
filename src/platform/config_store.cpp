#include "platform/config_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    path_ = p;
    values_.clear();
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
    parse(text, values_, true);
    seen_ = id;
    loaded_ = true;
    missing_logged_ = false;
    // A later write within the same tick of the file system's clock could leave size, inode
    // and time as they are now; until the clock has moved past the file's second, look again at
    // every lookup. Whole seconds, because some file systems (jffs2, ext3) keep no finer time.
    timespec now;
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    racy_ = now.tv_sec <= id.mtime.tv_sec;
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
    std::string text;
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

int config_store::set(const char *key, const char *value) {
    if (!valid_key(key)) {
        ATA_LOG(2, "refusing to store key '%s' in %s: empty, or holds '=' or a line break",
                key ? key : "(null)", path_.c_str());
        errno = EINVAL;
        return -1;
    }
    if (value && !valid_value(value)) {
        ATA_LOG(2, "refusing to store %s in %s: the value holds a line break", key, path_.c_str());
        errno = EINVAL;
        return -1;
    }

    // Writers take the lock, then read the file afresh, so a change another process made
    // just before is kept.
    std::string lock = lock_path();
    unique_fd lk(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lk) {
        ATA_LOG(1, "cannot open lock file %s: %m", lock.c_str());
        return -1;
    }
    while (::flock(lk.get(), LOCK_EX) < 0) {
        if (errno != EINTR) {
            ATA_LOG(1, "cannot lock %s: %m", lock.c_str());
            return -1;
        }
    }

    std::string old_text;
    struct stat old_st {};
    bool existed = false;
    {
        unique_fd in(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (in) {
            if (::fstat(in.get(), &old_st) < 0 || !read_all(in.get(), old_text)) {
                ATA_LOG(1, "cannot read %s: %m", path_.c_str());
                return -1;
            }
            existed = true;
        } else if (errno != ENOENT) {
            // Rewriting a file we cannot read would throw its keys away.
            ATA_LOG(1, "cannot read %s: %m", path_.c_str());
            return -1;
        }
    }

    std::string text;
    text.reserve(old_text.size() + std::strlen(key) + (value ? std::strlen(value) : 0) + 2);
    std::string_view k(key);
    bool placed = false, changed = false;
    for_each_line(old_text, [&](int, const line_view &v) {
        if (v.entry && v.key == k) {
            if (value && !placed) {
                placed = true;
                if (v.value != value || v.text.size() != k.size() + 1 + std::strlen(value))
                    changed = true;
                text.append(key).append("=").append(value).append("\n");
            } else {
                changed = true;  // removed, or a duplicate of the line just written
            }
            return;
        }
        // Everything else, comments and lines we cannot parse included, stays as it was.
        text.append(v.text).append("\n");
    });
    if (value && !placed) {
        changed = true;
        text.append(key).append("=").append(value).append("\n");
    }
    if (!changed) {
        adopt(old_text,
              file_id{existed, old_st.st_dev, old_st.st_ino, old_st.st_size, old_st.st_mtim});
        return 0;
    }

    std::string tmp = path_ + ".XXXXXX";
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
    if (existed) {
        // The replacement keeps the owner and permissions of the file it replaces.
        (void)!::fchown(out.get(), old_st.st_uid, old_st.st_gid);
        ::fchmod(out.get(), old_st.st_mode & 07777);
    }
    if (!write_all(out.get(), text)) return fail("write");
    if (::fsync(out.get()) < 0) return fail("sync");
    struct stat st;
    if (::fstat(out.get(), &st) < 0) return fail("stat");
    if (::rename(tmp.c_str(), path_.c_str()) < 0) {
        int err = errno;
        ATA_LOG(1, "cannot replace %s: %m", path_.c_str());
        ::unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // Make the rename itself durable.
    std::string dir = path_.substr(0, path_.find_last_of('/') + 1);
    unique_fd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
    adopt(text, file_id{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim});
    return 0;
}
