// The agent's end of a line for in-process tests: bound at "/tmp/.ippui_cli%d" under the test
// root, it collects what the daemon sends, one word per datagram without its newline.
#pragma once

#include <string>
#include <vector>

class agent_end {
  public:
    agent_end(const std::string &root, int line);
    ~agent_end();
    agent_end(const agent_end &) = delete;
    agent_end &operator=(const agent_end &) = delete;

    // Every word waiting, oldest first; they are gone afterwards.
    std::vector<std::string> take();

  private:
    std::string path_;
    int fd_ = -1;
};
