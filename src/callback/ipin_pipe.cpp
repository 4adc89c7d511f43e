// The system notification pipe "/etc/ipin" and the per-line pipes "/tmp/ipin%d".
#include "callback/ipin_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "callback/ipp_messages.h"
#include "fxo/fxo_channel.h"
#include "link/line_framing.h"
#include "platform/framework.h"

static void ipin_info_callback(void *unused, int events, int fd);
static void channel_ipin_info_callback(void *channel, int events, int fd);

namespace {

// A notice that acts on every line ("NETDOWN", "UNPLUG": eight lines' events, LEDs and status
// keys) takes about 60 us of our own work on the development machine; a 1 KB read can hold
// 128 of them, 8 ms in one callback. At most this many are handled per loop turn (about half
// of the 1 ms a callback may take), the rest of the read in the turns after, in order.
constexpr int NOTICES_PER_TURN = 8;
// "/etc/ipin" missing (or not a pipe) at start-up is looked for again this often.
constexpr int IPIN_RETRY_MS = 1000;

// "/etc/ipin": the read side, and a writer held open so that outside writers closing the
// pipe never show the reader an end of file.
int ipin_fd = -1;
int ipin_writer = -1;
fw_timer *ipin_retry_timer = nullptr;
fw_timer *notices_timer = nullptr;  // the next turn's share of a burst

// The lines of the last read that are not handled yet, each ended by its NUL. A read of
// RECV_BUF bytes has at most RECV_BUF lines and RECV_BUF terminators.
struct pending_notices {
    char text[2 * RECV_BUF];
    uint16_t start[RECV_BUF];
    int count;
    int next;
    std::size_t used;
};
pending_notices pending;

void deliver_to_channel(void *ctx, char *line) {
    process_ipp_info(static_cast<fxo_channel *>(ctx), line);
}

void keep_notice(void *, char *line) {
    std::size_t len = std::strlen(line);
    if (pending.count >= int(RECV_BUF) || pending.used + len + 1 > sizeof pending.text) return;
    pending.start[pending.count++] = uint16_t(pending.used);
    std::memcpy(pending.text + pending.used, line, len + 1);
    pending.used += len + 1;
}

bool notices_pending() {
    return pending.next < pending.count;
}

// Hands this turn's share of the kept notices to the interpreter; the rest waits for the
// next turn.
void handle_notices() {
    for (int n = 0; n < NOTICES_PER_TURN && notices_pending(); ++n)
        process_ipin_info(pending.text + pending.start[pending.next++]);
    if (notices_pending()) {
        if (notices_timer) start_timer(notices_timer, 1);
        return;
    }
    pending.count = pending.next = 0;
    pending.used = 0;
}

void next_notices(void *) {
    stop_timer(notices_timer);
    handle_notices();
}

bool is_fifo(int fd) {
    struct stat st;
    if (fstat(fd, &st) < 0) return false;
    if (!S_ISFIFO(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    return true;
}

int open_ipin_reader() {
    char path[256];
    fw_path(path, sizeof path, "/etc/ipin");
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // A regular file would read as end of file forever.
    if (!is_fifo(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Without the held writer, an end of file means the last outside writer has gone and the
// reader would be woken for ever; a fresh reader waits for the next writer instead.
void reopen_ipin() {
    unregister_sock(ipin_fd, nullptr, ipin_info_callback);
    close(ipin_fd);
    ipin_fd = open_ipin_reader();
    if (ipin_fd < 0) {
        ATA_LOG(1, "SYS ERROR: %m (/etc/ipin)");
        return;
    }
    register_sock(ipin_fd, FW_EV_READ, nullptr, ipin_info_callback);
}

// One read, split into lines. Returns the read's result.
ssize_t read_lines(int fd, void (*deliver)(void *, char *), void *ctx, const char *pipe) {
    char buf[RECV_BUF];
    std::memset(buf, 0, sizeof buf);
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) ATA_LOG(1, "SYS ERROR: %m (%s)", pipe);
    if (n <= 0) return n;  // an end of file is no failure
    split_lines(buf, std::size_t(n), deliver, ctx);
    return n;
}

}  // namespace

// Opens the pipe, its held writer and the watch; -1 (nothing logged) when it is not there.
static int open_ipin() {
    int fd = open_ipin_reader();
    if (fd < 0) return -1;
    char path[256];
    fw_path(path, sizeof path, "/etc/ipin");
    // Non-blocking: with our reader open this succeeds at once, and start-up never waits.
    ipin_writer = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (ipin_writer < 0) ATA_LOG(1, "SYS ERROR: %m (%s)", path);
    if (register_sock(fd, FW_EV_READ, nullptr, ipin_info_callback) < 0) {
        close(fd);
        if (ipin_writer >= 0) close(ipin_writer);
        ipin_writer = -1;
        return -1;
    }
    ipin_fd = fd;
    return 0;
}

// The pipe made after start-up: writers get ENXIO until it has a reader, so it is opened as
// soon as it is there.
static void retry_ipin(void *) {
    stop_timer(ipin_retry_timer);
    if (open_ipin() < 0) {
        start_timer(ipin_retry_timer, 1);
        return;
    }
    char path[256];
    ATA_LOG(4, "%s opened", fw_path(path, sizeof path, "/etc/ipin"));
}

int ipin_callback_init() {
    // Opened once at start-up; a second call replaces the first pipe's descriptors.
    if (ipin_fd >= 0) {
        unregister_sock(ipin_fd, nullptr, ipin_info_callback);
        close(ipin_fd);
        ipin_fd = -1;
    }
    if (ipin_writer >= 0) close(ipin_writer);
    ipin_writer = -1;
    pending.count = pending.next = 0;
    pending.used = 0;
    if (ipin_retry_timer) destroy_timer(ipin_retry_timer);
    if (notices_timer) destroy_timer(notices_timer);
    ipin_retry_timer = nullptr;
    notices_timer = create_timer(0, nullptr, next_notices);
    if (open_ipin() == 0) return 0;
    ATA_LOG(1, "SYS ERROR: %m (/etc/ipin)");
    ipin_retry_timer = create_timer(IPIN_RETRY_MS, nullptr, retry_ipin);
    if (ipin_retry_timer) start_timer(ipin_retry_timer, 1);
    return -1;
}

static void ipin_info_callback(void *, int events, int fd) {
    if (!(events & FW_EV_READ)) return;
    // The rest of a burst comes before anything read later.
    if (notices_pending()) {
        handle_notices();
        return;
    }
    ssize_t n = read_lines(fd, keep_notice, nullptr, "/etc/ipin");
    handle_notices();
    if (n == 0 && fd == ipin_fd && ipin_writer < 0) reopen_ipin();
}

// The per-line pipe "/tmp/ipin%d", read side: only a pipe that is ours (or root's), not one
// another user left in /tmp for us to reuse, since a line written there acts like one from
// the agent. -1 with errno set when it is refused.
static int open_channel_pipe(const fxo_channel *ch, char (&path)[256]) {
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/ipin%d", ch->id);
    fw_path(path, sizeof path, name);
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()))
        return fd;
    close(fd);
    errno = EPERM;
    return -1;
}

int create_channel_ipin_callback(fxo_channel *ch) {
    char path[256];
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/ipin%d", ch->id);
    fw_path(path, sizeof path, name);
    mkfifo(path, 0644);  // an existing pipe is reused
    int fd = open_channel_pipe(ch, path);
    if (fd < 0) {
        ATA_LOG(1, "SYS ERROR: %m (%s)", path);
        return -1;
    }
    // Held so that the reader does not see end of file after every outside writer. Without it
    // the pipe still works: the reader is opened afresh at each end of file.
    int writer = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) ATA_LOG(1, "SYS ERROR: %m (%s)", path);
    if (register_sock(fd, FW_EV_READ, ch, channel_ipin_info_callback) < 0) {
        close(fd);
        if (writer >= 0) close(writer);
        return -1;
    }
    return 0;
}

static void channel_ipin_info_callback(void *channel, int events, int fd) {
    if (!(events & FW_EV_READ)) return;
    if (!channel) return;
    auto *ch = static_cast<fxo_channel *>(channel);
    char name[64];
    std::snprintf(name, sizeof name, "line %d, /tmp/ipin%d", ch->id, ch->id);
    if (read_lines(fd, deliver_to_channel, channel, name) != 0) return;
    // End of file: the last outside writer has gone and no writer of ours holds the pipe.
    unregister_sock(fd, ch, channel_ipin_info_callback);
    close(fd);
    char path[256];
    int again = open_channel_pipe(ch, path);
    if (again < 0) {
        ATA_LOG(1, "SYS ERROR: %m (%s)", path);
        return;
    }
    if (register_sock(again, FW_EV_READ, ch, channel_ipin_info_callback) < 0) close(again);
}

void ipin_forget() {
    ipin_fd = -1;
    ipin_writer = -1;
    ipin_retry_timer = nullptr;
    notices_timer = nullptr;
    pending.count = pending.next = 0;
    pending.used = 0;
}
