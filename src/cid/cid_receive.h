// Caller ID received from the PSTN line: the receiver switch and the shared receive buffer.
#pragma once

#include <cstdint>

// The message being received, from its type byte on. One buffer serves every line: caller
// ID arrives on one line at a time.
extern uint8_t cid_string[256];
extern int32_t cid_string_len;

// Sets the line's caller-ID receiver with the bytes a, b - 1, c, d, e (each taken as 8 bits)
// and empties the receive buffer. Returns the driver's result: negative with errno on failure.
int vpRcvCidEnable(int fd, int a, int b, int c, int d, int e);
