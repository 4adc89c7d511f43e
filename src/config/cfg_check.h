// "ata-cfg check": what the daemon will make of a configuration store's values.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct cfg_finding {
    int line;         // line of the store file, from 1
    std::string key;  // the key as written (escaped), "" for a line without one
    std::string text;
};

// Checks the text of a store file; findings in file order.
std::vector<cfg_finding> check_config_text(const std::string &text);

// Checks the store file at path and prints one finding a line, "FILE:LINE: KEY: text".
// Returns 0 clean, 1 with findings, 2 when the file cannot be read (a message on err).
int cfg_check_file(const char *path, std::FILE *out, std::FILE *err);
