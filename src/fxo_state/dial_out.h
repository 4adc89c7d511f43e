// Dialling out to the agent: the caller-party word, the forward of a ringing call, and the
// dialled number rewritten by the line's VoIP plan.
#pragma once

#include <cstddef>

#include "core/state_machine.h"

struct fxo_channel;

constexpr std::size_t DIGITS_SIZE = sizeof(state_machine::digits);

// "RPID <number>" once per received caller ID; nothing on H.323.
void send_call_party_id(fxo_channel *ch);
// Forwards a ringing call to "L%d_FW_NUM_TO_VOIP": 1 when sent, 0 when the line has none.
int fxo_mode_predefined_dial(fxo_channel *ch);
// Rewrites the number (a text in number_size bytes, the machine's digits by default) by the
// line's VoIP plan and sends it: unix_write's result; 0 for a star code served here; -1 for
// an empty number.
int fxo_dial_out(fxo_channel *ch, char *number, std::size_t number_size = DIGITS_SIZE);
