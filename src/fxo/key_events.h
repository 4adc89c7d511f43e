// Key, busy-tone and caller-ID records of a line turned into channel events: "DTMFKeyPress",
// "StarKeyPress", "PoundKeyPress", "BZ_TONE_DETECTED" and "CIDReceived" (data: a cid_info).
#pragma once

#include <cstdint>

#include "fxo/fxo_channel.h"

constexpr int DTMF_CID_DELAY_MS = 1500;
constexpr int DEFAULT_KEY_GAP = 20;  // DSP time-stamp units when "DTMF_MIN_TGAP" is absent
// Largest "DTMF_MIN_TGAP" taken; its distance (x 4) then still fits the 16-bit stamps.
constexpr int MAX_KEY_GAP_SETTING = 16383;

void fxo_channel_processKey(fxo_channel *ch, uint8_t key, uint16_t timestamp);
// 1 when a is at most 499999 microseconds after b, in wrapping unsigned 32-bit arithmetic.
int t_cmp(key_time a, key_time b);
void toneDetect(fxo_channel *ch, const uint8_t *record);
void fxo_cid_event(fxo_channel *ch, int fd, const uint8_t *record);
void dtmf_cid_timer_create(fxo_channel *ch);
