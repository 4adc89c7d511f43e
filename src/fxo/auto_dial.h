// The dialler of a VoIP call towards the PSTN: seizes the line and sends the number as paced
// DSP DTMF, one character per expiry of its own timer.
#pragma once

#include <cstdint>

#include "platform/framework.h"

struct fxo_channel;

struct dialout {
    fxo_channel *channel;
    fw_timer *timer;
    char *digits;  // own copy
    int32_t len;
    int32_t offset;  // next character to dial
    int32_t ticks;   // expiries so far
};

// Replaces the line's running job; null (and nothing done) for a null or empty number.
dialout *auto_dial_create(fxo_channel *ch, const char *digits);
// Ends the job at any stage; null is harmless.
void destroy_dialout(dialout *job);
// Forgets every line's dialling storage (start-up state); for the reset of the globals.
void auto_dial_forget();
