// The VoIP agent's side of the line sockets, for the simulated board and the e2e tests.
//
// For each attached line the peer binds ROOT/tmp/.ippui_cli<line> (where the daemon sends its
// words) and sends the agent's words to ROOT/tmp/.ippui<line> (where the daemon listens), one
// word per datagram ending in a newline. A thread of its own receives; every line received is
// recorded with its time and line. All methods are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sim {

struct agent_line {
    int64_t time_ms = 0;      // milliseconds since the peer was made
    int line = 0;             // 0-7
    bool from_daemon = true;  // false: a word the peer sent
    bool newline = true;      // the datagram ended the line with a newline
    std::string text;         // without the newline
    // A VoIP caller's password key ("DTMF k" while the PSTN line is on hook): what people see
    // of it is "DTMF *", as in the daemon's own log.
    bool secret = false;
};

// The text as it may be shown to people: a secret key as "DTMF *".
std::string shown_text(const agent_line &l);

class agent_peer {
  public:
    static constexpr int LINES = 8;

    explicit agent_peer(std::string root);
    ~agent_peer();  // detaches every line
    agent_peer(const agent_peer &) = delete;
    agent_peer &operator=(const agent_peer &) = delete;

    // Binds ROOT/tmp/.ippui_cli<line> (removing a stale file first); the receive thread starts
    // with the first attach. False with a reason on failure.
    bool attach(int line, std::string *error = nullptr);
    bool attach_all(int lines, std::string *error = nullptr);  // lines 0 .. lines-1
    // The agent goes away: closes the socket and removes its path.
    void detach(int line);
    void detach_all();
    bool attached(int line) const;

    // Sends word + "\n" to ROOT/tmp/.ippui<line>, from the line's bound socket when attached
    // (else from an unbound one). 0, or the errno of the failed send.
    int send(int line, std::string_view word, bool secret = false);

    // What was received (and, with sent too, what the peer sent), oldest first.
    std::vector<agent_line> history(bool with_sent = false) const;
    std::vector<agent_line> received(int line) const;
    std::size_t received_count() const;  // lines received so far, all lines
    void clear();

    // Waits until the daemon has sent text on line (exactly, without the newline), counting
    // only lines received at index >= from in the received sequence. Returns the index of the
    // match in that sequence, or -1 when the timeout passed.
    long wait_for(int line, std::string_view text, std::chrono::milliseconds timeout,
                  std::size_t from = 0) const;
    // Waits until pred holds for a received line at index >= from; -1 on timeout. pred runs
    // with the peer's lock held and must not call the peer.
    long wait_for(const std::function<bool(const agent_line &)> &pred,
                  std::chrono::milliseconds timeout, std::size_t from = 0) const;

    // Called from the receive thread for every line received (console output). Must not call
    // back into the peer. Once set_listener returns, the previous listener runs no more.
    void set_listener(std::function<void(const agent_line &)> listener);

    std::string cli_path(int line) const;     // ROOT/tmp/.ippui_cli<line>
    std::string daemon_path(int line) const;  // ROOT/tmp/.ippui<line>
    int64_t now_ms() const;                   // the clock of agent_line::time_ms

  private:
    void run();
    void wake();

    std::string root_;
    std::chrono::steady_clock::time_point start_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    int socks_[LINES];
    std::vector<int> closing_;  // detached sockets the receive thread closes
    int wake_[2] = {-1, -1};
    int unbound_ = -1;
    bool stopping_ = false;
    std::thread thread_;
    std::vector<agent_line> log_;        // received and sent, in order
    std::vector<std::size_t> received_;  // indexes into log_ of the received lines
    std::mutex listener_mu_;             // held while the listener runs
    std::function<void(const agent_line &)> listener_;
};

}  // namespace sim
