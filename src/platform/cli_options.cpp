// Command lines of the project's programs: getopt_long with one set of messages.
#include "platform/cli_options.h"

#include <cstdarg>
#include <cstring>

#ifndef ATA_VERSION
#define ATA_VERSION "unknown"
#endif

cli_parser::cli_parser(const cli_spec &spec, int argc, char **argv)
    : spec_(spec), argc_(argc), argv_(argv) {
    // ':' right after the ordering flag makes a missing value its own answer.
    const char *s = spec.short_opts ? spec.short_opts : "";
    std::size_t n = 0;
    if (*s == '+' || *s == '-') short_[n++] = *s++;
    short_[n++] = ':';
    std::snprintf(short_ + n, sizeof short_ - n, "%s", s);
    // 0 starts glibc's parser afresh: a program (or a test) may parse more than once.
    optind = 0;
    opterr = 0;
}

int cli_parser::next() {
    int longindex = -1;
    optopt = 0;
    int c = getopt_long(argc_, argv_, short_, spec_.long_opts, &longindex);
    value_ = optarg;
    if (c != '?' && c != ':') return c;
    // The word as it was given: "--bogus", "--config" or "-x".
    const char *given = optind > 0 && optind <= argc_ ? argv_[optind - 1] : "";
    bool is_long = std::strncmp(given, "--", 2) == 0;
    if (is_long && optopt > 0 && optopt < 0x100) {
        // A letter that is no long option's key was a short one after this long option.
        bool long_key = false;
        for (const option *o = spec_.long_opts; o && o->name; ++o) long_key |= o->val == optopt;
        is_long = long_key;
    }
    char word[80];
    if (is_long)
        std::snprintf(word, sizeof word, "%.*s", int(std::strcspn(given, "=")), given);
    else
        std::snprintf(word, sizeof word, "-%c", optopt);
    if (c == ':')
        fail("option %s needs a value", word);
    else if (is_long && optopt != 0 && std::strchr(given, '='))
        fail("option %s takes no value", word);
    else
        fail("unknown option '%s'", word);
    return '?';
}

int cli_parser::fail(const char *fmt, ...) const {
    std::fprintf(spec_.err, "%s: ", spec_.prog);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(spec_.err, fmt, ap);
    va_end(ap);
    std::fprintf(spec_.err, "\n%s\nTry '%s --help' for more.\n", spec_.usage_line, spec_.prog);
    return 2;
}

void cli_parser::print_version(std::FILE *out) const {
    std::fprintf(out, "%s %s\n", spec_.prog, ATA_VERSION);
}

bool cli_parser::answered(int key, void (*usage)(std::FILE *)) const {
    if (key == 'h') {
        usage(stdout);
        return true;
    }
    if (key == CLI_VERSION) {
        print_version(stdout);
        return true;
    }
    return false;
}
