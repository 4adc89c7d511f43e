// ata-cfg: get, set, unset and list keys of the configuration store from the shell.
#pragma once

#include <cstdio>

// Runs the tool with its command line; returns the exit status: 0 done, 1 key absent or the
// store or the output could not be written, 2 usage error. Results go to out, messages to err.
int ata_cfg_main(int argc, char **argv, std::FILE *out, std::FILE *err);
