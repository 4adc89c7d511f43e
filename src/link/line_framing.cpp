// Splitting received bytes into lines, and trimming a line before it is interpreted.
#include "link/line_framing.h"

#include <cctype>
#include <cstring>

#include "platform/framework.h"

namespace {

// The longest line handed over; one more character drops what was collected.
constexpr std::size_t LINE_MAX_CHARS = 254;

}  // namespace

void split_lines(const char *bytes, std::size_t len, void (*deliver)(void *ctx, char *line),
                 void *ctx) {
    // Nothing is kept between calls: a line never spans two datagrams or two reads.
    char line[256];
    std::memset(line, 0, sizeof line);
    std::size_t count = 0;
    for (std::size_t i = 0; i < len; ++i) {
        char c = bytes[i];
        if (c == '\n') {
            line[count] = '\0';
            deliver(ctx, line);
            count = 0;
            continue;
        }
        line[count++] = c;
        if (count > LINE_MAX_CHARS) {
            ATA_LOG(2, "FAILED");
            count = 0;
        }
    }
    if (count > 0) {
        line[count] = '\0';
        deliver(ctx, line);
    }
}

char *chop(char *text) {
    while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
    char *end = text + std::strlen(text);
    while (end > text && std::isspace(static_cast<unsigned char>(end[-1]))) *--end = '\0';
    return text;
}
