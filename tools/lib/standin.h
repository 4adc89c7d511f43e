// What the PC stand-ins for the device's outside programs share: their command line
// ([--root DIR] ARG..., -h/--help, --version) and the record of each call in
// ROOT/tmp/outside_programs.log, which tests and the console read.
#pragma once

#include <cstdio>
#include <string>

struct standin_spec {
    const char *prog;            // "set_gain"
    const char *usage_line;      // "Usage: set_gain [--root DIR] LINE NAME"
    void (*usage)(std::FILE *);  // the whole --help text
    int args;                    // how many arguments follow the options
    const char *args_text;       // them in words: "LINE and NAME"
};

// Parses the command line. Returns -1 with *root and *first (the index of the first argument)
// set, or the exit status: 0 after --help or --version, 2 after a usage error (reported).
int standin_parse(const standin_spec &spec, int argc, char **argv, std::string *root, int *first);

// PATH under the root: "/etc/ipin" stays itself under "/".
std::string standin_path(const std::string &root, const char *path);

// Appends TEXT as one line to ROOT/tmp/outside_programs.log in one write(), so the calls of
// several children at once never mix within a line. Says why on stderr when it cannot.
bool standin_record(const char *prog, const std::string &root, const std::string &text);
