// Star codes: the device's IP address spoken to the PSTN caller, digit by digit.
#pragma once

#include <cstddef>

struct fxo_channel;

// What a served star code says: the characters spoken (each one has a digit prompt) and the
// language of the prompts.
struct star_speech {
    char text[128];
    char language[64];
};

// Finds what the star code in digits would say, from the configuration, without touching any
// device: 2 when digits are a star code ("*00", "*01", "*02"), 0 otherwise.
int star_cmd_speech(const char *digits, star_speech *out);

// Serves a star code on the line: the channel's prompt language is set and the address is
// spoken. 2 when served, 0 when digits are no star code (they are then dialled as keyed).
int handle_star_cmd(fxo_channel *ch, const char *digits);

// Speaks the address found for key in language (null: the "LANG" setting) on the line; the
// language stays set for the line's later digit prompts.
void get_ip_addr(fxo_channel *ch, const char *key, const char *language);
