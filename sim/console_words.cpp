// The words of a console command line.
#include "console_words.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "board.h"

namespace sim::cmdline {

// Cuts a command line at whitespace and turns its words into checked values. The parsers return
// false on a bad word and then leave the output untouched; parse_line relies on parse_int for its
// range.
words_t split(const std::string &line) {
    words_t w;
    std::istringstream in(line);
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

std::string rest(const words_t &w, std::size_t i) {
    std::string s;
    for (; i < w.size(); ++i) s += (s.empty() ? "" : " ") + w[i];
    return s;
}

bool parse_int(const std::string &s, long lo, long hi, long *out) {
    if (s.empty()) return false;
    char *end = nullptr;
    // strtol sets errno only on failure, so an old error would refuse a good number. Base 0 reads
    // "010" as 8 and "0x10" as 16.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno || *end || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_line(const std::string &s, int *line) {
    long v;
    if (!parse_int(s, 0, NUM_LINES - 1, &v)) return false;
    *line = static_cast<int>(v);
    return true;
}

bool parse_seconds(const std::string &s, std::chrono::milliseconds *out) {
    char *end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    // The test of *end refuses trailing text such as "5s".
    if (s.empty() || *end || v <= 0 || v > 3600) return false;
    *out = std::chrono::milliseconds(static_cast<int64_t>(v * 1000));
    return true;
}

std::string fmt(const char *f, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, f);
    // Text beyond 511 characters is cut off.
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

}  // namespace sim::cmdline
