// Serves a board's devices on AF_UNIX sockets under a root directory, in a thread of its own,
// and drives the board from the real clock:
//   ROOT/dev/vpdspctl0..7, ROOT/dev/vpdsp0..7, ROOT/dev/gpio   the devices (docs/sim-protocol.md)
//   ROOT/tmp/.linesim                                          text commands ("reload 1")
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "board.h"

namespace sim {

class board_server {
  public:
    board_server(board &b, std::string root);
    ~board_server();  // stops
    board_server(const board_server &) = delete;
    board_server &operator=(const board_server &) = delete;

    // Creates ROOT/dev and ROOT/tmp if needed, binds every socket, hands the board the real clock
    // and starts the thread. False with a reason when a socket cannot be made.
    bool start(std::string *error = nullptr);
    void stop();  // closes every connection and removes the sockets
    bool running() const;

    const std::string &root() const { return root_; }
    std::string socket_path(dev_id d) const;
    std::string control_path() const;

    // How long "reload N" keeps the group away when the command gives no time (default 100 ms).
    void set_reload_time(int ms);
    // Control-socket commands that are not built in go here; the result is the reply line.
    // Runs on the server thread, without the board's lock.
    void set_command_handler(std::function<std::string(const std::string &)> handler);
    int connections() const;  // open device connections

    struct impl;

  private:
    board &board_;
    std::string root_;
    std::unique_ptr<impl> p_;
};

}  // namespace sim
