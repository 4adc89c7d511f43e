// The ata-linesim console: line-based commands that act on the simulated board, the agent
// peer and the daemon process ("ring 0", "agent 1 rg", "far 0 answer", "show"). Each family of
// commands lives in a file of its own (console_show, console_line, console_agent,
// console_daemon, console_record) that exports its part of the command table; console.cpp
// runs the loop and joins the parts in the order help lists them.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent_peer.h"
#include "board.h"
#include "platform/config_store.h"
#include "root_setup.h"
#include "server.h"

namespace sim {

// How the console (re)starts the daemon.
struct daemon_launch {
    std::string program;            // path of ata
    std::vector<std::string> args;  // argv, argv[0] included
    std::string output_file;        // its stdout and stderr
};

class console {
  public:
    enum class result { ok, error, quit };

    // agent is null when another program plays the agent (--no-agent). lines: the lines the
    // daemon serves ("TELPORT"), shown by show.
    console(board &b, board_server &server, agent_peer *agent, daemon_child &daemon,
            daemon_launch launch, std::string root, int lines, std::ostream &out);
    ~console();  // stops the watcher
    console(const console &) = delete;
    console &operator=(const console &) = delete;

    // Runs one command line. Bad input prints a message naming what was wrong.
    result execute(const std::string &line);
    // Reads commands until quit or end of input; with a prompt when interactive. Returns the
    // number of commands that failed.
    int run(std::istream &in, bool interactive);

    // Waits until the daemon takes the agent's words on every served line, or has exited.
    // False (with a message) when it did not get there within timeout.
    bool wait_ready(std::chrono::milliseconds timeout);

    // Prints what happens on the board and what the daemon says to the agent as it happens.
    void set_watch(bool on);

    // Once *flag is non-zero (ata-linesim's SIGINT/SIGTERM flag) a running wait or sleep gives
    // up and run() reads no further command.
    void set_interrupt_flag(const volatile sig_atomic_t *flag) { interrupt_ = flag; }

    std::string show();
    std::string help(const std::string &command = {}) const;

    struct command {
        const char *name;
        const char *args;
        const char *text;
        result (console::*fn)(const std::vector<std::string> &words);
    };

  private:
    // The parts of the command table, one for each family of commands.
    friend std::span<const command> show_commands();
    friend std::span<const command> line_commands();
    friend std::span<const command> agent_commands();
    friend std::span<const command> daemon_commands();
    friend std::span<const command> record_commands();
    static const std::vector<command> &commands();  // the parts joined, in help's order
    void print(const std::string &text);            // whole lines, under the output lock
    void watch_loop();
    double seconds() const;
    std::string cfg(const std::string &key);  // the daemon's configuration key now, "-" if absent

    result cmd_help(const std::vector<std::string> &w);
    result cmd_show(const std::vector<std::string> &w);
    result cmd_ring(const std::vector<std::string> &w);
    result cmd_far(const std::vector<std::string> &w);
    result cmd_keys(const std::vector<std::string> &w);
    result cmd_tone(const std::vector<std::string> &w);
    result national_tone_command(int line, const std::string &kind, const std::string &cc);
    result cmd_agent(const std::vector<std::string> &w);
    result cmd_attach(const std::vector<std::string> &w);
    result cmd_detach(const std::vector<std::string> &w);
    result cmd_plug(const std::vector<std::string> &w);
    result cmd_unplug(const std::vector<std::string> &w);
    result cmd_ipin(const std::vector<std::string> &w);
    result cmd_fault(const std::vector<std::string> &w);
    result cmd_teack(const std::vector<std::string> &w);
    result cmd_reload(const std::vector<std::string> &w);
    result cmd_requests(const std::vector<std::string> &w);
    result cmd_words(const std::vector<std::string> &w);
    result cmd_log(const std::vector<std::string> &w);
    result cmd_wav(const std::vector<std::string> &w);
    result cmd_timeline(const std::vector<std::string> &w);
    result cmd_ctl(const std::vector<std::string> &w);
    result cmd_daemon(const std::vector<std::string> &w);
    result cmd_watch(const std::vector<std::string> &w);
    result cmd_wait_agent(const std::vector<std::string> &w);
    result cmd_wait_log(const std::vector<std::string> &w);
    result cmd_sleep(const std::vector<std::string> &w);
    result cmd_quit(const std::vector<std::string> &w);

    result bad(const std::string &why);  // prints "error: why", returns error
    bool need_agent();
    // False, with the message, when the command's first argument is there but no line 0-7.
    bool line_word_ok(const std::vector<std::string> &w, int *line);
    // The "LINE|all" argument as lines below lines; false, with the message, when it is not.
    bool targets_of(const std::vector<std::string> &w, int lines, std::vector<int> *out);
    result set_plugged(const std::vector<std::string> &w, bool plugged);  // plug and unplug
    void show_daemon(const std::string &note = {});  // prints "daemon <state>", remembers it
    bool interrupted() const { return interrupt_ && *interrupt_; }
    // Sleeps for d, in short slices; false when interrupted first.
    bool pause_for(std::chrono::milliseconds d);
    // The command line from its i-th word on, as typed: inner and trailing blanks kept.
    std::string text_from(std::size_t i) const;

    board &board_;
    board_server &server_;
    agent_peer *agent_;
    daemon_child &daemon_;
    daemon_launch launch_;
    std::string root_;
    std::mutex cfg_mu_;
    config_store cfg_;  // ROOT/etc/ata.conf, as the daemon keeps it
    int lines_;
    int64_t timeline_from_[8] = {};        // board time of each line's last "timeline LINE clear"
    int64_t timeline_agent_from_[8] = {};  // the same moments on the agent's clock
    std::ostream &out_;
    std::string line_;         // the command line execute() runs
    std::string shown_state_;  // the daemon's state as last printed
    const volatile sig_atomic_t *interrupt_ = nullptr;
    std::mutex out_mu_;
    bool at_prompt_ = false;  // the prompt is shown and a command is being typed
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> watching_{false};
    std::atomic<bool> stop_watch_{false};
    std::thread watcher_;
};

}  // namespace sim
