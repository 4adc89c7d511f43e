// Line framing of the agent link and the pipes.
#pragma once

#include <cstddef>

// One datagram of the agent link or one read of a pipe, as much as a callback takes in at once.
constexpr std::size_t RECV_BUF = 1024;

// Skips leading blanks and cuts trailing ones (line ends included) in place.
char *chop(char *text);

// Splits bytes into lines (newline-terminated, at most 254 characters) and hands each to
// deliver(ctx, line). The line buffer is modifiable and lives for the call only.
void split_lines(const char *bytes, std::size_t len, void (*deliver)(void *ctx, char *line),
                 void *ctx);
