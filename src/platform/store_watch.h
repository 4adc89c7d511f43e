// Watching the configuration store for changes with inotify: the directory of the file, and of
// every link on the way to it, so that an edit in place, a replacement by rename, a removal and
// a change of a link are all seen without looking at the file at each lookup.
#pragma once

#include <string>
#include <vector>

#include "platform/unique_fd.h"

// The directory of a path ("." for a bare name) and its last part; the store's writer uses
// them too.
std::string dir_of(const std::string &path);
std::string base_of(const std::string &path);

class store_watch {
  public:
    // Watches path, following its links. False when it cannot be watched (no inotify, a
    // directory missing): the caller then looks at the file itself.
    bool watch(const std::string &path);
    // Forgets every watch; the descriptor stays, so an event loop keeps watching it.
    void clear();
    bool watching() const { return !dirs_.empty() && !stale_; }
    // The inotify descriptor (non-blocking), -1 before the first watch.
    int fd() const { return fd_.get(); }
    // Reads what is queued without waiting: true when something may have changed the file
    // (or the queue overflowed, or a watched directory went away: watch again then).
    bool drain();

  private:
    struct dir {
        int wd;
        std::string name;  // the entry of that directory on the way to the file
    };
    bool add(const std::string &path, std::vector<dir> &out);
    unique_fd fd_;
    std::vector<dir> dirs_;
    bool stale_ = false;
};
