// Start-up: the order in which the daemon comes up, and the creation of its lines.
#pragma once

#include <cstdint>

// Hands the lower floors what they set off above themselves: the recovery of a hung DSP,
// the agent's words for received lines, the logout after a failed send.
void install_handlers();
int create_channels();
// main's body, callable from tests: returns main's result (exit(-1) on a fatal start-up error).
int ata_main(int argc, char **argv);
