// The agent's end of a line for in-process tests.
#include "agent_end.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

agent_end::agent_end(const std::string &root, int line)
    : path_(root + "/tmp/.ippui_cli" + std::to_string(line)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // bind fails with EADDRINUSE when the path already exists, so a socket file left by an earlier
    // run has to go first.
    unlink(path_.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

agent_end::~agent_end() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
}

std::vector<std::string> agent_end::take() {
    std::vector<std::string> out;
    char buf[2048];
    ssize_t n;
    // The socket is non-blocking, so an empty queue ends the loop with -1 instead of waiting; an
    // empty datagram returns 0 and still adds an empty word.
    while (fd_ >= 0 && (n = recv(fd_, buf, sizeof buf, 0)) >= 0) {
        std::string word(buf, std::size_t(n));
        if (!word.empty() && word.back() == '\n') word.pop_back();
        out.push_back(word);
    }
    return out;
}
