// The board server: one epoll thread that drives the board from the real clock and serves its
// device transport (device_transport.h) and command transport (command_transport.h). The
// protocol is in docs/sim-protocol.md; the client is src/platform/device_sim.cpp.
#include "server.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "command_transport.h"
#include "device_transport.h"
#include "server_poll.h"

namespace sim {

namespace {

// Runs the board from one thread that sleeps in epoll, brings the board up to the present after
// each wake-up, then offers ready descriptors to the device transport first and the command
// transport second. Starting opens the sockets, gives the board a clock and a notify hook, and
// launches the thread; stopping joins the thread before it takes these away. The hook and the stop
// request share one eventfd to wake the loop. A wake-up through it, or a wait that timed out, ends
// in housekeeping for both transports.
constexpr int MAX_WAIT_MS = 1000;

}  // namespace

struct board_server::impl {
    board &b;
    std::string root;
    poll_set poll;
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<bool> running{false};
    bool woken = false;  // the board announced something, or its next happening fell due
    // Must stay below b, root and poll: members are initialised in declaration order, and both
    // transports are built from those three.
    device_transport devices;
    command_transport commands;

    impl(board &bd, std::string r)
        : b(bd),
          root(std::move(r)),
          devices(b, poll, root),
          commands(b, poll, root, [this] { housekeeping(); }) {}

    void housekeeping() {
        devices.catch_up();
        commands.answer_reloads();
    }

    bool start(std::string *error) {
        std::error_code ec;
        std::filesystem::create_directories(root + "/dev", ec);
        std::filesystem::create_directories(root + "/tmp", ec);
        poll.fd = ::epoll_create1(EPOLL_CLOEXEC);
        wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (poll.fd < 0 || wake_fd < 0) {
            if (error) *error = std::string("epoll: ") + std::strerror(errno);
            return false;
        }
        poll.watch(wake_fd, EPOLLIN);
        if (!devices.start(error) || !commands.start(error)) return false;
        // The clock carries on from the board's present time: with base 5000, a call 250 ms after
        // t0 gives 5250. The steady clock keeps changes of the wall time out of it.
        int64_t base = b.now();
        auto t0 = std::chrono::steady_clock::now();
        b.set_clock([base, t0] {
            return base + std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - t0)
                              .count();
        });
        int wfd = wake_fd;
        b.set_notify([wfd] {
            uint64_t one = 1;
            ssize_t r = ::write(wfd, &one, sizeof one);
            (void)r;
        });
        running = true;
        thread = std::thread([this] { run(); });
        return true;
    }

    // Closes the transports and the epoll set; after a start that failed half-way too.
    void close_all() {
        devices.stop();
        commands.stop();
        if (poll.fd >= 0) ::close(poll.fd);
        if (wake_fd >= 0) ::close(wake_fd);
        poll.fd = wake_fd = -1;
    }

    void stop() {
        if (!thread.joinable()) return;
        // Set before the write, so the loop sees it on waking; without the write it could sleep on
        // for up to MAX_WAIT_MS.
        stopping = true;
        uint64_t one = 1;
        ssize_t r = ::write(wake_fd, &one, sizeof one);
        (void)r;
        thread.join();
        // The hook holds the eventfd's number, so it goes before close_all() frees that number for
        // reuse.
        b.set_notify(nullptr);
        b.set_clock(nullptr);
        close_all();
        running = false;
    }

    void run() {
        epoll_event evs[32];
        while (!stopping) {
            int64_t due = b.next_due();
            int64_t now = b.now();
            int timeout = MAX_WAIT_MS;
            // Something due in 50 ms gives a wait of 50, something overdue 0, and something 4000
            // ms away 1000, after which the loop works it out again.
            if (due != std::numeric_limits<int64_t>::max())
                timeout = int(std::clamp<int64_t>(due - now, 0, MAX_WAIT_MS));
            int n = ::epoll_wait(poll.fd, evs, 32, timeout);
            if (n < 0 && errno != EINTR) break;
            // Comes before the requests are handled, so they meet the board at the present time.
            b.advance_to(b.now());  // runs what fell due
            woken = n == 0;
            for (int i = 0; i < n; ++i) handle(evs[i].data.fd, evs[i].events);
            // Requests deliver their own records; the rest is for what the board announced.
            if (woken) housekeeping();
        }
    }

    void handle(int fd, uint32_t events) {
        if (fd == wake_fd) {
            woken = true;
            uint64_t v;
            // Reading sets the counter back to zero, however many writes it gathered; left unread,
            // it would make the next epoll_wait return at once.
            ssize_t r = ::read(wake_fd, &v, sizeof v);
            (void)r;
            return;
        }
        if (!devices.handle(fd, events)) commands.handle(fd);
    }
};

board_server::board_server(board &b, std::string root)
    : board_(b), root_(std::move(root)), p_(std::make_unique<impl>(b, root_)) {}

board_server::~board_server() {
    stop();
}

bool board_server::start(std::string *error) {
    if (p_->running) return true;
    if (!p_->start(error)) {
        // impl::stop() returns early when no thread was started, so a failed start is cleaned up
        // here.
        p_->close_all();
        return false;
    }
    return true;
}

void board_server::stop() {
    p_->stop();
    // Cleared after the join, so a later start() gets a loop that runs.
    p_->stopping = false;
}

bool board_server::running() const {
    return p_->running;
}

std::string board_server::socket_path(dev_id d) const {
    return p_->devices.path_of(d);
}
std::string board_server::control_path() const {
    return p_->commands.path();
}
void board_server::set_reload_time(int ms) {
    p_->commands.set_reload_time(ms);
}

void board_server::set_command_handler(std::function<std::string(const std::string &)> handler) {
    p_->commands.set_handler(std::move(handler));
}

int board_server::connections() const {
    return p_->devices.connections();
}

}  // namespace sim
