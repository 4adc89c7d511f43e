// The ata-linesim console's loop: reading command lines, the command table joined from the
// command families' parts, help, and what every command shares (output, waits, errors).
#include "console.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iostream>

#include "console_agent.h"
#include "console_daemon.h"
#include "console_line.h"
#include "console_record.h"
#include "console_show.h"
#include "console_words.h"

namespace sim {

using namespace cmdline;  // the words of a command line

namespace {

// Lines from a script or a terminal pass through run() to execute(), which splits them and calls
// the matching member function from one static table; each handler's result tells the loop to go
// on, count a failure or leave. Meanwhile a watcher thread drains the board's notes and may print
// while the prompt is waiting, so output goes through print(), where one mutex guards both the
// stream and the flag that says a prompt is showing. The constructor builds the table before it
// starts that thread, and the destructor joins the thread before the members go away. Waits run in
// short slices so that an interrupt or a dead daemon is noticed soon.
const char *const PROMPT = "linesim> ";

// The order help lists the commands in. Each command of every part stands here once.
constexpr const char *HELP_ORDER[] = {
    "help",   "show",       "ring",     "far",  "keys",  "tone",     "agent",
    "attach", "detach",     "unplug",   "plug", "ipin",  "fault",    "teack",
    "reload", "requests",   "words",    "log",  "wav",   "timeline", "daemon",
    "watch",  "wait-agent", "wait-log", "ctl",  "sleep", "quit"};

// The parts' commands in HELP_ORDER. A command missing from a part or from the order, or
// named twice, is a slip in the sources: it stops the program as the console is made.
std::vector<console::command> join_parts(
    std::initializer_list<std::span<const console::command>> parts) {
    std::vector<console::command> table;
    std::size_t exported = 0;
    for (auto part : parts) exported += part.size();
    for (const char *name : HELP_ORDER) {
        int found = 0;
        // All parts are searched even after a match, so found counts duplicates too; only the
        // first match enters the table.
        for (auto part : parts)
            for (const auto &c : part)
                if (std::strcmp(c.name, name) == 0 && found++ == 0) table.push_back(c);
        if (found != 1) {
            std::fprintf(stderr, "console: command '%s' is in %d parts of the table\n", name,
                         found);
            std::abort();
        }
    }
    // By now each name in the order has matched exactly one command, so a difference in size means
    // a part exports a command the order leaves out, or the order lists a name twice.
    if (table.size() != exported) {
        std::fprintf(stderr,
                     "console: the table's parts export %zu commands, its order places %zu\n",
                     exported, table.size());
        std::abort();
    }
    return table;
}

}  // namespace

const std::vector<console::command> &console::commands() {
    static constexpr command loop_part[] = {
        {"help", "[COMMAND]", "list the commands, or explain one", &console::cmd_help},
        {"watch", "on|off", "print board happenings and the daemon's words as they happen",
         &console::cmd_watch},
        {"sleep", "MS", "pause the script", &console::cmd_sleep},
        {"quit", "", "stop the daemon (SIGTERM) and the board, and leave", &console::cmd_quit},
    };
    // Built once, on the first call. The entries are copied out of the parts, but their text
    // pointers still refer to the parts' strings.
    static const std::vector<command> table =
        join_parts({loop_part, show_commands(), line_commands(), agent_commands(),
                    daemon_commands(), record_commands()});
    return table;
}

// Members are initialised in the order the class declares them, so root_ already holds the path
// when cfg_ is made from it; the parameter root has been moved from by then.
console::console(board &b, board_server &server, agent_peer *agent, daemon_child &daemon,
                 daemon_launch launch, std::string root, int lines, std::ostream &out)
    : board_(b),
      server_(server),
      agent_(agent),
      daemon_(daemon),
      launch_(std::move(launch)),
      root_(std::move(root)),
      cfg_(config_file(root_).c_str()),
      lines_(lines),
      out_(out),
      start_(std::chrono::steady_clock::now()) {
    commands();  // a slip in the command table stops the program here
    if (agent_) {
        agent_->set_listener([this](const agent_line &l) {
            if (watching_)
                print(fmt("[%8.3f] line %d  ata -> agent: %s", seconds(), l.line, l.text.c_str()));
        });
    }
    // Started last, because the loop uses the board, the output lock and the flags as soon as it
    // runs.
    watcher_ = std::thread([this] { watch_loop(); });
}

console::~console() {
    stop_watch_ = true;
    // The listener captured this, so it is taken off before the members it uses are destroyed.
    if (agent_) agent_->set_listener({});
    // Destroying a thread that is still joinable would terminate the program. The loop's 200 ms
    // wait limit lets it see the stop flag even when the board is quiet.
    if (watcher_.joinable()) watcher_.join();
}

double console::seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

void console::print(const std::string &text) {
    std::lock_guard<std::mutex> lk(out_mu_);
    // Live output while the prompt waits: over the prompt, which is then shown again.
    if (at_prompt_) out_ << '\r';
    out_ << text;
    // Text that already ends in a newline gets no second one; empty text prints a blank line.
    if (text.empty() || text.back() != '\n') out_ << '\n';
    if (at_prompt_) out_ << PROMPT;
    out_.flush();
}

void console::watch_loop() {
    uint64_t seen = board_.changes();
    while (!stop_watch_) {
        board_.wait_until([&] { return stop_watch_ || board_.changes() != seen; },
                          std::chrono::milliseconds(200));
        // Read before the notes are taken: a change that lands between the two calls then causes
        // one more pass instead of being missed.
        seen = board_.changes();
        // Taken even while watching is off, so that turning it on does not replay a backlog.
        auto notes = board_.take_notes();
        if (!watching_) continue;
        for (const auto &n : notes) print(fmt("[%8.3f] %s", seconds(), n.c_str()));
    }
}

void console::set_watch(bool on) {
    watching_ = on;
}

bool console::wait_ready(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Readiness is tested before the deadline, so a daemon that is already up succeeds even with a
    // zero timeout.
    while (!daemon_ready(daemon_.pid(), root_, lines_)) {
        if (interrupted()) return false;
        if (!daemon_.running()) {
            show_daemon(" (log shows why)");
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            print(
                "the daemon has not opened its line sockets and /etc/ipin yet; input may be lost");
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool console::pause_for(std::chrono::milliseconds d) {
    // The deadline is fixed once, so late wake-ups do not add up over the slices: 120 ms is slept
    // as about 50, 50 and 20.
    auto deadline = std::chrono::steady_clock::now() + d;
    for (;;) {
        if (interrupted()) return false;
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return true;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

// Each round skips blanks, then one word, until i reaches 0. For "agent 1  rg x " and i = 2, p
// goes 5, 6, 7, 9 and the result is "rg x " with its last blank. With too few words p stops at the
// end and the result is empty.
std::string console::text_from(std::size_t i) const {
    auto blank = [&](std::size_t k) { return std::isspace(static_cast<unsigned char>(line_[k])); };
    std::size_t p = 0;
    for (;; --i) {
        while (p < line_.size() && blank(p)) ++p;
        if (i == 0) break;
        while (p < line_.size() && !blank(p)) ++p;
    }
    return line_.substr(p);
}

void console::show_daemon(const std::string &note) {
    // Remembering the printed state keeps run() from announcing the same change again.
    shown_state_ = daemon_.state();
    print("daemon " + shown_state_ + note);
}

console::result console::bad(const std::string &why) {
    print("error: " + why);
    return result::error;
}

bool console::need_agent() {
    if (agent_) return true;
    bad("the agent is left out (--no-agent): another program plays it");
    return false;
}

console::result console::execute(const std::string &line) {
    // Kept whole for text_from(), since splitting loses the original spacing.
    line_ = line;
    words_t w = cmdline::split(line);
    // A line starting with '#' is a comment; '#' inside a word is a key ("keys 0 12#").
    if (w.empty() || w[0][0] == '#') return result::ok;
    // Aliases are rewritten before the lookup, so the table needs no entries for them.
    if (w[0] == "exit") w[0] = "quit";
    if (w[0] == "?") w[0] = "help";
    for (const auto &c : commands())
        if (w[0] == c.name) return (this->*c.fn)(w);
    return bad("unknown command '" + w[0] + "' (help lists them)");
}

int console::run(std::istream &in, bool interactive) {
    int failed = 0;
    shown_state_ = daemon_.state();
    for (;;) {
        if (interrupted()) break;
        // A change no command has reported (the daemon ended by itself).
        if (daemon_.state() != shown_state_) show_daemon();
        if (interactive) {
            // Prompt and flag change under one lock, so print() on another thread never sees one
            // without the other. The lock is released before getline, which may block for long.
            std::lock_guard<std::mutex> lk(out_mu_);
            out_ << PROMPT << std::flush;
            at_prompt_ = true;
        }
        std::string line;
        bool got = static_cast<bool>(std::getline(in, line));
        {
            std::lock_guard<std::mutex> lk(out_mu_);
            at_prompt_ = false;
        }
        // A last line without a newline is still read successfully and run; the read after it
        // fails and ends the loop.
        if (!got) break;
        if (!line.empty() && line.back() == '\r') line.pop_back();  // a script with CRLF lines
        if (!interactive && !line.empty() && line[0] != '#' &&
            line.find_first_not_of(' ') != std::string::npos)
            print("> " + line);
        result r = execute(line);
        // An error is counted but does not stop a script.
        if (r == result::error) ++failed;
        if (r == result::quit) break;
    }
    return failed;
}

// An unknown name gives an empty string, which cmd_help() turns into an error.
std::string console::help(const std::string &name) const {
    std::string s;
    for (const auto &c : commands()) {
        if (!name.empty() && name != c.name) continue;
        std::string head = std::string(c.name) + (*c.args ? " " : "") + c.args;
        s += "  " + head + "\n      " + c.text + "\n";
    }
    if (name.empty()) s = "commands (LINE is 0-7; a line starting with # is a comment):\n" + s;
    return s;
}

console::result console::cmd_help(const words_t &w) {
    if (w.size() > 1) {
        std::string h = help(w[1]);
        if (h.empty()) return bad("no command '" + w[1] + "'");
        print(h);
        return result::ok;
    }
    print(help());
    return result::ok;
}

bool console::line_word_ok(const words_t &w, int *line) {
    // A missing argument also returns true and leaves *line untouched, so the caller must set a
    // default or check the word count.
    if (w.size() >= 2 && !parse_line(w[1], line)) {
        bad(w[0] + ": '" + w[1] + "' is not a line 0-7");
        return false;
    }
    return true;
}

bool console::targets_of(const words_t &w, int lines, std::vector<int> *out) {
    if (w.size() != 2) {
        bad(w[0] + " needs a line 0-7 or all");
        return false;
    }
    if (w[1] == "all") {
        // Appends to *out without clearing it; with lines = 2, "all" adds 0 and 1.
        for (int l = 0; l < lines; ++l) out->push_back(l);
        return true;
    }
    int line;
    if (!parse_line(w[1], &line)) {
        bad(w[0] + ": '" + w[1] + "' is not a line 0-7 or all");
        return false;
    }
    out->push_back(line);
    return true;
}

console::result console::cmd_watch(const words_t &w) {
    if (w.size() != 2 || (w[1] != "on" && w[1] != "off")) return bad("watch needs on or off");
    set_watch(w[1] == "on");
    return result::ok;
}

console::result console::cmd_sleep(const words_t &w) {
    long ms;
    if (w.size() != 2 || !parse_int(w[1], 0, 600000, &ms))
        return bad("sleep needs a time in ms (0-600000)");
    // An interrupted sleep counts as a failed command, and run() then leaves before reading
    // another line.
    if (!pause_for(std::chrono::milliseconds(ms))) return bad("sleep: interrupted");
    return result::ok;
}

console::result console::cmd_quit(const words_t &w) {
    if (w.size() > 1) return bad("quit takes no arguments");
    // Nothing is stopped here: the result only makes run() return, without counting a failure.
    return result::quit;
}

}  // namespace sim
