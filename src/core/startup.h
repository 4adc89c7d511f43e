// Start-up: the number of lines and their creation.
#pragma once

#include <cstdint>

extern int32_t telport;  // lines to create, 8 unless "TELPORT" says otherwise (at most 8)

int create_channels();
// main's body, callable from tests: returns main's result (exit(-1) on a fatal start-up error).
int ata_main(int argc, char **argv);
