// Configuration lookups with formatted keys, and the predicates read at the moment they are needed.
#include "utils/config_helpers.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/framework.h"

bool equals(const char *value, const char *text) {
    return value && std::strcmp(value, text) == 0;
}

namespace {

int line_switch(const char *format, int line) {
    const char *value = get_syscfg(format, line + 1);
    return value ? std::atoi(value) : 0;
}

bool timezone_set = false;

}  // namespace

const char *get_syscfg(const char *format, ...) {
    char key[256];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(key, 255, format, ap);
    va_end(ap);
    return getsyscfg(key);
}

int disable_out(int line) {
    return line_switch("O_L%d_DISABLE_OUT", line);
}

int disable_in(int line) {
    return line_switch("O_L%d_DISABLE_IN", line);
}

int reload_count() {
    const char *value = getsyscfg("AUTO_RELOAD_COUNT");
    if (!value || !*value) return 0;
    int n = std::atoi(value);
    // Reloading a DSP more often than every 30 calls costs more than it saves.
    if (n >= 1 && n <= 29) return 30;
    return n;
}

int hw_fail_report() {
    // Single-line boards never report line failures.
    const char *telport = getsyscfg("TELPORT");
    if (telport && std::atoi(telport) == 1) return 0;
    if (!equals(getsyscfg("ENDPOINT_TYPE"), "SIP")) return 0;
    return equals(getsyscfg("SIP_CONFIG_MODE"), "SINGLE_MODE") ? 1 : 0;
}

int inband_dtmf() {
    if (equals(getsyscfg("ENDPOINT_TYPE"), "SIP"))
        return equals(getsyscfg("INBAND_DTMF"), "1") ? 1 : 0;
    return equals(getsyscfg("H323_INBAND_DTMF"), "1") ? 1 : 0;
}

void set_watchdog_state(const char *value) {
    setsyscfg("WD_TIMER", value);
}

static void set_timezone() {
    if (timezone_set) return;
    const char *value = getsyscfg("TZ");
    if (!value) return;  // tried again at the next call
    char tz[256];
    std::snprintf(tz, sizeof tz, "%s", value);
    // The configured offset is east of UTC; the C library's TZ counts west, so the sign flips.
    if (char *plus = std::strchr(tz, '+'))
        *plus = '-';
    else if (char *minus = std::strchr(tz, '-'))
        *minus = '+';
    setenv("TZ", tz, 1);
    tzset();
    timezone_set = true;
}

void gettime(time_t t, char *out) {
    set_timezone();
    time_t when = t ? t : time_t(fw_wall_time_us() / 1000000);
    struct tm local;
    localtime_r(&when, &local);
    if (t) {
        std::memset(out, 0, 20);
        std::strftime(out, 20, "%Y-%m-%d %H:%M:%S", &local);
    } else {
        std::memset(out, 0, 16);
        std::strftime(out, 16, "%m%d%H%M", &local);
    }
}

void timezone_forget() {
    timezone_set = false;
}
