// DTMF generation on the line with the per-line digit queue. The line input is muted while
// digits are sent and restored by the un-mute timer 1 s after the last digit was started.
#include "audio/dtmf_queue.h"

#include <cerrno>
#include <cstring>

#include "audio/dsp_control.h"
#include "audio/dsp_failure.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"

constexpr int DTMF_Q_SIZE = sizeof(dsp_stream::dtmf_q);

// Digit codes of the DSP's generator (its key detector numbers keys differently).
static int dtmf_code(char c) {
    if (c >= '1' && c <= '9') return c - '0';
    if (c == '*') return 10;
    if (c == '0') return 11;
    if (c == '#') return 12;
    return -1;
}

int gen_dtmf(dsp_stream *s, char digit) {
    ATA_LOG(4, "key: %c", digit);
    int code = dtmf_code(digit);
    if (code < 0) return -1;
    s->dtmf_pending = 1;
    dev_ioctl(s->ctl_fd, VPDSP_GEN_DTMF, nullptr);
    uint32_t word = 0x8100 + uint32_t(code);
    if (dev_ioctl(s->ctl_fd, VPDSP_GEN_DTMF, &word) < 0) {
        DSP_REQUEST_FAILED(s->ctl_fd);
        return -1;
    }
    if (s->unmute_timer) start_timer(s->unmute_timer, -1);
    return 0;
}

static void drop_head(dsp_stream *s) {
    std::memmove(s->dtmf_q, s->dtmf_q + 1, DTMF_Q_SIZE - 1);
    s->dtmf_q[DTMF_Q_SIZE - 1] = 0;
}

// Starts the digit at the head of the queue. A character without a DTMF code would never
// get a completion event and would block the queue, so it is skipped. A digit the DSP
// refuses ends the sequence: sending the rest would dial a different number. Either way,
// once nothing is left to send the un-mute timer brings the input back.
static void start_head(dsp_stream *s) {
    while (s->dtmf_q[0]) {
        if (dtmf_code(s->dtmf_q[0]) < 0) {
            ATA_LOG(4, "no DTMF for '%c', skipped", s->dtmf_q[0]);
            drop_head(s);
            continue;
        }
        if (gen_dtmf(s, s->dtmf_q[0]) == 0) return;
        ATA_LOG(4, "dtmf_q=%.*s dropped", DTMF_Q_SIZE, s->dtmf_q);
        std::memset(s->dtmf_q, 0, DTMF_Q_SIZE);
    }
    s->dtmf_pending = 0;
    if (s->unmute_timer) start_timer(s->unmute_timer, -1);
}

int dsp_play_dtmf(dsp_stream *s, char digit) {
    if (digit == 0) return -1;  // would read as the end of the queue
    if (s->dtmf_q[0] == 0) {
        mute_input(s, 1);
        s->dtmf_q[0] = digit;
        start_head(s);
        return 0;
    }
    int free_at = 1;
    while (free_at < DTMF_Q_SIZE && s->dtmf_q[free_at]) ++free_at;
    if (free_at == DTMF_Q_SIZE) return -1;
    s->dtmf_q[free_at] = digit;
    // A full queue holds no terminating 0.
    ATA_LOG(4, "add dtmf_q=%.*s", DTMF_Q_SIZE, s->dtmf_q);
    return 0;
}

int dsp_play_digits(dsp_stream *s, const char *digits) {
    if (!digits || !*digits) return -1;
    for (const char *p = digits; *p; ++p) dsp_play_dtmf(s, *p);
    return 0;
}

void clear_dtmf_buf(dsp_stream *s) {
    if (!s) return;
    // Forgetting the digit in flight would send the next one to a generator still busy with
    // it: a storm of "DTMF k" and "ss" words then piled up digits in the DSP that no call
    // clears, and later calls were dialled only after all of them.
    bool in_flight = s->dtmf_q[0] && s->dtmf_pending > 0;
    std::memset(s->dtmf_q + (in_flight ? 1 : 0), 0, DTMF_Q_SIZE - (in_flight ? 1 : 0));
    if (!in_flight) s->dtmf_pending = 0;
}

void dtmf_queue_reset(dsp_stream *s) {
    if (!s) return;
    std::memset(s->dtmf_q, 0, DTMF_Q_SIZE);
    s->dtmf_pending = 0;
}

void unmute_input(void *stream) {
    auto *s = static_cast<dsp_stream *>(stream);
    stop_timer(s->unmute_timer);
    if (s->dtmf_q[0] && s->dtmf_pending > 0) {
        // A second after the digit started and still no completion: it was lost.
        ATA_LOG(4, "no completion for DTMF '%c': taken as sent", s->dtmf_q[0]);
        s->dtmf_pending = 0;
        drop_head(s);
        if (s->dtmf_q[0]) {
            start_head(s);
            return;  // the input comes back 1 s after the digits that follow
        }
    }
    mute_input(s, 0);
}

// The DSP reports each generated digit as finished; the next queued digit follows it.
void dtmf_queue_step(dsp_stream *s) {
    --s->dtmf_pending;
    if (s->dtmf_q[0] == 0 || s->dtmf_pending > 0) return;
    drop_head(s);
    if (s->dtmf_q[0]) start_head(s);
}
