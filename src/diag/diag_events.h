// What the other floors tell the diagnostics, one call where it happens: each goes to the
// line's flight recorder, and to its call record and counters where it counts. Keys and relayed
// DTMF arrive here already masked when a password is being collected.
#pragma once

#include <cstddef>

void diag_state(int line, const char *from, const char *to, const char *event);
void diag_ring(int line, bool start);
void diag_reversal(int line);
void diag_loop(int line, bool lost);
void diag_caller_id(int line, const char *number, const char *name);
// why: "checksum" or "format".
void diag_caller_id_refused(int line, const char *why);
void diag_key(int line, char key);
void diag_busy_tone(int line);
void diag_from_agent(int line, const char *word);
void diag_to_agent(int line, const char *word, std::size_t length);
// error: the send's errno; a full socket (EAGAIN) is a slow agent, anything else a gone one.
void diag_send_failed(int line, int error);
// what: the number sent to the agent or dialled on the line, after rewriting.
void diag_number(int line, const char *number);
void diag_prompt(int line, const char *name);
// A DSP request on the line's devices, from the device seam.
void diag_request(int line, unsigned long code, const void *arg, std::size_t size, int result);
void diag_device(int line, bool lost, const char *what);
void diag_dsp_hang(int line);
void diag_reload(int line);

// Recorder, call records and counters back to their start values.
void diag_reset();
