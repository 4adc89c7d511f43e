// A failed request that may mean a hung DSP: keep errno for dsp_timeout, log it in the
// caller's name, and recover. A macro so that the log record names the failing operation.
#pragma once

#include <cerrno>

#include "audio/dsp_control.h"
#include "platform/framework.h"

#define DSP_REQUEST_FAILED()         \
    do {                             \
        err = errno;                 \
        ATA_LOG(1, "SYS ERROR: %m"); \
        dsp_timeout();               \
    } while (0)
