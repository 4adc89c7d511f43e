// The board server's command transport: ROOT/tmp/.linesim, where outside programs send text
// commands, one a line ("reload 1", "ping"), each answered with one line.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "board.h"
#include "server_poll.h"

namespace sim {

class command_transport {
  public:
    // catch_up brings the server up to date with the board; it runs before every answer.
    command_transport(board &b, const poll_set &poll, std::string root,
                      std::function<void()> catch_up);
    command_transport(const command_transport &) = delete;
    command_transport &operator=(const command_transport &) = delete;

    std::string path() const { return root_ + "/tmp/.linesim"; }

    bool start(std::string *error);  // binds the socket; false with a reason
    void stop();                     // closes every connection and removes the socket

    // Handles what epoll reported for fd; false when fd is not the transport's.
    bool handle(int fd);
    // Answers "ok" to each waiting "reload" whose group is back.
    void answer_reloads();

    // How long "reload N" keeps the group away when the command gives no time.
    void set_reload_time(int ms) { reload_ms_ = ms; }
    // Commands that are not built in go here, on the server thread.
    void set_handler(std::function<std::string(const std::string &)> handler);

  private:
    struct connection {
        int fd = -1;
        std::string in;  // received, not yet a whole line
    };
    struct pending_reload {
        int fd;
        int group;
    };

    void input(connection &c);
    void close_connection(int fd);
    void command(int fd, const std::string &line);

    board &b_;
    const poll_set &poll_;
    std::string root_;
    std::function<void()> catch_up_;
    int listen_fd_ = -1;
    std::map<int, connection> conns_;  // by socket
    std::vector<pending_reload> reloads_;
    std::atomic<int> reload_ms_{100};
    std::mutex handler_mu_;
    std::function<std::string(const std::string &)> handler_;
};

}  // namespace sim
