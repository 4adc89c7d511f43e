// The agent link of a line: its datagram socket, and the one way to send to the agent. The link
// knows its line by number and hands its owner (the line's record) back to the handlers
// untouched.
#pragma once

#include <sys/socket.h>

#include "platform/framework.h"

struct ipp_callback {
    void *owner;  // given to the handlers; null until the link is made
    int line;
    sockaddr_storage peer_addr;  // "/tmp/.ippui_cli%d"
    int peer_addr_len;
    int sock;  // -1 while something that is not a socket holds the path
    // While the path is held: the bind is tried again every REBIND_RETRY_MS until it is gone.
    fw_timer *rebind_timer;
    char bind_path[64];
};

constexpr int REBIND_RETRY_MS = 1000;

// A path held by something that is not a socket still gives the link, without a socket: the
// line is deaf and every send fails until the holder has gone and the bind is retried.
ipp_callback *callback_create(void *owner, int line, const char *path);
// -1 with errno EEXIST when a file that is not a socket holds the path: it is left alone
// (logged, naming it), where a socket left by an earlier run is removed.
int unix_datagram_sock_create(int fd, const char *path);
void set_default_path(ipp_callback *link, int line);
void ipp_info_callback(void *link, int events, int fd);
// Sends text and its newline as one datagram on the line's link (null: no link): the bytes
// sent, or -1 after the send-failed handler was given the owner.
int link_write(ipp_callback *link, void *owner, int line, const char *text, int length);

// What the link sets off above itself: a received line goes to the agent's words, and a
// line that cannot be sent logs the line out. Start-up installs both.
using ipp_line_handler = void (*)(void *owner, char *line);
using ipp_send_failed_handler = void (*)(void *owner);
void ipp_set_handlers(ipp_line_handler on_line, ipp_send_failed_handler on_send_failed);

// The last word sent to the agent on the line and the last received from it (a relayed key
// shown as "DTMF *"), at most 31 characters; "" before the first.
const char *ipp_last_sent(int line);
const char *ipp_last_received(int line);
