// Builds the directory tree the daemon runs in on a PC: a root with etc/, tmp/, dev/, the
// prompts under usr/au, wrappers for the outside programs under usr/bin, the notification pipe
// etc/ipin and a configuration store whose board wiring matches what the simulated board is
// told (wire_board).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class board;

using config_entries = std::vector<std::pair<std::string, std::string>>;

struct root_options {
    int telport = 8;                 // "TELPORT"; wiring is written for this many lines
    std::string prompts_dir;         // copied to ROOT/usr/au; empty: no prompts
    std::string bin_dir;             // holds set_gain and reload_dsp; empty: no wrappers
    bool ipin = true;                // make the named pipe ROOT/etc/ipin
    config_entries config;           // added after the defaults; a key given again replaces it
    std::vector<std::string> unset;  // default keys left out of the file
};

// A new, short directory for a root ("/tmp/ata.XXXXXX"): the daemon's socket paths under it
// must fit in an AF_UNIX address. Empty with a reason on failure.
std::string make_temp_root(std::string *error = nullptr);

// Makes (or completes) the tree under root. False with a reason on failure.
bool setup_root(const std::string &root, const root_options &opt, std::string *error = nullptr);

// The configuration the root set-up writes before opt.config: "TELPORT", the wiring keys of
// lines 1..telport ("O_L%d_OH", "O_L%d_LOOP_N", "O_L%d_LOOP_P", "O_L%d_LED", "O_L%d_P_LED"),
// "LED_BLINKING", "AUTO_RELOAD_COUNT", "ENDPOINT_TYPE" and a digit map per line.
config_entries default_config(int telport);

// Tells the board the wiring that default_config writes, for all eight lines.
void wire_board(board &b);

std::string config_file(const std::string &root);   // ROOT/etc/ata.conf
std::string programs_log(const std::string &root);  // ROOT/tmp/outside_programs.log

// The first of dirs/../share/au, dirs/../share/ata/au that holds the prompts; empty if none.
std::string find_prompts(const std::vector<std::string> &dirs);

// True when the daemon (process pid) takes input: it has bound its agent socket
// ROOT/tmp/.ippui<line> for lines 0..lines-1 and holds the notification pipe ROOT/etc/ipin
// open, which it does just after making the lines.
bool daemon_ready(pid_t pid, const std::string &root, int lines);

// Removes the tree (tests); refuses anything that is not below /tmp.
bool remove_root(const std::string &root);

// The daemon as a child process of the simulator or a test. It gets SIGTERM should the thread
// that started it end (the parent's death included), so no daemon outlives its program: start
// it from a thread that lives as long as the child should.
class daemon_child {
  public:
    daemon_child() = default;
    ~daemon_child();  // a child still running is killed and reaped
    daemon_child(const daemon_child &) = delete;
    daemon_child &operator=(const daemon_child &) = delete;

    // Starts program with args (argv[0] is the program), stdin from /dev/null, stdout and
    // stderr appended to output_file. False with a reason when it cannot be started (the
    // program missing or not executable included).
    bool start(const std::string &program, const std::vector<std::string> &args,
               const std::string &output_file, std::string *error = nullptr);
    pid_t pid() const { return pid_; }
    bool running();  // false once it has exited (and been reaped)
    // Waits at most timeout for the exit; the wait status once it exited.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    std::optional<int> status() const { return status_; }
    bool kill(int sig);
    // SIGTERM, then SIGKILL when it has not gone after grace. The wait status.
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

    // "running", "exited with status 255", "killed by signal 9".
    static std::string describe(int wstatus);
    std::string state();

  private:
    bool reap(int flags);
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<int> status_;
};

}  // namespace sim
