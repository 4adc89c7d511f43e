// Line loop detection: the N and P loop-current inputs polled every 200 ms for a dead line
// ("LineDiscnt") and polarity reversals ("LineRvs", then "PSTNCallDrop").
#pragma once

#include <cstdint>

#include "platform/framework.h"

struct fxo_channel;

struct loop_detect {
    fw_timer *poll_timer;  // 200 ms: loop_detect_detect
    fxo_channel *channel;
    uint16_t n_bit;  // "O_L%d_LOOP_N": its low 4 bits name input N's bit in the state word
    uint16_t p_bit;  // "O_L%d_LOOP_P"
    int32_t last_n;  // levels at the previous poll
    int32_t last_p;
    int32_t open_count;  // polls in a row with both inputs high
    int32_t reversals;   // since the last release or "LineDiscnt"
    // A reversal is counted only once a fresh reading of the DSP's inputs, taken
    // REVERSAL_CONFIRM_MS later, still shows it. Polling waits meanwhile.
    fw_timer *confirm_timer;
    int32_t confirm_n;  // the reversed levels to be confirmed
    int32_t confirm_p;
    int32_t confirm_last_n;  // the stored levels when the confirmation began
    int32_t confirm_last_p;
};

constexpr int LOOP_POLL_MS = 200;
constexpr int REVERSAL_CONFIRM_MS = 300;
constexpr int LOOP_OPEN_POLLS = 4;  // more polls than this with both inputs high: "LineDiscnt"

loop_detect *loop_detect_create(fxo_channel *ch);
void set_loop_detect_io_params(loop_detect *det);
// The line was seized: polling starts afresh, against both inputs low, and the count of
// polls without loop current starts from nothing, whatever the last call left (a release by
// a word while the count ran would otherwise carry it into this call, whose first readings
// of the monitor's older word then report a dead line at once). Null is harmless.
void loop_detect_seize(loop_detect *det);
void loop_detect_detect(void *det);
// Returns 1 when a reversal now waits for its confirming reading (polling then resumes from
// that reading), else 0.
int process_loop_detect(loop_detect *det, int p, int n);
// Expiry of confirm_timer: the fresh reading decides whether the reversal counts.
void loop_detect_confirm(void *det);
int get_loop_state(loop_detect *det);
// The line was released: polling stops (a release inside the detector's own poll is polled
// again when the poll returns), the stored levels go to 0 and the counts start afresh, so the
// next seizure's first readings are judged from nothing. Skipped for a null detector.
void loop_detect_release(loop_detect *det);
