// The board server's device transport: the sockets ROOT/dev/vpdspctl0..7, vpdsp0..7 and gpio,
// one request connection and one event end for each opening of a device, and the board's event
// records sent to the openings of their line (docs/sim-protocol.md).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "server_poll.h"

namespace sim {

class device_transport {
  public:
    device_transport(board &b, const poll_set &poll, std::string root);
    device_transport(const device_transport &) = delete;
    device_transport &operator=(const device_transport &) = delete;

    std::string path_of(dev_id d) const;  // ROOT and the device's path

    // Binds the socket of every device that is not missing. False with a reason.
    bool start(std::string *error);
    // Closes every connection (the board hears each opening closed) and removes the sockets.
    void stop();

    // Handles what epoll reported for fd; false when fd is not the transport's.
    bool handle(int fd, uint32_t events);
    // Catches up with the board: drops the connections of reloaded groups, removes the sockets
    // of missing devices and brings back those that returned, and sends the queued records.
    void catch_up();

    int connections() const { return conn_count_; }  // open device connections

  private:
    struct listener {
        dev_id dev;
        int fd = -1;
        std::string path;
    };
    struct connection {
        dev_id dev;
        int req = -1;
        int ev = -1;  // our end of the client's event pair; -1 before the hello
        uint64_t generation = 0;
        bool open = false;                         // hello accepted
        std::deque<std::vector<uint8_t>> backlog;  // event messages waiting for room, oldest first
    };

    void accept_on(const listener &l);
    void message(connection &c);
    void drop(connection &c, bool tell_board);
    bool stale(const connection &c) const;
    void retire(connection &c);
    void push(connection &c, const uint8_t *m, std::size_t n);
    void flush(connection &c);
    void deliver();

    board &b_;
    const poll_set &poll_;
    std::string root_;
    std::vector<listener> listeners_;
    std::map<int, connection> conns_;  // by request socket
    std::set<int> zombies_;            // event ends of retired connections
    uint64_t gens_[3] = {};            // each group's generation the transport has caught up with
    std::atomic<int> conn_count_{0};
};

}  // namespace sim
