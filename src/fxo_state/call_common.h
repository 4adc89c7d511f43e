// What the call-control handlers share: words to the agent, keys collected into the
// machine's digits, password checks, and the end of a VoIP caller's password dialogue.
#pragma once

#include <cstdint>

struct fxo_channel;

// Tone codes of gen_tone.
constexpr uint32_t TONE_OFF = 0x80000000;  // ends the tone (releases, password dialogues)
constexpr uint32_t TONE_STOP = 0;          // ends the tone (agent's stop, dial state)
constexpr uint32_t WAITING_TONE = 2;
constexpr uint32_t PASSWORD_TONE = 0x80808006;  // asks the VoIP caller for the password

// Sends the text to the agent on the line's socket.
int say(fxo_channel *ch, const char *text);
// Appends the key of a key event (a one-character string) to the machine's digits while they
// hold fewer than 127 characters; a later key is dropped.
void collect_key(fxo_channel *ch, const void *key);
// The keyed digits equal the password, exactly; the time taken does not depend on where they
// differ. A null password never matches.
bool password_matches(const char *keyed, const char *password);
// The VoIP caller's keys are no longer this line's input: agent DTMF goes back to being played
// on the line and the DSP's own key detection counts again.
void end_voip_auth(fxo_channel *ch);
