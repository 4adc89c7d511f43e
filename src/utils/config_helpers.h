// Configuration lookups and predicates read at the moment they are needed.
#pragma once

#include <ctime>

const char *get_syscfg(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A key's value is this text: false for an absent key.
bool equals(const char *value, const char *text);
int disable_out(int line);
int disable_in(int line);
int reload_count();
int hw_fail_report();
int inband_dtmf();
void set_watchdog_state(const char *value);
// Makes the next set_timezone read "TZ" again, as at start; for tests.
void timezone_forget();
void gettime(time_t t, char *out);
