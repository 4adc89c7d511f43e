// The caller-ID standard of each line ("O_L%d_CID_STANDARD"): when the receiver is switched on
// (at the first ring, at an alert of the idle line, at a short ring pulse), which modulation it
// demodulates, and the caller ID that comes before the first ring, kept for that ring's call.
#pragma once

#include <cstdint>

#include "cid/cid_receive.h"
#include "platform/framework.h"

struct fxo_channel;

enum cid_standard_t : int32_t {
    CID_STD_BELL = 0,   // absent or "bell": Bell 202 after the first ring, as always
    CID_STD_ETSI,       // "etsi": V.23 after the first ring
    CID_STD_ETSI_DTAS,  // "etsi-dtas": V.23 before the first ring, after a reversal or DT-AS
    CID_STD_ETSI_RPAS,  // "etsi-rpas": V.23 before the first ring, after a short ring pulse
    CID_STD_DTMF,       // "dtmf": DTMF before the first ring, with start and end codes
};

// The receiver stays on this long after the alert or the last caller-ID record: the longest
// gap an exchange leaves between the alert and the data (about 0.7 s), the seizure and mark
// (0.4 s) and the longest message (258 bytes, 2.2 s), rounded up.
constexpr int CID_ALERT_RX_MS = 4000;
// A caller ID received before any ring is given to a ring that starts within this time: as the
// ring detector takes 6 s without ringing for a call's end, a ring later than that is another
// call, which must not get this caller.
constexpr int CID_HOLD_MS = 6000;
// A first ring burst shorter than this is the ring-pulse alert, not a ring (pulses are 200-300
// ms; the shortest ring burst, the UK's, is 400 ms). Judged this long after the burst began.
constexpr int CID_RPAS_MAX_MS = 350;
constexpr int CID_RPAS_JUDGE_MS = 450;

struct cid_line {
    int32_t standard;
    fw_timer *rx_timer;     // CID_ALERT_RX_MS: the receiver goes off without a message
    fw_timer *hold_timer;   // CID_HOLD_MS: a kept caller ID is dropped
    fw_timer *pulse_timer;  // CID_RPAS_JUDGE_MS: a first burst is judged pulse or ring
    int32_t held;           // 1 while `kept` waits for its ring
    cid_info kept;
    int32_t pulse;  // 0 no burst judged yet, 1 judging, 2 judged for this ringing
    int64_t pulse_start_ms;
    int64_t pulse_last_ms;
    fxo_channel *channel;
};

extern cid_line cid_lines[8];

// The standard a value names; -1 for a value that names none (the line then uses bell).
int cid_standard_parse(const char *value);
// The line's standard, read from "O_L%d_CID_STANDARD"; at creation and after a DSP reload.
void cid_line_read(fxo_channel *ch);
// At line creation: the timers (the standard was read when the DSP was opened).
void cid_line_create(fxo_channel *ch);
// Every line back to bell with nothing kept (the timers of an earlier framework are gone).
void cid_lines_init();
int cid_line_standard(int line);
// 1 when the line's caller ID comes before the first ring.
int cid_before_ring(int line);
// 1 when the agent gets the caller's name with the number: lines set to an ETSI standard (a
// "bell" line's word stays the number alone, as it always was).
int cid_line_names(int line);
// A line-alert record (DSP_EV_LINE_ALERT) of the line.
void cid_line_alert(fxo_channel *ch, const uint8_t *record);
// A ring record with a non-zero state: 1 when it belongs to a ring-pulse alert and is no ring.
int cid_line_ring_record(fxo_channel *ch);
// A complete caller ID from the line: delivered as "CIDReceived" now (after-ring standards, or
// a ring already valid), or kept for the next ring.
void cid_line_received(fxo_channel *ch, const cid_info *info);
// A valid ring window: the kept caller ID, if any, goes with this call.
void cid_line_ring_valid(fxo_channel *ch);
// The ringing ended: the next burst is judged afresh.
void cid_line_ring_over(fxo_channel *ch);
