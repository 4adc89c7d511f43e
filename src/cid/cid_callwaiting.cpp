// The call-waiting alert and the wait for the terminal's acknowledgement.
#include "cid/cid_callwaiting.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/byte_order.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

const tone_desc sas_tone_desc = {SAS_TONE_DESC, 2, 1, {0, 150, 300, 0}, {440, 0, 0, 0},
                                 {12, 0, 0, 0}};
const tone_desc cas_tone_desc = {CAS_TONE_DESC, 1, 1, {100, 0, 0, 0}, {2130, 2750, 0, 0},
                                 {12, 12, 0, 0}};

namespace {

constexpr int ALERT_GAP_MS = 500;
constexpr int TE_ACK_WAIT_MS = 5 * 1000 + 55000 / 1000;  // 5 s and 55000 us

unsigned le16_at(const uint8_t *buf, int size, int off) {
    return off + 1 >= size ? 0 : get_le16(buf + off);
}

int set_desc(int fd, const tone_desc &d) {
    uint8_t arg[TONE_DESC_SIZE];
    tone_desc_bytes(d, arg);
    if (dev_ioctl(fd, VPDSP_TONE_DESC, arg) < 0) {
        std::fprintf(stderr, "cannot set tone descriptor #%d: %m\n", d.number);
        return -1;
    }
    return 0;
}

int play_desc(int fd, int number) {
    uint32_t code = TONE_DESC_PLAY + uint32_t(number);
    if (dev_ioctl(fd, VPDSP_GEN_TONE, &code) < 0) {
        std::fprintf(stderr, "cannot gen tone %m\n");
        return -1;
    }
    return 0;
}

}  // namespace

void tone_desc_bytes(const tone_desc &d, uint8_t out[28]) {
    std::memset(out, 0, TONE_DESC_SIZE);
    put_le16(out, d.number);
    out[2] = d.pairs;
    out[3] = d.repeat;
    for (int i = 0; i < 4; ++i) {
        put_le16(out + 4 + 2 * i, d.times[i]);
        put_le16(out + 16 + 2 * i, d.freqs[i]);
        out[24 + i] = d.levels[i];
    }
}

namespace {

void on_readable(void *arg, int events, int fd);

// Back to idle, then done: the timer is gone and the descriptor no longer watched before done
// runs, so done may start the job again or drop it; nothing of the job is touched afterwards.
// Any other end than the acknowledgement says so on standard error, unless the request for
// the second tone was refused (which said so itself).
void finish(callwaiting_job *job, int result, bool report) {
    if (job->phase == callwaiting_phase::ack) unregister_sock(job->ctl_fd, job, on_readable);
    destroy_timer(job->timer);
    job->timer = nullptr;
    job->phase = callwaiting_phase::idle;
    job->ctl_fd = -1;
    callwaiting_done done = job->done;
    void *arg = job->arg;
    job->done = nullptr;
    job->arg = nullptr;
    if (report && result != 0) std::fprintf(stderr, "cannot read TE-ACK \n");
    if (done) done(arg, result);
}

void on_readable(void *arg, int, int fd) {
    auto *job = static_cast<callwaiting_job *>(arg);
    uint8_t buf[DSP_EVENT_SIZE] = {};
    int r = readTEACK(fd, buf, sizeof buf);
    if (r == 0) return;  // woken without a record: the time-out still runs
    finish(job, r > 0 ? 0 : -1, true);
}

void on_timer(void *arg) {
    auto *job = static_cast<callwaiting_job *>(arg);
    if (job->phase == callwaiting_phase::ack) {
        finish(job, -1, true);  // no record within the time-out
        return;
    }
    // The gap is over: the terminal alerting signal, then the wait for the answer, timed from
    // the moment that request returned. A record already pending counts: the loop reports the
    // descriptor readable at once.
    if (play_desc(job->ctl_fd, CAS_TONE_DESC) < 0) {
        finish(job, -1, false);
        return;
    }
    if (register_sock(job->ctl_fd, FW_EV_READ, job, on_readable) < 0) {
        finish(job, -1, true);  // a descriptor the loop cannot watch gives no answer
        return;
    }
    job->phase = callwaiting_phase::ack;
    set_timer_interval(job->timer, TE_ACK_WAIT_MS);
    start_timer(job->timer, 1);
}

}  // namespace

int callwaiting(callwaiting_job *job, int ctl_fd, callwaiting_done done, void *arg) {
    if (!job) {
        errno = EINVAL;
        return -1;
    }
    if (job->phase != callwaiting_phase::idle) {
        errno = EBUSY;
        return -1;
    }
    if (set_desc(ctl_fd, sas_tone_desc) < 0 || set_desc(ctl_fd, cas_tone_desc) < 0) return -1;
    if (play_desc(ctl_fd, SAS_TONE_DESC) < 0) return -1;
    job->ctl_fd = ctl_fd;
    job->done = done;
    job->arg = arg;
    job->phase = callwaiting_phase::gap;
    job->timer = create_timer(ALERT_GAP_MS, job, on_timer);
    start_timer(job->timer, 1);
    return 0;
}

void callwaiting_cancel(callwaiting_job *job) {
    if (!job || job->phase == callwaiting_phase::idle) return;
    job->done = nullptr;
    finish(job, -1, false);
}

int readTEACK(int ctl_fd, uint8_t *buf, int size) {
    if (!buf || size <= 0) return -1;
    ssize_t n = dev_read(ctl_fd, buf, std::size_t(size));
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    std::printf("read result:%d msg->type:0x%x\n", int(n), le16_at(buf, size, 0));
    // Only bytes the read delivered count: a short record is no acknowledgement.
    if (n > DSP_REC_KEY && buf[DSP_REC_TYPE] == DSP_EV_KEY && buf[DSP_REC_KEY] == KEY_TE_ACK) {
        std::printf("readTEACK success!\n");
        return 1;
    }
    std::printf("msg->payload[0]: 0x%x\n", le16_at(buf, size, DSP_REC_KEY));
    return -1;
}
