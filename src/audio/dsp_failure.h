// A failed request that may mean a hung or a vanished DSP: keep errno for dsp_timeout, log it
// in the caller's name with the line and device it failed on, and recover. Macros so that the
// log record names the failing operation.
#pragma once

#include <cerrno>

#include "audio/dsp_control.h"
#include "platform/framework.h"

// A request on fd failed: "SYS ERROR: <reason> (line 2, /dev/vpdspctl2)".
#define DSP_REQUEST_FAILED(fd) DSP_FAILED_ON(dsp_device_name(fd), dsp_line_of(fd))

// The same for a device named by the caller (one that did not even open).
#define DSP_FAILED_ON(device_name, line)                    \
    do {                                                    \
        err = errno;                                        \
        const char *dsp_failed_name_ = (device_name);       \
        int dsp_failed_line_ = (line);                      \
        errno = err;                                        \
        ATA_LOG(1, "SYS ERROR: %m (%s)", dsp_failed_name_); \
        dsp_request_failed(dsp_failed_line_);               \
    } while (0)
