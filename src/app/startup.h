// Start-up: the order in which the daemon comes up, and the creation of its lines.
#pragma once

#include <cstdint>

// Hands the lower floors what they set off above themselves: the recovery of a hung DSP,
// the agent's words for received lines, the logout after a failed send.
void install_handlers();
// Returns every global of the daemon to its start value and installs the handlers again:
// no line registered, no descriptor or timer known (forgotten, not closed or freed), 8 lines
// configured, no DSP failure counted. For tests, between cases.
void ata_reset_globals();
int create_channels();
// main's body, callable from tests: returns main's result (exit(-1) on a fatal start-up error).
int ata_main(int argc, char **argv);
