// The hook and call-progress actions: seizing and releasing the line with the agent, the LEDs
// and the detectors kept in step, and handing the caller's and the dialled numbers to the agent.
#pragma once

#include <cstddef>

#include "core/state_machine.h"

struct fxo_channel;

constexpr std::size_t DIGITS_SIZE = sizeof(state_machine::digits);

// Only the relay: 0 seizes the line (in_use 1), non-zero releases it (in_use 0).
int FXO_HOOK(fxo_channel *ch, int on_hook);
// Seizes the line without telling the agent.
void hook_up(fxo_channel *ch);
// 1 when "EARLY_MEDIA" is exactly "1".
int early_media();
// Seizes the line; "hd" goes out unless early media holds it back (announce 0).
void fxo_hook_up(fxo_channel *ch, int announce);
// Releases the line and puts every detector and timer of the line back to rest.
void fxo_hook_down(fxo_channel *ch);
// "RPID <number>" once per received caller ID; nothing on H.323.
void send_call_party_id(fxo_channel *ch);
// Forwards a ringing call to "L%d_FW_NUM_TO_VOIP": 1 when sent, 0 when the line has none.
int fxo_mode_predefined_dial(fxo_channel *ch);
// Rewrites the number (a text in number_size bytes, the machine's digits by default) by the
// line's VoIP plan and sends it: unix_write's result; 0 for a star code served here; -1 for
// an empty number.
int fxo_dial_out(fxo_channel *ch, char *number, std::size_t number_size = DIGITS_SIZE);
