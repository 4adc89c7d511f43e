// The agent link of a line (datagram sockets), the system notification pipe, line framing.
#pragma once

#include <sys/socket.h>

#include <cstddef>

struct fxo_channel;

struct ipp_callback {
    fxo_channel *channel;
    sockaddr_storage peer_addr;  // "/tmp/.ippui_cli%d"
    int peer_addr_len;
    int sock;
};

ipp_callback *callback_create(fxo_channel *ch, const char *path);
int ipp_callback_init(ipp_callback *link, const char *path);
int unix_datagram_sock_create(int fd, const char *path);
void set_default_path(ipp_callback *link, int line);
void ipp_info_callback(void *link, int events, int fd);
int unix_write(fxo_channel *ch, const char *text, int length);
int ipin_callback_init();
void ipin_info_callback(void *unused, int events, int fd);
int create_channel_ipin_callback(fxo_channel *ch);
void channel_ipin_info_callback(void *channel, int events, int fd);
char *chop(char *text);

// Splits bytes into lines (newline-terminated, at most 254 characters) and hands each to
// deliver(ctx, line). The line buffer is modifiable and lives for the call only.
void split_lines(const char *bytes, std::size_t len, void (*deliver)(void *ctx, char *line),
                 void *ctx);
