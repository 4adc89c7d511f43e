// The shared digit map file: read once, converted into plan rules, joined with line plans.
#include "dial_plan/digit_map.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/framework.h"

char d_plan_b[DIGIT_MAP_SIZE];
int32_t digit_map_loaded = 0;

namespace {

constexpr std::size_t FILE_READ_MAX = 4096;

bool blank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A prefix line "PREFIX,COUNT" becomes the prefix (with a leading 0) and COUNT letters x,
// then ":|". Returns the rule's length, or the length it would need when it does not fit.
std::size_t prefix_rule_text(char *line, char *comma, char *out, std::size_t cap) {
    *comma = '\0';
    char *prefix = line;
    while (blank(*prefix)) ++prefix;
    char *end = prefix;
    while (*end && !blank(*end)) ++end;
    *end = '\0';
    // Octal with a leading 0, hexadecimal with 0x; a count that is not above 0 as a signed
    // 32-bit number gives no x.
    auto count = static_cast<int32_t>(static_cast<uint32_t>(std::strtoul(comma + 1, nullptr, 0)));
    std::size_t xs = count > 0 ? std::size_t(count) : 0;
    std::size_t lead = prefix[0] == '0' ? 0 : 1;
    std::size_t plen = std::strlen(prefix);
    std::size_t need = lead + plen + xs + 2;
    if (need >= cap) return need;
    char *p = out;
    if (lead) *p++ = '0';
    std::memcpy(p, prefix, plen);
    p += plen;
    std::memset(p, 'x', xs);
    p += xs;
    *p++ = ':';
    *p++ = '|';
    *p = '\0';
    return need;
}

// Why a file of this status must not be used as the map, or null when it may. Any local user can
// write to /tmp: only a regular file that root or our user made, and that nobody else may
// change, is taken; a link is never followed (it could name a device, or another user's file).
const char *map_refusal(const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != 0 && st.st_uid != geteuid()) return "owned by another user";
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
    return nullptr;
}

// The descriptor of the map file, or -1: absent (silently) or refused (logged once).
int open_map(const char *path) {
    struct stat st;
    // Looked at before opening, so that a device planted there is never opened at all.
    if (lstat(path, &st) < 0) return -1;
    const char *why = map_refusal(st);
    int fd = -1;
    if (!why) {
        // Non-blocking all the same: nothing swapped in there may hold up start-up.
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
        if (fd < 0) return -1;
        // The file may have been swapped between the look and the open.
        struct stat opened;
        if (fstat(fd, &opened) < 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            why = "replaced while it was opened";
        else
            why = map_refusal(opened);
    }
    if (!why) return fd;
    if (fd >= 0) ::close(fd);
    ATA_LOG(2, "digit map %s refused: %s (uid %u, mode %04o)", path, why, unsigned(st.st_uid),
            unsigned(st.st_mode & 07777));
    return -1;
}

}  // namespace

int parse_dial_plan(char *input, char *output, std::size_t output_size) {
    if (!output || output_size == 0) return 0;
    std::size_t start = strnlen(output, output_size - 1);
    output[start] = '\0';
    char rule[DIGIT_MAP_SIZE];
    int number = 0;
    for (char *line = input; line && *line;) {
        ++number;
        char *next = std::strchr(line, '\n');
        if (next) *next++ = '\0';
        // A file written with CRLF line ends reads like one written with LF.
        std::size_t len = std::strlen(line);
        if (len > 0 && line[len - 1] == '\r') line[--len] = '\0';
        bool empty = true;
        for (const char *c = line; *c; ++c)
            if (!blank(*c)) empty = false;
        if (empty) {
            line = next;
            continue;
        }
        const char *text = line;
        std::size_t text_len = len;
        if (char *comma = std::strchr(line, ',')) {
            text_len = prefix_rule_text(line, comma, rule, sizeof rule);
            text = text_len < sizeof rule ? rule : nullptr;
        }
        std::size_t left_out =
            text ? append_whole_rules(output, output_size, text, text_len) : text_len;
        if (left_out > 0)
            ATA_LOG(2,
                    "digit map line %d: %zu of its %zu characters left out: the map holds at "
                    "most %zu characters",
                    number, left_out, text_len, output_size - 1);
        line = next;
    }
    return int(std::strlen(output) - start);
}

void load_digit_map() {
    std::memset(d_plan_b, 0, sizeof d_plan_b);
    char path[PATH_MAX];
    fw_path(path, sizeof path, "/tmp/digit_map");
    int fd = open_map(path);
    if (fd < 0) return;
    char text[FILE_READ_MAX + 1] = {};
    ssize_t n;
    do {
        n = ::read(fd, text, FILE_READ_MAX);
    } while (n < 0 && errno == EINTR);
    if (n < 0) ATA_LOG(1, "SYS ERROR: %m (%s)", path);
    ::close(fd);
    if (n == 0) {
        ATA_LOG(4, "No digit map loaded!");
        return;
    }
    // A failed read leaves the text empty: an empty map, marked as loaded.
    parse_dial_plan(text, d_plan_b, LOADED_MAP_MAX + 1);
    digit_map_loaded = 1;
    ATA_LOG(4, "digit map: %s", d_plan_b);
}

int use_load_digit_map() {
    const char *value = getsyscfg("USE_LOADED_DIGIT_MAP");
    return value && std::strcmp(value, "1") == 0 && digit_map_loaded != 0 ? 1 : 0;
}

void get_digit_map(char *dest, const char *plan) {
    dest[0] = '\0';
    append_whole_rules(dest, DIGIT_MAP_SIZE, d_plan_b, std::strlen(d_plan_b));
    std::size_t len = std::strlen(plan);
    if (std::size_t left_out = append_whole_rules(dest, DIGIT_MAP_SIZE, plan, len))
        ATA_LOG(2, "plan %s: %zu characters left out beside the digit map", plan, left_out);
}
