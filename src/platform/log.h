// The debug log's one entry point, and the macro that names the caller's function and place.
#pragma once

// Levels: 1 failed system call ("SYS ERROR: %m"), 2 "FAILED", 3 "CHECK POINT", 4 information.
// "%m" is expanded to strerror(errno) as it was on entry.
void __debug_log(int level, const char *func, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));

#define ATA_LOG(level, ...) __debug_log((level), __func__, __FILE_NAME__, __LINE__, __VA_ARGS__)
