// The words of a console command line: splitting, numbers and line numbers.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace sim::cmdline {

using words_t = std::vector<std::string>;

words_t split(const std::string &line);
// The words from index i on, as typed (single blanks).
std::string rest(const words_t &w, std::size_t i);
// A whole number lo..hi, decimal, octal or hex; false on anything else.
bool parse_int(const std::string &s, long lo, long hi, long *out);
bool parse_line(const std::string &s, int *line);  // 0-7
// Seconds, fractions allowed, above 0 and up to an hour.
bool parse_seconds(const std::string &s, std::chrono::milliseconds *out);
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sim::cmdline
