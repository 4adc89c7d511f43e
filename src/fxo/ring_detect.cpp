// PSTN ring detection: the sampling window, the answer delay and the ring-stop timer.
#include "fxo/ring_detect.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "diag/diag_events.h"
#include "fxo/cid_standard.h"
#include "fxo/fxo_channel.h"
#include "platform/device.h"
#include "platform/vpdsp.h"
#include "utils/config_helpers.h"

static void set_pstn_ring_io_params(pstn_ring *ring);
static void pstn_ring_sample(void *ring);
static void pstn_ring_delay_emit(void *ring);

// Milliseconds: 4000 when the key is absent or empty, else its seconds (0 for a non-number).
static int get_pstn_answer_time(int line);

namespace {

constexpr int DEFAULT_ANSWER_MS = 4000;
constexpr int VALID_RING_COUNT = 3;  // more than this many records in a window is a ring

}  // namespace

pstn_ring *pstn_ring_create(fxo_channel *ch) {
    int delay = get_pstn_answer_time(ch->id);
    auto *ring = static_cast<pstn_ring *>(std::calloc(1, sizeof(pstn_ring)));
    if (!ring) {
        ATA_LOG(1, "SYS ERROR: %m (line %d, ring detector)", ch->id);
        return nullptr;
    }
    ring->channel = ch;
    set_pstn_ring_io_params(ring);
    pstn_ring_set_input(ring, ch->dsp.ctl_fd);
    ring->release_timer = create_timer(RING_RELEASE_MS, ring, pstn_ring_stopped);
    ring->sample_timer = create_timer(RING_SAMPLE_MS, ring, pstn_ring_sample);
    ring->answer_timer = create_timer(delay, ring, pstn_ring_delay_emit);
    return ring;
}

static void set_pstn_ring_io_params(pstn_ring *ring) {
    const char *value = get_syscfg("O_L%d_RING", ring->channel->id + 1);
    if (value) ring->ring_input = uint16_t(std::strtoul(value, nullptr, 0));
}

static int get_pstn_answer_time(int line) {
    const char *value = get_syscfg("O_L%d_VOIP_ANSWER_T", line + 1);
    if (!value || !*value) return DEFAULT_ANSWER_MS;
    // As atoi reads it (a non-number is 0), but a value whose milliseconds do not fit, or a
    // negative one, is cut to the range a line can use.
    errno = 0;
    long seconds = std::strtol(value, nullptr, 10);
    if (seconds < 0 || seconds > MAX_ANSWER_SECONDS || errno == ERANGE) {
        long cut = seconds < 0 ? 0 : MAX_ANSWER_SECONDS;
        ATA_LOG(4, "O_L%d_VOIP_ANSWER_T %s out of range 0-%d s, taken as %ld", line + 1, value,
                MAX_ANSWER_SECONDS, cut);
        seconds = cut;
    }
    return int(seconds) * 1000;
}

void pstn_ring_set_input(pstn_ring *ring, int fd) {
    if (!ring || fd < 0) return;
    // The request's result is not looked at: a DSP that refuses it simply never rings.
    dev_ioctl(fd, VPDSP_RING_INPUT, &ring->ring_input);
}

void processRingDetect(pstn_ring *ring, uint8_t state) {
    if (!ring || state == 0) return;
    // A ring-pulse alert announces caller ID; it is no ring.
    if (cid_line_ring_record(ring->channel)) return;
    if (!fw_timer_armed(ring->release_timer)) diag_ring(ring->channel->id, true);
    start_timer(ring->release_timer, 1);
    if (ring->ring_count == 0) start_timer(ring->sample_timer, 1);
    ring->ring_count += 1;
    // Caller ID that comes before the first ring is not looked for after it.
    if (!cid_before_ring(ring->channel->id)) fsk_detector(ring->channel, 1);
}

static void pstn_ring_sample(void *arg) {
    auto *ring = static_cast<pstn_ring *>(arg);
    stop_timer(ring->sample_timer);
    bool valid = ring->ring_count > VALID_RING_COUNT;
    if (valid) {
        // Later valid windows of the same call do not restart the answer delay.
        if (ring->answer_pending == 0) {
            set_timer_interval(ring->answer_timer, get_pstn_answer_time(ring->channel->id));
            start_timer(ring->answer_timer, 1);
        }
        ring->answer_pending = 1;
    }
    ring->ring_count = 0;
    // Last: a caller ID kept from before the ring starts the call, as one after it does.
    if (valid) cid_line_ring_valid(ring->channel);
}

static void pstn_ring_delay_emit(void *arg) {
    auto *ring = static_cast<pstn_ring *>(arg);
    fxo_channel *ch = ring->channel;
    // Incoming calls disabled: this call is never reported; the ring-stop timer ends it.
    if (disable_in(ch->id)) return;
    // Declined while it rang: not reported again, and, the answer kept pending, not armed again
    // before the ringing ends.
    if (ring->declined) {
        stop_timer(ring->answer_timer);
        fsk_detector(ch, 0);
        return;
    }
    ATA_LOG(4, "PSTNIncoming");
    stop_timer(ring->answer_timer);
    ring->answer_pending = 0;
    fsk_detector(ch, 0);
    ata_emit_event(&ch->machine, "PSTNIncoming", nullptr);
}

void pstn_ring_stopped(void *arg) {
    auto *ring = static_cast<pstn_ring *>(arg);
    fxo_channel *ch = ring->channel;
    stop_timer(ring->release_timer);
    stop_timer(ring->sample_timer);
    stop_timer(ring->answer_timer);
    ring->ring_count = 0;
    ring->answer_pending = 0;
    ring->declined = 0;
    ATA_LOG(4, "PSTNReleaseCall");
    diag_ring(ch->id, false);
    fsk_detector(ch, 0);
    cid_line_ring_over(ch);
    ata_emit_event(&ch->machine, "PSTNReleaseCall", nullptr);
}

void pstn_ring_clear(pstn_ring *ring, int restart) {
    if (!ring) return;
    if (restart) start_timer(ring->release_timer, 1);
    stop_timer(ring->sample_timer);
    stop_timer(ring->answer_timer);
    ring->ring_count = 0;
    ring->answer_pending = 0;
}

void pstn_ring_decline(pstn_ring *ring) {
    if (ring) ring->declined = 1;
}

void pstn_ring_seized(pstn_ring *ring) {
    if (!ring) return;
    pstn_ring_clear(ring, 0);
    ring->declined = 0;
}
