// The console's daemon and fault commands: the daemon's process, its pipe and control socket, its
// log, and the board's faults and reloads.
#include "console_daemon.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "console_words.h"
#include "ctl_client.h"
#include "platform/vpdsp.h"

namespace sim {

using namespace cmdline;  // the words of a command line

// The words, usage text and handler of each command here sit in one table. A handler checks its
// words before it touches the board, the daemon or a file, and answers result::error through bad()
// with a message that names the word it could not use.
std::span<const console::command> daemon_commands() {
    // Static, because the returned span only points at the array: a plain local would be gone once
    // the function returns.
    static constexpr console::command part[] = {
        {"ipin", "TEXT...",
         "write the rest of the line, as typed, into /etc/ipin (NETDOWN, UNPLUG, PLUG, "
         "DSP1START ...)",
         &console::cmd_ipin},
        {"fault",
         "timeout [LINE] | reads LINE COUNT | gpio [COUNT] | led [COUNT] | missing DEV | back DEV "
         "| clear",
         "timeout: the next DSP request of the line (0) fails with ETIMEDOUT; reads: COUNT "
         "control-device reads "
         "fail; gpio: the next "
         "port reads fail; led: the next /dev/gpio requests fail; missing/back: a device (gpio, "
         "vpdspctl0, vpdsp3) "
         "goes away or comes back; clear: every fault off",
         &console::cmd_fault},
        {"reload", "GROUP [MS]", "reload DSP group 1 (lines 0-3) or 2 (lines 4-7) on the board",
         &console::cmd_reload},
        {"daemon", "start|stop|restart|kill",
         "start, stop (SIGTERM), restart or kill (SIGKILL) the daemon", &console::cmd_daemon},
        {"wait-log", "TEXT [SECONDS]", "wait (10 s) until the daemon's log holds TEXT",
         &console::cmd_wait_log},
        {"ctl", "REQUEST...",
         "ask the daemon's control socket as ata-ctl does: status, history LINE, calls [LINE], "
         "counters, each optionally followed by json (counters also by prometheus)",
         &console::cmd_ctl},
    };
    return part;
}

// Sends one line into the named pipe under root_ and reports whether all of it went in. For "ipin
// NETDOWN" that is "NETDOWN" and a newline, 8 bytes.
console::result console::cmd_ipin(const words_t &w) {
    if (w.size() < 2) return bad("ipin needs a text: ipin NETDOWN");
    std::string path = root_ + "/etc/ipin";
    // Non-blocking: with no reader (the daemon not running) the open fails instead of hanging.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return bad(path + ": " + std::strerror(errno) +
                   (errno == ENXIO ? " (nobody reads the pipe)" : ""));
    // As typed: "DSP1START " with its blank is not "DSP1START".
    std::string text = text_from(1) + "\n";
    // The descriptor is still non-blocking here, so a full pipe gives an error or a short count
    // instead of holding up the console. errno is saved at once because close() may overwrite it.
    ssize_t n = ::write(fd, text.data(), text.size());
    int e = errno;
    ::close(fd);
    if (n < 0) return bad(path + ": " + std::strerror(e));
    if (n != static_cast<ssize_t>(text.size()))
        return bad(fmt("%s: only %zd of %zu bytes went in (the pipe is full)", path.c_str(), n,
                       text.size()));
    return result::ok;
}

// Picks the branch by kind and by word count together, so a known kind with too many or too few
// words also ends in the last branch, which points to the help.
console::result console::cmd_fault(const words_t &w) {
    if (w.size() < 2)
        return bad("fault needs a kind: timeout, reads, gpio, led, missing, back, clear");
    const std::string &k = w[1];
    if (k == "timeout" && w.size() <= 3) {
        // Line 0 by default: the GPIO monitor asks its DSP every half second, so the hang shows
        // at once.
        int line = 0;
        if (w.size() == 3 && !parse_line(w[2], &line))
            return bad("fault timeout: '" + w[2] + "' is not a line 0-7");
        // Without a count or a request code, unlike the gpio and led calls below, which pass both.
        board_.fail_next(line, ETIMEDOUT);
        print(fmt("the next DSP request on line %d fails with ETIMEDOUT", line));
    } else if (k == "reads" && w.size() == 4) {
        int line;
        long count;
        if (!parse_line(w[2], &line)) return bad("fault reads: '" + w[2] + "' is not a line 0-7");
        if (!parse_int(w[3], 1, 100000, &count))
            return bad("fault reads: '" + w[3] + "' is not a count");
        board_.fail_reads(line, static_cast<int>(count));
    } else if ((k == "gpio" || k == "led") && w.size() <= 3) {
        long count = 1;
        if (w.size() == 3 && !parse_int(w[2], 1, 100000, &count))
            return bad("fault " + k + ": '" + w[2] + "' is not a count");
        // gpio fails only the VPDSP_GPIO_READ request, whichever line it comes on. led is tied to
        // GPIO_LINE and gives no request code, so it is not narrowed to one kind of request.
        if (k == "gpio")
            board_.fail_next(ANY_LINE, EIO, VPDSP_GPIO_READ, static_cast<int>(count));
        else
            board_.fail_next(GPIO_LINE, EIO, std::nullopt, static_cast<int>(count));
    } else if ((k == "missing" || k == "back") && w.size() == 3) {
        dev_id d;
        // Both spellings are taken: "vpdsp3" becomes "/dev/vpdsp3", and a name that already starts
        // with /dev/ stays as it is.
        std::string name = w[2].rfind("/dev/", 0) == 0 ? w[2] : "/dev/" + w[2];
        if (!parse_device(name, &d))
            return bad("no device '" + w[2] + "' (gpio, vpdspctl0-7, vpdsp0-7)");
        board_.set_missing(d, k == "missing");
    } else if (k == "clear" && w.size() == 2) {
        // Missing devices are set through another call than the counted faults, so they are
        // brought back one by one: control and data device of each line, then the gpio device,
        // which belongs to no line.
        board_.clear_faults();
        for (int l = 0; l < NUM_LINES; ++l) {
            board_.set_missing({dev_kind::control, l}, false);
            board_.set_missing({dev_kind::data, l}, false);
        }
        board_.set_missing({dev_kind::gpio, GPIO_LINE}, false);
    } else {
        return bad("fault: cannot read '" + rest(w, 1) + "' (help fault)");
    }
    return result::ok;
}

// Takes the group and an optional time in ms, 100 if none is given. "reload 2 500" passes group 2
// and 500 ms; 0 ms is accepted, more than 600000 is refused.
console::result console::cmd_reload(const words_t &w) {
    long group, ms = 100;
    if (w.size() < 2 || w.size() > 3 || !parse_int(w[1], 1, 2, &group))
        return bad("reload needs a group 1 or 2");
    if (w.size() == 3 && !parse_int(w[2], 0, 600000, &ms))
        return bad("reload: '" + w[2] + "' is not ms");
    board_.reload(static_cast<int>(group), static_cast<int>(ms));
    return result::ok;
}

console::result console::cmd_daemon(const words_t &w) {
    if (w.size() != 2) return bad("daemon needs start, stop, restart or kill");
    const std::string &a = w[1];
    // Shared by start and restart. A daemon that was launched but is not ready within 10 s counts
    // as an error, so a script does not go on to commands that need it.
    auto start = [&]() -> result {
        std::string error;
        if (!daemon_.start(launch_.program, launch_.args, launch_.output_file, &error))
            return bad(error);
        show_daemon();
        return wait_ready(std::chrono::seconds(10)) ? result::ok : result::error;
    };
    if (a == "start") {
        if (daemon_.running()) return bad("the daemon is already " + daemon_.state());
        return start();
    }
    // restart on a daemon that is not running simply starts it; only a plain stop treats that as
    // an error. The old process is stopped before start() runs.
    if (a == "stop" || a == "restart") {
        if (daemon_.running()) {
            daemon_.stop();
            show_daemon();
        } else if (a == "stop") {
            return bad("the daemon is not running: " + daemon_.state());
        }
        return a == "restart" ? start() : result::ok;
    }
    if (a == "kill") {
        if (!daemon_.kill(SIGKILL)) return bad("the daemon is not running: " + daemon_.state());
        // The signal alone does not mean the process is gone, so the exit is awaited, for at most
        // 5 s, before the state is shown.
        daemon_.wait_exit(std::chrono::seconds(5));
        show_daemon();
        return result::ok;
    }
    return bad("daemon: '" + a + "' is not start, stop, restart or kill");
}

// Searches the whole log file on each pass, so text written before the command was given is found
// at once. The words are joined by single blanks, whatever was typed between them.
console::result console::cmd_wait_log(const words_t &w) {
    if (w.size() < 2) return bad("wait-log needs a text");
    std::chrono::milliseconds timeout(10000);
    std::size_t end = w.size();
    // The last word is the time only if a text remains before it: "wait-log ready 5" looks for
    // "ready" for 5 s, while "wait-log 5" looks for "5" for 10 s.
    if (w.size() >= 3 && parse_seconds(w.back(), &timeout)) --end;
    std::string text;
    for (std::size_t i = 1; i < end; ++i) text += (i > 1 ? " " : "") + w[i];
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Looked at once more after the daemon ended: its last words are in the file.
        bool ended = !daemon_.running();
        // Opened afresh each time, to see what was added since. A file that does not exist yet
        // reads as empty and the wait goes on.
        std::ifstream f(launch_.output_file);
        std::stringstream ss;
        ss << f.rdbuf();
        if (ss.str().find(text) != std::string::npos) return result::ok;
        if (ended)
            return bad(fmt("the daemon's log does not show '%s': daemon %s", text.c_str(),
                           daemon_.state().c_str()));
        // Tested after the search, so even a time of 0 looks into the log once.
        if (std::chrono::steady_clock::now() >= deadline)
            return bad(fmt("the daemon's log did not show '%s' within %.1f s", text.c_str(),
                           timeout.count() / 1000.0));
        if (!pause_for(std::chrono::milliseconds(50))) return bad("wait-log: interrupted");
    }
}

// Joins the words into one request and prints the daemon's answer. Failing to get an answer and
// getting an answer that is an error both make the command fail.
console::result console::cmd_ctl(const words_t &w) {
    if (w.size() < 2) return bad("ctl needs a request: ctl history 0");
    std::string answer, why;
    if (!ctl::ask(ctl::socket_path(root_), rest(w, 1), &answer, &why)) return bad(why);
    // The prefix is 7 characters long and only the first line is kept: in "error: no line" plus
    // newline the newline is at 14, so 7 characters, "no line", are reported. With no newline the
    // count is huge and substr stops at the end.
    if (answer.rfind("error: ", 0) == 0) return bad(answer.substr(7, answer.find('\n') - 7));
    // One newline is dropped at the end, so that the text goes to print() without it; newlines
    // inside the answer stay.
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    print(answer);
    return result::ok;
}

}  // namespace sim
