// The system notification pipe "/etc/ipin" and the per-line pipes "/tmp/ipin%d".
#include "callback/ipin_pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "callback/ipp_messages.h"
#include "callback/line_framing.h"
#include "fxo/fxo_channel.h"
#include "platform/framework.h"

namespace {

constexpr std::size_t RECV_BUF = 1024;

// "/etc/ipin": the read side, and a writer held open so that outside writers closing the
// pipe never show the reader an end of file.
int ipin_fd = -1;
int ipin_writer = -1;

void deliver_notification(void *, char *line) {
    process_ipin_info(line);
}

void deliver_to_channel(void *ctx, char *line) {
    process_ipp_info(static_cast<fxo_channel *>(ctx), line);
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
        ATA_LOG(1, "SYS ERROR: %m");
        return;
    }
    register_sock(ipin_fd, FW_EV_READ, nullptr, ipin_info_callback);
}

// One read, split into lines. Returns the read's result.
ssize_t read_lines(int fd, void (*deliver)(void *, char *), void *ctx) {
    char buf[RECV_BUF];
    std::memset(buf, 0, sizeof buf);
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        ATA_LOG(1, "SYS ERROR: %m");
        return n;
    }
    split_lines(buf, std::size_t(n), deliver, ctx);
    return n;
}

}  // namespace

int ipin_callback_init() {
    // Opened once at start-up; a second call replaces the first pipe's descriptors.
    if (ipin_fd >= 0) {
        unregister_sock(ipin_fd, nullptr, ipin_info_callback);
        close(ipin_fd);
        ipin_fd = -1;
    }
    if (ipin_writer >= 0) close(ipin_writer);
    ipin_writer = -1;
    int fd = open_ipin_reader();
    if (fd < 0) {
        ATA_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    char path[256];
    fw_path(path, sizeof path, "/etc/ipin");
    // Non-blocking: with our reader open this succeeds at once, and start-up never waits.
    ipin_writer = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (ipin_writer < 0) ATA_LOG(1, "SYS ERROR: %m");
    if (register_sock(fd, FW_EV_READ, nullptr, ipin_info_callback) < 0) {
        close(fd);
        if (ipin_writer >= 0) close(ipin_writer);
        ipin_writer = -1;
        return -1;
    }
    ipin_fd = fd;
    return 0;
}

void ipin_info_callback(void *, int events, int fd) {
    if (!(events & FW_EV_READ)) return;
    ssize_t n = read_lines(fd, deliver_notification, nullptr);
    if (n == 0 && fd == ipin_fd && ipin_writer < 0) reopen_ipin();
}

int create_channel_ipin_callback(fxo_channel *ch) {
    char name[64];
    std::snprintf(name, sizeof name, "/tmp/ipin%d", ch->id);
    char path[256];
    fw_path(path, sizeof path, name);
    mkfifo(path, 0644);  // an existing pipe is reused
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ATA_LOG(1, "SYS ERROR: %m");
        return -1;
    }
    // A line written here acts like one from the agent, so the pipe must be ours (or root's),
    // not one another user left in /tmp for us to reuse.
    int writer = -1;
    struct stat st;
    if (fstat(fd, &st) == 0) {
        if (S_ISFIFO(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()))
            writer = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        else
            errno = EPERM;
    }
    if (writer < 0) {
        // Without the held writer the reader would see end of file after every outside writer.
        ATA_LOG(1, "SYS ERROR: %m");
        close(fd);
        return -1;
    }
    if (register_sock(fd, FW_EV_READ, ch, channel_ipin_info_callback) < 0) {
        close(fd);
        if (writer >= 0) close(writer);
        return -1;
    }
    return 0;
}

void channel_ipin_info_callback(void *channel, int events, int fd) {
    if (!(events & FW_EV_READ)) return;
    if (!channel) return;
    read_lines(fd, deliver_to_channel, channel);
}

void ipin_forget() {
    ipin_fd = -1;
    ipin_writer = -1;
}
