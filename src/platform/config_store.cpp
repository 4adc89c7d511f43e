// The configuration store file: reading it when it changed, staged and direct writes under a
// lock, atomic and durable replacement, and the writer thread.
#include "platform/config_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/framework.h"
#include "platform/unique_fd.h"

namespace {

bool same_time(const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Reads the whole file, whose size fstat gave: a read shorter than asked is its end, so a
// file that did not grow meanwhile takes one read. More than cap bytes: false with EFBIG.
bool read_all(int fd, std::string &out, off_t size, std::size_t cap) {
    std::size_t want = size > 0 ? std::size_t(size) + 1 : 4096;
    if (want > cap + 1) want = cap + 1;
    std::size_t have = 0;
    for (;;) {
        out.resize(have + want);
        ssize_t n = ::read(fd, out.data() + have, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.resize(have);
            return false;
        }
        have += std::size_t(n);
        if (have > cap) {
            out.resize(have);
            errno = EFBIG;
            return false;
        }
        if (std::size_t(n) < want) break;
        want = 4096;
    }
    out.resize(have);
    return true;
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

__attribute__((format(printf, 3, 4))) void say(std::vector<config_store::note> &notes, int level,
                                               const char *fmt, ...) {
    char text[768];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    notes.push_back({level, text});
}

// Bumped in the child of every fork: a writer thread of the parent does not exist there.
std::atomic<unsigned> forks{0};
void count_fork() {
    forks.fetch_add(1, std::memory_order_relaxed);
}

// A writer inherited through a fork is never touched again (its mutex may be held by a thread
// that does not exist here); it is kept where it can still be found rather than freed.
void abandon(void *w) {
    static std::vector<void *> &kept = *new std::vector<void *>;
    kept.push_back(w);
}

constexpr int WRITE_WAIT_MS = 30000;  // a rewrite waited for (set, flush) that takes longer failed
constexpr int MAX_LINKS = 40;         // as the kernel follows them
constexpr char TEMP_MARK[] = ".ata-";
constexpr char TEMP_SUFFIX[] = ".tmp";
constexpr std::size_t TEMP_RANDOM = 6;  // mkostemps's XXXXXX

uint64_t mix(uint64_t h, std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return (h ^ 0xff) * 1099511628211ull;
}

}  // namespace

// The writer thread: takes the changes the loop hands over, in order, and writes what piled
// up while it wrote in one rewrite. It logs nothing itself (the log belongs to the loop): the
// records wait in notes until the loop takes them in.
struct config_store::writer {
    unsigned fork_count = forks.load(std::memory_order_relaxed);
    std::mutex m;
    std::condition_variable wake, done;
    std::vector<change> queue;  // one change per key, the latest
    std::string path;
    std::string cleaned;  // the file whose leftovers this writer has removed
    uint64_t queued = 0;  // generation of the last hand-off
    std::atomic<uint64_t> written{0};
    int rc = 0, err = 0;    // of the last rewrite
    bool replaced = false;  // some rewrite replaced the file since the loop last took them in
    std::vector<note> notes;
    bool stop = false;
    std::thread thread;

    // The thread's own, kept here rather than on its stack, so that a forked child (where the
    // thread is gone) can still find everything it holds.
    std::vector<change> batch;
    std::vector<note> out;
    std::string at;

    void run() {
        std::unique_lock<std::mutex> hold(m);
        for (;;) {
            wake.wait(hold, [&] { return stop || !queue.empty(); });
            if (queue.empty()) return;
            batch.swap(queue);
            queue.clear();
            at = path;
            uint64_t gen = queued;
            bool clean = cleaned != at;
            hold.unlock();
            out.clear();
            int r = write_file(at, batch.data(), batch.size(), clean, out);
            int e = errno;
            hold.lock();
            cleaned = at;
            rc = r < 0 ? -1 : 0;
            err = e;
            replaced = replaced || r > 0;
            for (note &n : out) notes.push_back(std::move(n));
            written.store(gen, std::memory_order_release);
            done.notify_all();
        }
    }
};

config_store::config_store() {
    result_.reserve(256);
    static bool hooked = pthread_atfork(nullptr, nullptr, count_fork) == 0;
    (void)hooked;
}

config_store::config_store(const char *path) : config_store() {
    set_path(path);
}

config_store::~config_store() {
    flush();
    writer *w = writer_.get();
    if (!w) return;
    if (w->fork_count != forks.load(std::memory_order_relaxed)) {
        abandon(writer_.release());  // the parent's: no thread to stop here, its lock untouchable
        return;
    }
    {
        std::lock_guard<std::mutex> hold(w->m);
        w->stop = true;
    }
    w->wake.notify_one();
    w->thread.join();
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
    watch_.clear();
    watched_ = false;
    dirty_ = true;
    cleaned_ = false;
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
    else if (errno == EFBIG)
        ATA_LOG(2, "configuration store %s is larger than its limit of %zu bytes: not read",
                path_.c_str(), MAX_BYTES);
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
    if (watched_) return;
    // Looking with stat: a later write within the same tick of the file system's clock could
    // leave size, inode and time as they are now; until the clock has moved past the file's
    // time, look again at every lookup. File systems that keep only whole seconds (jffs2,
    // ext3; their times have no nanoseconds) make that the rest of the second; the others a
    // few clock ticks.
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

void config_store::use_watch(bool on) {
    watch_on_ = on;
    if (!on) watch_.clear();
    watched_ = false;
    dirty_ = true;
}

void config_store::watch_readable() {
    if (watch_.drain()) dirty_ = true;
}

bool config_store::changed_since_read() {
    if (watch_on_) {
        // In a loop turn the loop has read the watch already; elsewhere read it now.
        if (watched_ && !loop_turn_ && watch_.drain()) dirty_ = true;
        if (!watched_ || !watch_.watching()) {
            watched_ = watch_.watch(path_);
            dirty_ = true;
        }
        if (watched_) {
            bool changed = dirty_ || !loaded_;
            dirty_ = false;
            return changed;
        }
    }
    // Nothing to watch with: compare the file with what was read last.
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
        return false;
    }
    return !(loaded_ && !racy_ && seen_.exists && seen_.dev == st.st_dev &&
             seen_.ino == st.st_ino && seen_.size == st.st_size &&
             same_time(seen_.mtime, st.st_mtim));
}

void config_store::refresh() {
    if (changed_since_read()) read_file();
}

void config_store::read_file() {
    unique_fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    std::string &text = scratch_;  // its room is kept from one read to the next
    struct stat fst;
    bool ok = fd && ::fstat(fd.get(), &fst) == 0;
    if (ok && !S_ISREG(fst.st_mode)) {
        ok = false;
        errno = EISDIR;
    }
    if (!ok || !read_all(fd.get(), text, fst.st_size, MAX_BYTES)) {
        int err = errno;
        if (err == ENOENT || !loaded_) values_.clear();  // gone, or nothing read yet
        loaded_ = true;
        seen_ = file_id{};
        // Unreadable: keep the keys last read, and try again at the next lookup.
        if (err != ENOENT && watched_) dirty_ = true;
        errno = err;
        note_missing();
        return;
    }
    adopt(text, file_id{true, fst.st_dev, fst.st_ino, fst.st_size, fst.st_mtim});
}

const char *config_store::get(const char *key) {
    if (!key) return nullptr;
    collect();
    if (const change *c = pending(key)) {
        // Written at the end of this turn, or by the writer thread now; the caller sees it.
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
    collect();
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
    constexpr std::string_view STATUS_LINE_PREFIX = "STATUS_LINE";
    if (key.size() <= STATUS_LINE_PREFIX.size() ||
        key.substr(0, STATUS_LINE_PREFIX.size()) != STATUS_LINE_PREFIX)
        return false;
    return key.substr(STATUS_LINE_PREFIX.size()).find_first_not_of("0123456789") ==
           std::string_view::npos;
}

void config_store::log_notes(std::vector<note> &notes) const {
    for (const note &n : notes) ATA_LOG(n.level, "%s", n.text.c_str());
    notes.clear();
}

int config_store::set(const char *key, const char *value) {
    if (!check(key, value)) return -1;
    if (own_writer(false)) {
        // After what the writer still holds, in order.
        std::vector<change> keep;
        keep.swap(staged_);
        staged_.push_back({key, value != nullptr, value ? value : ""});
        flush_async();
        staged_.swap(keep);
        return wait_written(WRITE_WAIT_MS);
    }
    change c{key, value != nullptr, value ? value : ""};
    return write_now(&c, 1);
}

int config_store::write_now(const change *changes, std::size_t n) {
    std::vector<note> notes;
    int rc = write_file(path_, changes, n, !cleaned_, notes);
    int err = errno;
    cleaned_ = true;
    if (rc > 0) dirty_ = true;  // read afresh: the watch may not have told yet
    log_notes(notes);
    errno = err;
    return rc < 0 ? -1 : 0;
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
    if (own_writer(false)) {
        flush_async();
        return wait_written(WRITE_WAIT_MS);
    }
    if (staged_.empty()) return 0;
    std::vector<change> changes;
    changes.swap(staged_);
    return write_now(changes.data(), changes.size());
}

config_store::writer *config_store::own_writer(bool start) {
    if (writer_ && writer_->fork_count != forks.load(std::memory_order_relaxed)) {
        // Forked: the parent's writer and what it was handed stay the parent's.
        abandon(writer_.release());
        unwritten_.clear();
        handed_ = collected_ = answered_ = 0;
    }
    if (writer_ || !start) return writer_.get();
    auto w = std::make_unique<writer>();
    // Every signal blocked in the writer, so the loop's thread gets them all.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        w->thread = std::thread([p = w.get()] { p->run(); });
    } catch (const std::system_error &) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        ATA_LOG(1, "cannot start the writer of %s: writing in the loop", path_.c_str());
        return nullptr;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    writer_ = std::move(w);
    return writer_.get();
}

void config_store::flush_async() {
    if (staged_.empty()) return;
    writer *w = own_writer(true);
    if (!w) {
        flush();
        return;
    }
    uint64_t gen;
    {
        std::lock_guard<std::mutex> hold(w->m);
        for (change &c : staged_) {
            auto it = std::find_if(w->queue.begin(), w->queue.end(),
                                   [&](const change &q) { return q.key == c.key; });
            if (it != w->queue.end())
                *it = c;
            else
                w->queue.push_back(c);
        }
        w->path = path_;
        gen = ++w->queued;
    }
    w->wake.notify_one();
    handed_ = gen;
    for (change &c : staged_) {
        std::erase_if(unwritten_, [&](const unwritten &u) { return u.c.key == c.key; });
        unwritten_.push_back({std::move(c), gen});
    }
    staged_.clear();
}

int config_store::wait_written(int timeout_ms) {
    writer *w = own_writer(false);
    if (!w || answered_ == handed_) return 0;  // nothing handed over since: nothing failed
    int rc, err;
    {
        std::unique_lock<std::mutex> hold(w->m);
        uint64_t want = handed_;
        if (!w->done.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                              [&] { return w->written.load(std::memory_order_acquire) >= want; })) {
            hold.unlock();
            ATA_LOG(1, "writing %s takes longer than %d ms", path_.c_str(), timeout_ms);
            errno = ETIMEDOUT;
            return -1;
        }
        rc = w->rc;
        err = w->err;
    }
    answered_ = handed_;
    collect();
    errno = err;
    return rc;
}

void config_store::collect() {
    writer *w = writer_.get();
    if (!w || w->written.load(std::memory_order_acquire) == collected_) return;
    if (w->fork_count != forks.load(std::memory_order_relaxed)) return;
    std::vector<note> notes;
    bool replaced;
    {
        std::lock_guard<std::mutex> hold(w->m);
        notes.swap(w->notes);
        collected_ = w->written.load(std::memory_order_relaxed);
        replaced = std::exchange(w->replaced, false);
    }
    // Written (or failed and dropped): the file answers for them from now on, read afresh
    // when it was replaced (the watch may not have told yet).
    std::erase_if(unwritten_, [&](const unwritten &u) { return u.gen <= collected_; });
    if (replaced) dirty_ = true;
    log_notes(notes);
}

void config_store::discard_staged() {
    staged_.clear();
}

const config_store::change *config_store::pending(std::string_view key) const {
    for (const change &c : staged_)
        if (c.key == key) return &c;
    for (auto it = unwritten_.rbegin(); it != unwritten_.rend(); ++it)
        if (it->c.key == key) return &it->c;
    return nullptr;
}

// ---- the write ----------------------------------------------------------------------------------

namespace {

struct current_file {
    std::string text;
    bool exists = false;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

unique_fd take_lock(const std::string &lock, std::vector<config_store::note> &notes) {
    unique_fd lk(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lk) {
        say(notes, 1, "cannot open lock file %s: %s", lock.c_str(), std::strerror(errno));
        return lk;
    }
    while (::flock(lk.get(), LOCK_EX) < 0) {
        if (errno != EINTR) {
            say(notes, 1, "cannot lock %s: %s", lock.c_str(), std::strerror(errno));
            return unique_fd();
        }
    }
    return lk;
}

// The file a link leads to (through any number of links), where the rewrite goes so that the
// link stays a link; a link to nothing yet names the new store.
bool follow_links(const std::string &path, std::string &target,
                  std::vector<config_store::note> &notes) {
    target = path;
    for (int hops = 0; hops < MAX_LINKS; ++hops) {
        char to[PATH_MAX];
        ssize_t n = ::readlink(target.c_str(), to, sizeof to - 1);
        if (n < 0) {
            if (errno == EINVAL || errno == ENOENT) return true;
            say(notes, 1, "cannot follow %s: %s", target.c_str(), std::strerror(errno));
            return false;
        }
        to[n] = '\0';
        target = to[0] == '/' ? std::string(to) : dir_of(target) + "/" + to;
    }
    say(notes, 1, "cannot follow %s: %s", path.c_str(), std::strerror(ELOOP));
    errno = ELOOP;
    return false;
}

void remove_leftovers(const std::string &target, std::vector<config_store::note> &notes) {
    // A writer killed between creating its temporary file and the rename left it behind, a
    // full copy of the store. Only a writer holding the lock creates one, so under the lock
    // every such name is a leftover; nothing else is touched.
    std::string dir = dir_of(target), base = base_of(target);
    DIR *d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = ::readdir(d)) {
        if (!config_store::temporary_name(e->d_name, base)) continue;
        if (::unlinkat(::dirfd(d), e->d_name, 0) == 0)
            say(notes, 4, "removed %s/%s left by an interrupted write", dir.c_str(), e->d_name);
    }
    ::closedir(d);
}

// The store's current text under the lock; false when it exists and cannot be read (rewriting
// it would throw its keys away).
bool read_current(const std::string &target, unique_fd in, current_file &out,
                  std::vector<config_store::note> &notes) {
    if (!in) {
        if (errno == ENOENT) return true;  // a new store
        say(notes, 1, "cannot read %s: %s", target.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(in.get(), &st) < 0) {
        say(notes, 1, "cannot read %s: %s", target.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        say(notes, 1, "cannot read %s: not a regular file", target.c_str());
        errno = EISDIR;
        return false;
    }
    if (!read_all(in.get(), out.text, st.st_size, config_store::MAX_BYTES)) {
        int err = errno;
        if (err == EFBIG)
            say(notes, 1, "cannot rewrite %s: it is larger than the store's limit of %zu bytes",
                target.c_str(), config_store::MAX_BYTES);
        else
            say(notes, 1, "cannot read %s: %s", target.c_str(), std::strerror(err));
        errno = err;
        return false;
    }
    out.exists = true;
    out.mode = st.st_mode;
    out.uid = st.st_uid;
    out.gid = st.st_gid;
    return true;
}

// The old text with the changes in; false when it is the old text as it was.
bool render(const std::string &old_text, const config_store::change *changes, std::size_t n,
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
        const config_store::change &c = changes[i];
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

// Durable before it replaces the old file: the text is synced, then renamed over the store,
// then the directory is synced so the rename itself survives a power cut.
int replace(const std::string &target, const std::string &text, const current_file &old,
            std::vector<config_store::note> &notes) {
    std::string dir = dir_of(target);
    std::string tmp = dir + "/." + base_of(target) + TEMP_MARK + "XXXXXX" + TEMP_SUFFIX;
    // mkostemps creates the file 0600: until the rename it is a copy of the store, passwords
    // included, whatever the store's own mode.
    unique_fd out(::mkostemps(tmp.data(), int(sizeof TEMP_SUFFIX - 1), O_CLOEXEC));
    if (!out) {
        say(notes, 1, "cannot create a temporary file beside %s: %s", target.c_str(),
            std::strerror(errno));
        return -1;
    }
    auto fail = [&](const char *what) {
        int err = errno;
        say(notes, 1, "cannot %s %s: %s", what, tmp.c_str(), std::strerror(err));
        ::unlink(tmp.c_str());
        errno = err;
        return -1;
    };
    if (!write_all(out.get(), text)) return fail("write");
    if (old.exists) {
        // The replacement keeps the owner and permissions of the file it replaces, given
        // only once the text is in (and only where they differ from the new file's own).
        static const uid_t uid = ::geteuid();
        static const gid_t gid = ::getegid();
        if (old.uid != uid || old.gid != gid) (void)!::fchown(out.get(), old.uid, old.gid);
        if ((old.mode & 07777) != 0600) ::fchmod(out.get(), old.mode & 07777);
    }
    if (::fsync(out.get()) < 0) return fail("sync");
    if (::close(out.release()) < 0) return fail("write");
    if (::rename(tmp.c_str(), target.c_str()) < 0) {
        int err = errno;
        say(notes, 1, "cannot replace %s: %s", target.c_str(), std::strerror(err));
        ::unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    unique_fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d || ::fsync(d.get()) < 0) {
        int err = errno;
        say(notes, 1, "replaced %s but cannot sync its directory: %s", target.c_str(),
            std::strerror(err));
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

bool config_store::temporary_name(std::string_view name, std::string_view store_name) {
    std::size_t mark = sizeof TEMP_MARK - 1, suffix = sizeof TEMP_SUFFIX - 1;
    if (name.size() != 1 + store_name.size() + mark + TEMP_RANDOM + suffix) return false;
    if (name[0] != '.' || name.substr(1, store_name.size()) != store_name) return false;
    name.remove_prefix(1 + store_name.size());
    if (name.substr(0, mark) != TEMP_MARK || name.substr(mark + TEMP_RANDOM) != TEMP_SUFFIX)
        return false;
    for (char c : name.substr(mark, TEMP_RANDOM))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

int config_store::write_file(const std::string &path, const change *changes, std::size_t n,
                             bool clean, std::vector<note> &notes) {
    // Writers take the lock, then read the file afresh, so a change another process made
    // just before is kept. The lock lies beside the name every writer uses, the link's.
    unique_fd lock = take_lock(path + ".lock", notes);
    if (!lock) return -1;
    std::string target = path;
    unique_fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in && errno == ELOOP) {
        if (!follow_links(path, target, notes)) return -1;
        in.reset(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    }
    // Leftovers are looked for when a process first writes the store, and after a write that
    // failed (which may leave more than its own); not at every rewrite.
    if (clean) remove_leftovers(target, notes);
    auto failed = [&] {
        int err = errno;
        remove_leftovers(target, notes);
        errno = err;
        return -1;
    };
    current_file old;
    if (!read_current(target, std::move(in), old, notes)) return failed();
    std::string text;
    if (!render(old.text, changes, n, text)) return 0;  // nothing changes: the file stays
    if (text.size() > MAX_BYTES) {
        say(notes, 2, "cannot write %s: the store would be %zu bytes, over its limit of %zu",
            target.c_str(), text.size(), MAX_BYTES);
        errno = EFBIG;
        return failed();
    }
    return replace(target, text, old, notes) < 0 ? failed() : 1;
}
