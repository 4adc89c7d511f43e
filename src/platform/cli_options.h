// Command lines of the project's programs: getopt_long with one set of messages, so every
// program takes -h/--help, --version, "--opt value" and "--opt=value" and answers a bad
// option with exit status 2 and one usage line.
#pragma once

#include <getopt.h>

#include <cstdio>

struct cli_spec {
    const char *prog;        // the program's name in messages
    const char *usage_line;  // the first line of its --help, "Usage: PROG ..."
    const char *short_opts;  // getopt's letters; a leading '+' stops at the first argument
    const option *long_opts;
    std::FILE *err;  // where the messages go
};

// Key of --version in the long option tables (no short letter).
constexpr int CLI_VERSION = 0x100;

class cli_parser {
  public:
    cli_parser(const cli_spec &spec, int argc, char **argv);
    // The next option's key, -1 after the last one, or '?' for a bad option (already reported:
    // the program exits 2).
    int next();
    // The value of the option next() returned.
    const char *value() const { return value_; }
    // The first argument after the options.
    int index() const { return optind; }
    // Writes "PROG: MESSAGE", the usage line and where to read more; returns 2.
    int fail(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));
    // The version line "PROG VERSION" on out.
    void print_version(std::FILE *out) const;
    // For the key next() returned: -h/--help writes usage on stdout, --version the version
    // line. True when it was one of them: the program ends there with status 0.
    bool answered(int key, void (*usage)(std::FILE *)) const;

  private:
    cli_spec spec_;
    int argc_;
    char **argv_;
    const char *value_ = nullptr;
    char short_[64];
};
