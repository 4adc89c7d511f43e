// The board server's command transport: text commands, the built-in "reload" and "ping", and
// the console's own commands through its handler.
#include "command_transport.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace sim {

namespace {

void reply_line(int fd, const std::string &text) {
    std::string out = text + "\n";
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

}  // namespace

command_transport::command_transport(board &b, const poll_set &poll, std::string root,
                                     std::function<void()> catch_up)
    : b_(b), poll_(poll), root_(std::move(root)), catch_up_(std::move(catch_up)) {}

bool command_transport::start(std::string *error) {
    listen_fd_ = listen_at(poll_, path(), SOCK_STREAM, error);
    return listen_fd_ >= 0;
}

void command_transport::stop() {
    for (auto &[fd, c] : conns_) ::close(fd);
    conns_.clear();
    reloads_.clear();
    stop_listening(poll_, &listen_fd_, path());
}

bool command_transport::handle(int fd) {
    if (fd == listen_fd_) {
        for (;;) {
            int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c < 0) return true;
            conns_[c] = {c, {}};
            poll_.watch(c, EPOLLIN);
        }
    }
    auto it = conns_.find(fd);
    if (it == conns_.end()) return false;
    input(it->second);
    return true;
}

void command_transport::answer_reloads() {
    for (auto it = reloads_.begin(); it != reloads_.end();) {
        if (b_.group_up(it->group)) {
            reply_line(it->fd, "ok");
            it = reloads_.erase(it);
        } else {
            ++it;
        }
    }
}

void command_transport::set_handler(std::function<std::string(const std::string &)> handler) {
    std::lock_guard<std::mutex> lk(handler_mu_);
    handler_ = std::move(handler);
}

void command_transport::input(connection &c) {
    char buf[512];
    ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (r <= 0) {
        if (!c.in.empty()) command(c.fd, c.in);
        close_connection(c.fd);
        return;
    }
    c.in.append(buf, std::size_t(r));
    if (c.in.size() > 4096) {
        close_connection(c.fd);
        return;
    }
    std::size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        command(c.fd, line);
    }
}

void command_transport::close_connection(int fd) {
    for (auto it = reloads_.begin(); it != reloads_.end();)
        it = it->fd == fd ? reloads_.erase(it) : it + 1;
    poll_.unwatch(fd);
    ::close(fd);
    conns_.erase(fd);
}

void command_transport::command(int fd, const std::string &line) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word.empty()) return;
    // Every answer comes after the server has caught up with the board (sockets of missing
    // devices removed, reloaded connections dropped), so "ping" is a barrier.
    catch_up_();
    if (word == "reload") {
        int group = 0, ms = reload_ms_;
        in >> group;
        if (group != 1 && group != 2) {
            reply_line(fd, "error: reload needs group 1 or 2");
            return;
        }
        if (!(in >> ms)) ms = reload_ms_;
        b_.reload(group, ms);
        // Drop the group's connections before answering, so no request reaches the new DSP
        // through an old opening.
        catch_up_();
        // Answered once the group is back, so the caller can announce it started.
        if (b_.group_up(group))
            reply_line(fd, "ok");
        else
            reloads_.push_back({fd, group});
        return;
    }
    if (word == "ping") {
        reply_line(fd, "ok");
        return;
    }
    std::function<std::string(const std::string &)> h;
    {
        std::lock_guard<std::mutex> lk(handler_mu_);
        h = handler_;
    }
    if (h) {
        reply_line(fd, h(line));
        return;
    }
    if (word == "help") {
        reply_line(fd, "commands: reload 1|2 [ms], ping");
        return;
    }
    reply_line(fd, "error: unknown command " + word);
}

}  // namespace sim
