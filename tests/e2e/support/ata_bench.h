// The e2e bench: the real ata binary on the simulated board, under a short temporary root.
//
// SetUp makes the root, starts the board server and the agent peer in this process; a test
// adjusts `options` (configuration, number of lines) and the board, then start_daemon()
// writes the root and spawns ATA_BIN_DIR/ata --root ROOT --config ROOT/etc/ata.conf
// --log-stderr, its output captured in ROOT/ata.log. Every wait has a deadline and returns as
// soon as what it waits for has happened.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_peer.h"
#include "board.h"
#include "root_setup.h"
#include "server.h"

namespace e2e {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// Generous: a loaded machine running the sanitizer build must not fail a test on time.
constexpr ms kDeadline = 15s;

// A temporary root made in SetUp and removed in TearDown (kept when ATA_KEEP_ROOT is set).
class temp_root : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string root;
};

class ata_bench : public temp_root {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the root from `options` and starts the daemon; fails the test when it cannot.
    // The agent peer is attached to lines 0 .. options.telport-1 first unless attach_agent is off.
    void start_daemon();
    // The start of most tests: start_daemon(), then wait_ready(timeout). A fatal failure when
    // either fails, so a test says ASSERT_NO_FATAL_FAILURE(start_ready()).
    void start_ready(ms timeout = kDeadline);
    // start_daemon(), then the GPIO monitor's first read on line's control device: every line
    // is made and the loop runs, whether or not all agent sockets are bound. Fatal as above.
    void start_polling(int line = 0);
    // Waits until the daemon takes input: the agent sockets of every configured line are
    // bound and /etc/ipin is open.
    bool wait_ready(ms timeout = kDeadline);
    // The daemon's wait status once it exited within the deadline.
    std::optional<int> wait_exit(ms timeout = kDeadline);
    // SIGTERM, then the wait status (SIGKILL after the deadline).
    std::optional<int> stop_daemon();

    // The daemon's captured standard error (its log with --log-stderr).
    std::string daemon_log() const;
    // Waits until the captured output holds text at or after byte offset from.
    bool wait_log(std::string_view text, ms timeout = kDeadline, std::size_t from = 0);
    std::size_t log_size() const;

    // Waits until the daemon sent text to the agent on line; index in the agent's received
    // sequence of all lines together (agent->received_count(), not a line's own count, is the
    // from of a later wait), or -1.
    long wait_agent(int line, std::string_view text, ms timeout = kDeadline, std::size_t from = 0);
    // Sends an agent word to the daemon on line (a test failure if the send fails).
    void agent_says(int line, std::string_view word);

    // Waits for a request recorded by the board on line (sim::GPIO_LINE for "/dev/gpio") with
    // this code, among those recorded at index >= from; optionally also matching pred.
    std::optional<sim::request_record> wait_request(
        int line, unsigned long code, ms timeout = kDeadline, std::size_t from = 0,
        const std::function<bool(const sim::request_record &)> &pred = {});
    // Waits until pred holds: at once on a board change, within a few ms for anything else.
    bool wait_until(const std::function<bool()> &pred, ms timeout = kDeadline);

    // Writes text (a newline is added) into ROOT/etc/ipin, as another process of the device;
    // waits for the daemon to open the pipe if it has not yet.
    void notify(std::string_view text);

    // ata-ctl --root ROOT args...: its exit status (-1: it did not exit), its standard output
    // in out and its standard error in err.
    int ctl(std::vector<std::string> args, std::string *out, std::string *err = nullptr);

    // The daemon's configuration store as it is now (null: absent).
    std::optional<std::string> cfg(const std::string &key) const;
    // Lines of ROOT/tmp/outside_programs.log, oldest first.
    std::vector<std::string> outside_calls() const;

    // A daemon path under the root: path("/tmp/.ippui0").
    std::string path(std::string_view daemon_path) const { return root + std::string(daemon_path); }

    sim::root_options options;
    bool attach_agent = true;
    std::vector<std::string> daemon_options;  // more options on the daemon's command line
    sim::board board;
    std::unique_ptr<sim::board_server> server;
    std::unique_ptr<sim::agent_peer> agent;
    sim::daemon_child daemon;
};

// "exited with status 0" or what else happened, for failure messages.
std::string describe(const std::optional<int> &wstatus);
bool exited_with(const std::optional<int> &wstatus, int code);

}  // namespace e2e
