// The metrics file's timer on the loop and its writer thread.
#include "diag/metrics_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "diag/diag_report.h"
#include "platform/framework.h"

// Formats and hands over one text now; for tests and start-up.
static void metrics_file_write_now();

namespace {

// The size of each of the three text buffers: formatted, staged and the thread's copy. A longer
// exposition is not handed over at all, and the file keeps its previous text.
constexpr std::size_t TEXT_MAX = 64 * 1024;

// What the loop and the thread share, guarded by lock except for the thread handle, which only
// starting and stopping touch. There is one staged text, not a queue: a newer one replaces a text
// not yet taken.
struct writer {
    std::mutex lock;
    // wake tells the thread of new text or a stop; done tells metrics_file_drain that a write has
    // ended.
    std::condition_variable wake, done;
    char path[PATH_MAX] = {};
    char staged[TEXT_MAX];  // handed over by the loop, taken by the thread
    std::size_t staged_len = 0;
    bool pending = false;
    bool writing = false;
    bool stop = false;
    std::thread thread;
};

writer *w = nullptr;  // made at the first start, kept for the life of the process
// Filled without the lock, which is then held only for the copy into staged.
char formatted[TEXT_MAX];
fw_timer *period_timer = nullptr;

bool write_file(const char *path, const char *text, std::size_t len) {
    char tmp[PATH_MAX + 16];
    // The temporary file lies in the target's directory because rename replaces a file atomically
    // only within one filesystem.
    std::snprintf(tmp, sizeof tmp, "%s.ata-tmp", path);
    int fd = ::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    std::size_t off = 0;
    // write may take only part of the text, so the rest is offered again.
    while (off < len) {
        ssize_t n = ::write(fd, text + off, len - off);
        if (n <= 0) break;
        off += std::size_t(n);
    }
    // close runs here only after a full write and on the next line only after a short one, so the
    // descriptor is closed once. Its failure counts too, as it can report a late write error.
    bool ok = off == len && ::close(fd) == 0;
    if (off != len) ::close(fd);
    if (!ok || ::rename(tmp, path) < 0) {
        ::unlink(tmp);
        return false;
    }
    return true;
}

void run(writer *wr) {
    static char copy[TEXT_MAX];
    bool failed_before = false;
    std::unique_lock<std::mutex> g(wr->lock);
    for (;;) {
        wr->wake.wait(g, [&] { return wr->pending || wr->stop; });
        // A stop with text still pending does not end the thread yet: the text is written first.
        if (!wr->pending && wr->stop) return;
        std::size_t len = wr->staged_len;
        std::memcpy(copy, wr->staged, len);
        char path[PATH_MAX];
        std::memcpy(path, wr->path, sizeof path);
        wr->pending = false;
        // Set under the same hold of the lock that clears pending, so metrics_file_drain cannot
        // see both false while a text is in hand.
        wr->writing = true;
        g.unlock();
        bool ok = write_file(path, copy, len);
        // One record when writing starts failing, not one every 15 s.
        if (!ok && !failed_before) ATA_LOG(1, "SYS ERROR: %m (METRICS_FILE %s)", path);
        failed_before = !ok;
        g.lock();
        wr->writing = false;
        wr->done.notify_all();
    }
}

void on_period(void *) {
    metrics_file_write_now();
    start_timer(period_timer, 1);
}

}  // namespace

static void metrics_file_write_now() {
    if (!w) return;
    diag_out o;
    diag_out_init(&o, formatted, sizeof formatted);
    diag_prometheus(&o);
    if (o.cut) return;  // never a cut exposition: a collector would take it for the whole
    std::lock_guard<std::mutex> g(w->lock);
    std::memcpy(w->staged, formatted, o.len);
    w->staged_len = o.len;
    w->pending = true;
    w->wake.notify_one();
}

int metrics_file_start(const char *path) {
    // The old thread must be joined before w->thread is assigned again, as assigning over a
    // joinable std::thread terminates the process.
    metrics_file_stop();
    if (!path || !*path) return 0;
    if (!w) w = new writer;
    {
        std::lock_guard<std::mutex> g(w->lock);
        fw_path(w->path, sizeof w->path, path);
        // Left true from the last stop, it would make the new thread return at once.
        w->stop = false;
        w->pending = false;
    }
    w->thread = std::thread(run, w);
    period_timer = create_timer(METRICS_PERIOD_MS, nullptr, on_period);
    if (period_timer) start_timer(period_timer, 1);
    metrics_file_write_now();
    return 0;
}

void metrics_file_drain() {
    if (!w) return;
    std::unique_lock<std::mutex> g(w->lock);
    w->done.wait(g, [] { return !w->pending && !w->writing; });
}

void metrics_file_stop() {
    // The timer goes first, so that no tick stages text after the thread has ended.
    if (period_timer) {
        stop_timer(period_timer);
        destroy_timer(period_timer);
        period_timer = nullptr;
    }
    if (!w || !w->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> g(w->lock);
        w->stop = true;
        w->wake.notify_one();
    }
    w->thread.join();
}
