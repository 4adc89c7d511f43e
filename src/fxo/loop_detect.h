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
    // Restarted for the line's present seizure: set by loop_detect_seize, cleared by
    // loop_detect_release (the automatic dialler seizes without restarting the detector).
    bool seized;
    // The line's own polarity: levels with loop current that stayed LEARN_POLLS polls from the
    // start of a call judged from nothing (a caller who hangs up by reversal at once teaches
    // nothing). Later seizures are judged from them, so a word the monitor read before the
    // seizure (the last call's reversed levels) is a reversal to confirm, not the new call's
    // levels. Unknown (false) until such a call.
    bool normal_known;
    bool learning;        // this seizure may teach the line's polarity
    int32_t learn_polls;  // polls the first levels with current have held
    // Polls since the seizure, up to LEARN_POLLS. A reversal confirmed sooner on a line judged
    // from its learned polarity puts the polarity in doubt (the line rewired, or a caller quick
    // to hang up), and the next seizure is judged from nothing again. (A seizure that learns
    // the polarity has made LEARN_POLLS polls by then.)
    int32_t seized_polls;
    int32_t normal_n;
    int32_t normal_p;
};

constexpr int LOOP_INPUT_PORT = 0xA0;  // the DSP port with the loop-current inputs
constexpr int LOOP_POLL_MS = 200;
constexpr int LEARN_POLLS = 5;  // 1 s of steady levels teach the line's polarity
constexpr int REVERSAL_CONFIRM_MS = 300;
constexpr int LOOP_OPEN_POLLS = 4;  // more polls than this with both inputs high: "LineDiscnt"

loop_detect *loop_detect_create(fxo_channel *ch);
// The line was seized: polling starts afresh, against both inputs low, and the count of
// polls without loop current starts from nothing, whatever the last call left (a release by
// a word while the count ran would otherwise carry it into this call, whose first readings
// of the monitor's older word then report a dead line at once). Null is harmless.
void loop_detect_seize(loop_detect *det);
// True when the detector was restarted for the line's present seizure and still polls or waits
// for a reversal's confirming reading: its levels are this seizure's. False for null.
bool loop_detect_follows_seizure(const loop_detect *det);
int get_loop_state(loop_detect *det);
// The line was released: polling stops (a release inside the detector's own poll is polled
// again when the poll returns), the stored levels go to 0 and the counts start afresh, so the
// next seizure's first readings are judged from nothing. Skipped for a null detector.
void loop_detect_release(loop_detect *det);
