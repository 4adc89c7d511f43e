// The control socket "/tmp/.ata_ctl" (under the root) that ata-ctl asks: a local stream socket
// that only root, the daemon's user and its group may use. Each connection carries one request
// line and gets one answer, written without ever waiting: a client that does not take its
// answer within CTL_CLIENT_MS is dropped, and so is one that sends no request by then.
#pragma once

#include <sys/types.h>

#include <cstddef>

constexpr const char CTL_SOCKET_PATH[] = "/tmp/.ata_ctl";
constexpr int CTL_CLIENTS = 4;                      // at once; a fifth is told to come back
constexpr std::size_t CTL_ANSWER_MAX = 192 * 1024;  // every call record of 8 lines as JSON fits
constexpr int CTL_CLIENT_MS = 2000;
constexpr std::size_t CTL_SOCKET_BUFFER = 32 * 1024;  // the kernel's send buffer per client

// Binds the socket (a stale socket left there is replaced; anything else is refused) and
// watches it. -1 when it cannot: the daemon runs on without it.
int ctl_socket_open(const char *path = CTL_SOCKET_PATH);
void ctl_socket_close();
// Clients connected now; for tests.
int ctl_clients();
