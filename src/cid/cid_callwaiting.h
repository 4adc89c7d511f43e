// The call-waiting alert towards a telephone: the subscriber alerting signal (440 Hz), the
// terminal alerting signal (2130 + 2750 Hz), then the terminal's acknowledgement key.
//
// Both operations block (callwaiting for 500 ms and up to about 5.6 s): they are for the bench
// program ata-cidgen, which has nothing else to do, and must never be called from the daemon's
// event loop.
#pragma once

#include <cstdint>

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

// Defines both descriptors, plays the alerting signal, 500 ms later the terminal alerting
// signal, and waits for the acknowledgement. 0 when the terminal acknowledged, -1 otherwise
// (the reason on standard error).
int callwaiting(int ctl_fd);

// Waits at most 5.055 s for one control-device record. 1 when it is the acknowledgement key
// (key detected, code 14), -1 for another record or a time-out, the negative select() result on
// its failure. Prints what it read on standard output.
int readTEACK(int ctl_fd, uint8_t *buf, int size);
