// PSTN ring detection: ring records to "PSTNIncoming" after the answer delay and to
// "PSTNReleaseCall" when the ringing has stopped for 6 s.
#pragma once

#include <cstdint>

#include "platform/framework.h"

struct fxo_channel;

struct pstn_ring {
    fw_timer *release_timer;  // 6000 ms after the last ring activity: pstn_ring_stopped
    fw_timer *sample_timer;   // 300 ms sampling window: pstn_ring_sample
    fw_timer *answer_timer;   // the answer delay: pstn_ring_delay_emit
    fxo_channel *channel;
    uint32_t ring_input;  // low 16 bits of "O_L%d_RING"; the argument of VPDSP_RING_INPUT
    int32_t ring_count;   // ring records in the current window
    int32_t answer_pending;
    // The call ringing now was offered to the VoIP side and declined: it is not offered again
    // until its ringing ends ("PSTNReleaseCall") or the line is seized.
    int32_t declined;
};

constexpr int RING_RELEASE_MS = 6000;
constexpr int RING_SAMPLE_MS = 300;
// Longest answer delay taken from "O_L%d_VOIP_ANSWER_T"; longer values are cut to it.
constexpr int MAX_ANSWER_SECONDS = 3600;

pstn_ring *pstn_ring_create(fxo_channel *ch);
void processRingDetect(pstn_ring *ring, uint8_t state);
void pstn_ring_stopped(void *ring);
// Back to quiet without touching the ring-stop timer, unless restart asks to rearm it.
void pstn_ring_clear(pstn_ring *ring, int restart);
// The VoIP side declined the call forwarded while the line rings.
void pstn_ring_decline(pstn_ring *ring);
// The line is seized: back to quiet as pstn_ring_clear, and a declined call is over, since
// the exchange rings no seized line; the next ring is a new call.
void pstn_ring_seized(pstn_ring *ring);
// Sends VPDSP_RING_INPUT with the line's ring input on the descriptor.
void pstn_ring_set_input(pstn_ring *ring, int fd);
