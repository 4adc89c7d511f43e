// The debug log: syslog on the board, standard error when asked, and a hook for tests.
#include "platform/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/framework.h"
#include "platform/fw_internal.h"

namespace {

constexpr int DEFAULT_LEVEL = 4;
constexpr std::size_t RECORD_MAX = 1024;

// A flood from one place (a garbage datagram traced per line, a device failing at every poll)
// must not fill the flash or the syslog ring: per call site, this many records pass in a
// window, the rest are counted, and one record at the window's end says how many.
constexpr int BURST = 20;
constexpr int64_t WINDOW_MS = 10000;
constexpr std::size_t SITES = 256;  // call sites followed at once
constexpr std::size_t PROBES = 8;   // slots looked at per site before the oldest is taken

struct site {
    const char *file = nullptr;  // null: free slot
    int line = 0;
    const char *func = nullptr;
    int level = 0;
    int64_t window_start = 0;
    int passed = 0;
    long suppressed = 0;
};

struct log_state {
    int level = DEFAULT_LEVEL;
    bool to_stderr = false;
    fw_log_hook hook = nullptr;
    char ident[32] = "ata";  // openlog keeps the pointer
    bool opened = false;
    site sites[SITES];
    fw_timer *summary = nullptr;  // fires when the earliest suppressing window ends
    bool summary_armed = false;
};

log_state &ls() {
    static log_state s;
    return s;
}

int syslog_priority(int level) {
    switch (level) {
        case 0:
        case 1:
            return LOG_ERR;
        case 2:
            return LOG_WARNING;
        case 3:
            return LOG_NOTICE;
        case 4:
            return LOG_INFO;
        default:
            return LOG_DEBUG;
    }
}

// Copies fmt with every "%m" replaced by the error text, itself escaped for printf.
void expand_errno(char *out, std::size_t n, const char *fmt, int err) {
    std::size_t o = 0;
    auto put = [&](char c) {
        if (o + 1 < n) out[o++] = c;
    };
    const char *text = nullptr;
    for (const char *p = fmt; *p; ++p) {
        if (p[0] == '%' && p[1] == '%') {
            put('%');
            put('%');
            ++p;
        } else if (p[0] == '%' && p[1] == 'm') {
            if (!text) text = std::strerror(err);
            for (const char *e = text; *e; ++e) {
                if (*e == '%') put('%');
                put(*e);
            }
            ++p;
        } else {
            put(*p);
        }
    }
    out[o] = '\0';
}

// Whether the UTF-8 sequence at p (at most n bytes) is whole and not a C1 control (U+0080 to
// U+009F, which terminals act on like ESC); returns its length, or 0.
std::size_t utf8_printable(const unsigned char *p, std::size_t n) {
    std::size_t len = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC2 ? 2 : 0;
    if (len == 0 || len > n) return 0;
    for (std::size_t i = 1; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (p[0] == 0xC2 && p[1] < 0xA0) return 0;
    return len;
}

// Copies a formatted record with every control byte written as \xHH: an agent word or a
// configuration value must not reach a terminal or the syslog file as ESC, BEL, CR or a
// newline that starts a forged record. Whole UTF-8 characters pass; a newline that ends the
// record (some formats end so) stays.
void escape_controls(char *out, std::size_t n, const char *text) {
    static const char hex[] = "0123456789abcdef";
    std::size_t o = 0;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    std::size_t left = std::strlen(text);
    while (left > 0 && o + 1 < n) {
        unsigned char c = *p;
        std::size_t keep = c >= 0x20 && c < 0x7f ? 1 : c >= 0x80 ? utf8_printable(p, left) : 0;
        if (c == '\n' && left == 1) keep = 1;
        if (keep) {
            if (o + keep >= n) break;
            std::memcpy(out + o, p, keep);
            o += keep;
        } else {
            if (o + 4 >= n) break;
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = hex[c >> 4];
            out[o++] = hex[c & 15];
            keep = 1;
        }
        p += keep;
        left -= keep;
    }
    out[o] = '\0';
}

void write_record(int level, const char *func, const char *file, int line, const char *text,
                  bool write_out) {
    auto &s = ls();
    if (s.hook) s.hook(level, func, file, line, text);
    if (!write_out) return;
    if (s.to_stderr) {
        char rec[RECORD_MAX + 256];
        int n = std::snprintf(rec, sizeof rec, "%s <%d> %s (%s:%d): %s\n", s.ident, level, func,
                              file, line, text);
        if (n > int(sizeof rec) - 1) {
            n = int(sizeof rec) - 1;
            rec[n - 1] = '\n';
        }
        // One write per record, so records of several processes do not interleave.
        if (n > 0) (void)!::write(STDERR_FILENO, rec, std::size_t(n));
    } else {
        if (!s.opened) {
            openlog(s.ident, LOG_PID, LOG_DAEMON);
            s.opened = true;
        }
        syslog(syslog_priority(level), "%s (%s:%d): %s", func, file, line, text);
    }
}

// Says how many records of a site its window held back, and starts the site afresh.
void summarise(site &t) {
    if (t.suppressed > 0) {
        char text[128];
        std::snprintf(text, sizeof text, "%ld more records from here suppressed in %lld s",
                      t.suppressed, (long long)(WINDOW_MS / 1000));
        write_record(t.level, t.func, t.file, t.line, text, t.level <= ls().level);
    }
    t = site{};
}

void arm_summary(int64_t now);

void on_summary(void *) {
    auto &s = ls();
    s.summary_armed = false;
    int64_t now = fw_now_ms();
    for (site &t : s.sites)
        if (t.file && t.suppressed > 0 && now - t.window_start >= WINDOW_MS) summarise(t);
    arm_summary(now);
}

// Arms the summary for the earliest window still holding records back.
void arm_summary(int64_t now) {
    auto &s = ls();
    int64_t due = -1;
    for (const site &t : s.sites)
        if (t.file && t.suppressed > 0 && (due < 0 || t.window_start + WINDOW_MS < due))
            due = t.window_start + WINDOW_MS;
    if (due < 0) return;
    if (!s.summary) s.summary = create_timer(0, nullptr, on_summary);
    if (!s.summary) return;
    set_timer_interval(s.summary, int(due > now ? due - now : 0));
    start_timer(s.summary, 1);
    s.summary_armed = true;
}

// The slot of a call site: its own, a free one, or the oldest of the probed ones (summarised).
site &site_of(const char *file, int line) {
    auto &s = ls();
    std::size_t h = (reinterpret_cast<std::uintptr_t>(file) >> 3) * 31 + std::size_t(line);
    site *oldest = nullptr;
    for (std::size_t i = 0; i < PROBES; ++i) {
        site &t = s.sites[(h + i) % SITES];
        if (t.file == file && t.line == line) return t;
        if (!t.file) return t;
        if (!oldest || t.window_start < oldest->window_start) oldest = &t;
    }
    summarise(*oldest);
    return *oldest;
}

// False when the site has used up its burst in the current window.
bool admit(int level, const char *func, const char *file, int line) {
    int64_t now = fw_now_ms();
    site &t = site_of(file, line);
    if (t.file && now - t.window_start >= WINDOW_MS) summarise(t);
    if (!t.file) {
        t.file = file;
        t.line = line;
        t.window_start = now;
    }
    t.func = func;
    t.level = level;
    if (t.passed < BURST) {
        ++t.passed;
        return true;
    }
    if (t.suppressed++ == 0 && !ls().summary_armed) arm_summary(now);
    return false;
}

}  // namespace

void fw_log_set_ident(const char *name) {
    auto &s = ls();
    std::snprintf(s.ident, sizeof s.ident, "%s", name && *name ? name : "ata");
    if (s.opened) {
        closelog();
        s.opened = false;
    }
}

void fw_log_reset() {
    auto &s = ls();
    s.level = DEFAULT_LEVEL;
    s.to_stderr = false;
    s.hook = nullptr;
    fw_log_set_ident("ata");
    for (site &t : s.sites) t = site{};
    if (s.summary) destroy_timer(s.summary);  // fw_reset has retired it already
    s.summary = nullptr;
    s.summary_armed = false;
}

int fw_log_level() {
    return ls().level;
}

void fw_set_log_level(int level) {
    ls().level = level;
}
void fw_set_log_stderr(bool on) {
    ls().to_stderr = on;
}
bool fw_log_stderr() {
    return ls().to_stderr;
}
void fw_set_log_hook(fw_log_hook hook) {
    ls().hook = hook;
}
fw_log_hook fw_get_log_hook() {
    return ls().hook;
}

void __debug_log(int level, const char *func, const char *file, int line, const char *fmt, ...) {
    int saved = errno;
    auto &s = ls();
    if (!func) func = "?";
    if (!file) file = "?";
    // Only what is written counts against the site's burst; the test hook sees every record.
    bool write_out = level <= s.level && admit(level, func, file, line);
    if (!write_out && !s.hook) {
        errno = saved;
        return;
    }
    if (!fmt) fmt = "";

    char format[RECORD_MAX];
    char text[RECORD_MAX];
    expand_errno(format, sizeof format, fmt, saved);
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::vsnprintf(text, sizeof text, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);

    char shown[RECORD_MAX];
    escape_controls(shown, sizeof shown, text);
    write_record(level, func, file, line, shown, write_out);
    errno = saved;
}
