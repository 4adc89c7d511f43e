// Line framing and trimming against a plain model: any bytes, any length.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/line_framing.h"
#include "platform/framework.h"

namespace {

int failed_records = 0;
std::vector<std::string> got;

// Counts only level 2 records whose text is exactly FAILED, so other log output does not disturb
// the final comparison.
void count_failed(int level, const char *, const char *, int, const char *text) {
    if (level == 2 && std::strcmp(text, "FAILED") == 0) ++failed_records;
}

// The framing rule written the obvious way: what each line holds up to its first NUL.
std::vector<std::string> model(const uint8_t *data, std::size_t size, int *failed) {
    std::vector<std::string> lines;
    std::string cur;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            // Going through c_str cuts the line at its first NUL, and an empty line is still kept
            // as an empty string.
            lines.push_back(cur.c_str());
            cur.clear();
            continue;
        }
        cur.push_back(char(data[i]));
        // The limit counts raw bytes, NULs included. The 255th byte without a newline drops all
        // 255 and counts one failure, and what follows starts afresh: 300 letters and a newline
        // give one failure and a line of 45.
        if (cur.size() > 254) {
            ++*failed;
            cur.clear();
        }
    }
    if (!cur.empty()) lines.push_back(cur.c_str());
    return lines;
}

// The copy in got is taken before chop gets the writable line, so the checks compare against the
// bytes as delivered. For "  ab " a right trim gives lead 2 and tlen 2 with len 5, so bytes 0, 1
// and 4 must be blanks.
void deliver(void *, char *line) {
    std::size_t len = std::strlen(line);
    if (len > 254) std::abort();
    got.emplace_back(line, len);

    char *trimmed = chop(line);
    std::size_t tlen = std::strlen(trimmed);
    if (trimmed < line || trimmed + tlen > line + len) std::abort();
    if (tlen &&
        (std::isspace((unsigned char)trimmed[0]) || std::isspace((unsigned char)trimmed[tlen - 1])))
        std::abort();
    // Trimming only removes blanks from the two ends.
    std::string before = got.back();
    std::size_t lead = std::size_t(trimmed - line);
    if (before.compare(lead, tlen, trimmed, tlen) != 0) std::abort();
    for (std::size_t i = 0; i < lead; ++i)
        if (!std::isspace((unsigned char)before[i])) std::abort();
    for (std::size_t i = lead + tlen; i < len; ++i)
        if (!std::isspace((unsigned char)before[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    static bool ready = [] {
        fw_set_log_level(0);
        fw_set_log_hook(count_failed);
        return true;
    }();
    (void)ready;
    // Both results outlive a call, so each input has to start from empty ones.
    failed_records = 0;
    got.clear();
    split_lines(reinterpret_cast<const char *>(data), size, deliver, nullptr);
    int expected_failed = 0;
    if (got != model(data, size, &expected_failed)) std::abort();
    if (failed_records != expected_failed) std::abort();
    return 0;
}
