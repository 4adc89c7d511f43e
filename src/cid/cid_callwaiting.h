// The call-waiting alert towards a telephone: the subscriber alerting signal (440 Hz), the
// terminal alerting signal (2130 + 2750 Hz), then the terminal's acknowledgement key.
//
// The alert runs on the framework's loop: callwaiting makes the first three requests and
// returns; a 500 ms timer plays the second tone, then the loop watches the control descriptor
// with a time-out timer until one record comes or 5.055 s have gone by. Nothing here waits.
#pragma once

#include <cstdint>

#include "platform/framework.h"

// VPDSP_TONE_DESC's argument, field by field; tone_desc_bytes lays it out little-endian.
struct tone_desc {
    uint16_t number;
    uint8_t pairs;      // timing pairs in use
    uint8_t repeat;     // repetitions
    uint16_t times[4];  // ms: on, off, on, off
    uint16_t freqs[4];  // Hz, 0: unused
    uint8_t levels[4];  // one per frequency
};
constexpr int SAS_TONE_DESC = 6;  // 150 ms quiet, 300 ms of 440 Hz
constexpr int CAS_TONE_DESC = 7;  // 100 ms of 2130 + 2750 Hz
extern const tone_desc sas_tone_desc;
extern const tone_desc cas_tone_desc;

// The 28 bytes of d: number, pairs, repetitions, four times, four zero bytes, four
// frequencies, four levels.
void tone_desc_bytes(const tone_desc &d, uint8_t out[28]);

// How an alert ended: 0 the terminal acknowledged, -1 it did not (another record, a failed
// read, the request for the second tone refused, or the time-out).
using callwaiting_done = void (*)(void *arg, int result);

enum class callwaiting_phase : uint8_t {
    idle,  // never started, finished or cancelled: nothing armed, nothing registered
    gap,   // the first tone plays; the timer plays the second
    ack,   // the descriptor is watched; the timer is the time-out
};

// One alert in flight, owned by the caller; it must stay in place until done has been called
// or callwaiting_cancel has run. A job that is idle holds nothing and may be reused or dropped.
struct callwaiting_job {
    int ctl_fd = -1;
    fw_timer *timer = nullptr;  // the gap, then the time-out; null while idle
    callwaiting_phase phase = callwaiting_phase::idle;
    callwaiting_done done = nullptr;
    void *arg = nullptr;
};

// Defines both descriptors and plays the alerting signal; the terminal alerting signal and the
// wait for the acknowledgement follow on the loop. -1 at once (the reason on standard error,
// done never called) when one of these three requests is refused, or with errno EBUSY when job
// is still in flight; 0 when started, and then done(arg, result) is called exactly once from a
// loop callback, after job has gone back to idle (done may start it again or drop it). While
// the job waits for the answer it watches ctl_fd itself: no one else may have it registered.
int callwaiting(callwaiting_job *job, int ctl_fd, callwaiting_done done, void *arg);

// Gives the alert up: stops its timer, stops watching the descriptor, and done is never
// called. Nothing is printed. Does nothing to an idle job.
void callwaiting_cancel(callwaiting_job *job);

// The step run when the control descriptor is readable: reads one record into buf and prints
// what it read on standard output. 1 when it is the acknowledgement key (key detected, code 14),
// -1 for another record or a failed read, 0 when nothing was there to read (EAGAIN or EINTR: a
// wake-up without a record), in which case nothing is printed and the caller keeps waiting.
int readTEACK(int ctl_fd, uint8_t *buf, int size);
