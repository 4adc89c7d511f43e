// Busy-tone detection: the DSP's tone detectors switched on and off, and the analyser that
// recognises a busy cadence in the line's 400-sample presence history.
#pragma once

#include <cstdint>

constexpr int TONE_HISTORY_LEN = 400;
constexpr int TONE_MODE_DEFAULT = 0xcab8;

// Zeroes the history, then sets up the detectors on the line's control descriptor.
int enable_tone_detect(int fd, int line, uint16_t *history, int mode, int threshold);
int disable_tone_detect(int fd, uint16_t *history);
// One tone report: bit i of word is sample i, and lands at history position i (position 0
// the newest). 1 when the history now shows a busy cadence.
int tone_detection_sample_analyzing(uint16_t *history, uint16_t word);
