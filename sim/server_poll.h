// The board server's epoll set and listening sockets, shared by its device and command
// transports.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// The set the server's thread waits on. Each descriptor is watched by its fd.
struct poll_set {
    int fd = -1;

    void watch(int sock, uint32_t events) const;
    void unwatch(int sock) const;
    void rewatch(int sock, uint32_t events) const;  // other events for a watched socket
};

// A non-blocking AF_UNIX socket of type (SOCK_SEQPACKET, SOCK_STREAM) listening at path, in
// place of any old socket there, and watched for connections; -1 with a reason naming the path.
int listen_at(const poll_set &poll, const std::string &path, int type, std::string *error);
// Stops watching and closes a socket listen_at made and removes it from path; *fd becomes -1.
void stop_listening(const poll_set &poll, int *fd, const std::string &path);

}  // namespace sim
