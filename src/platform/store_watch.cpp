// The inotify watch on the configuration store's directory and on every link on the way to it.
#include "platform/store_watch.h"

#include <limits.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// What changes a file through its directory: its text, its entry, its permissions; and the
// directory itself going away.
constexpr uint32_t WATCH_MASK = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;
constexpr int MAX_LINKS = 40;  // as the kernel follows them

}  // namespace

std::string dir_of(const std::string &path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool store_watch::add(const std::string &path, std::vector<dir> &out) {
    std::string at = path;
    for (int hops = 0; hops <= MAX_LINKS; ++hops) {
        int wd = inotify_add_watch(fd_.get(), dir_of(at).c_str(), WATCH_MASK);
        if (wd < 0) return false;
        out.push_back({wd, base_of(at)});
        char target[PATH_MAX];
        ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
        if (n < 0) return true;  // a file, or none yet: its directory is watched
        target[n] = '\0';
        at = target[0] == '/' ? std::string(target) : dir_of(at) + "/" + target;
    }
    return true;  // a loop of links: opening it fails, and any change to them is seen
}

bool store_watch::watch(const std::string &path) {
    if (!fd_) fd_.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_) return false;
    std::vector<dir> now;
    bool ok = !path.empty() && add(path, now);
    // Watches no longer on the way go; inotify hands back the same number for a directory
    // watched again.
    for (const dir &d : dirs_)
        if (std::none_of(now.begin(), now.end(), [&](const dir &n) { return n.wd == d.wd; }))
            inotify_rm_watch(fd_.get(), d.wd);
    dirs_ = std::move(now);
    stale_ = !ok;
    return ok;
}

void store_watch::clear() {
    for (const dir &d : dirs_) inotify_rm_watch(fd_.get(), d.wd);
    dirs_.clear();
    stale_ = false;
}

bool store_watch::drain() {
    if (!fd_) return false;
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
        ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<inotify_event *>(p);
            p += sizeof(inotify_event) + e->len;
            if (e->mask & IN_Q_OVERFLOW) {
                changed = stale_ = true;
                continue;
            }
            for (const dir &d : dirs_) {
                if (d.wd != e->wd) continue;
                if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                    changed = stale_ = true;  // the directory went: watch the path again
                } else if (e->len > 0 && d.name == e->name) {
                    changed = true;
                    // An entry made, removed or renamed (the file, or a link on the way):
                    // where the path leads may have changed too.
                    if (e->mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO))
                        stale_ = true;
                }
            }
        }
    }
    return changed;
}
