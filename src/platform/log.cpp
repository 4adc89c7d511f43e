// The debug log: syslog on the board, standard error when asked, and a hook for tests.
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/framework.h"
#include "platform/fw_internal.h"

namespace {

constexpr int DEFAULT_LEVEL = 4;
constexpr std::size_t RECORD_MAX = 1024;

struct log_state {
    int level = DEFAULT_LEVEL;
    bool to_stderr = false;
    fw_log_hook hook = nullptr;
    char ident[32] = "ata";  // openlog keeps the pointer
    bool opened = false;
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
void fw_set_log_hook(fw_log_hook hook) {
    ls().hook = hook;
}
fw_log_hook fw_get_log_hook() {
    return ls().hook;
}

void __debug_log(int level, const char *func, const char *file, int line, const char *fmt, ...) {
    int saved = errno;
    auto &s = ls();
    bool write_out = level <= s.level;
    if (!write_out && !s.hook) return;
    if (!fmt) fmt = "";
    if (!func) func = "?";
    if (!file) file = "?";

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

    if (s.hook) s.hook(level, func, file, line, text);
    if (write_out) {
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
    errno = saved;
}
