/*
 * Lays out the directory tree the daemon runs in and controls the daemon as a child process.
 * setup_root goes from directories to prompts, tool wrappers and the pipe, and writes the merged
 * configuration last. The child's state is its pid, a pid descriptor and the exit status; reap
 * alone collects that status, and the other methods go through it or read what it stored.
 * Readiness is judged from outside, by the sockets under the root and the process's open
 * descriptors.
 */
#include "root_setup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "board.h"

namespace fs = std::filesystem;

namespace sim {

namespace {

// Always returns false, so a caller can report and leave in one statement; a null error drops the
// text.
bool fail(std::string *error, const std::string &what) {
    if (error) *error = what;
    return false;
}

std::string hex(unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

// A word for a shell script: single-quoted, with embedded quotes closed and escaped.
std::string sh_quote(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Writes beside the target and renames over it, so a reader finds either the old file or the
// complete new one. The inner block closes the stream before the file is installed.
bool write_file(const std::string &path, const std::string &text, mode_t mode, std::string *error) {
    std::string tmp = path + ".new";
    {
        std::ofstream f(tmp, std::ios::trunc);
        if (!f) return fail(error, "cannot write " + tmp + ": " + std::strerror(errno));
        f << text;
        if (!f.flush()) return fail(error, "cannot write " + tmp + ": " + std::strerror(errno));
    }
    // The mode is set before the rename, so a wrapper never appears under its final name without
    // its execute bit.
    if (::chmod(tmp.c_str(), mode) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0)
        return fail(error, "cannot install " + path + ": " + std::strerror(errno));
    return true;
}

// exec replaces the shell, so the caller sees the tool's own pid and exit status. Both paths are
// quoted because they may hold spaces or quotes.
std::string wrapper(const std::string &binary, const std::string &root) {
    // The daemon's arguments arrive unchanged after the root.
    return "#!/bin/sh\nexec " + sh_quote(binary) + " --root " + sh_quote(root) + " \"$@\"\n";
}

}  // namespace

// mkdtemp fills in the X's of the array in place; an empty result means failure.
std::string make_temp_root(std::string *error) {
    char tmpl[] = "/tmp/ata.XXXXXX";
    if (!::mkdtemp(tmpl)) {
        if (error) *error = std::string("mkdtemp: ") + std::strerror(errno);
        return {};
    }
    return tmpl;
}

std::string config_file(const std::string &root) {
    return root + "/etc/ata.conf";
}
std::string programs_log(const std::string &root) {
    return root + "/tmp/outside_programs.log";
}

// Lines count from 0 here but from 1 in the keys: telport 2 writes the O_L1 and O_L2 groups.
// NUM_LINES also bounds the loop, as wiring exists for no more lines.
config_entries default_config(int telport) {
    config_entries c;
    c.emplace_back("TELPORT", std::to_string(telport));
    for (int line = 0; line < telport && line < NUM_LINES; ++line) {
        wiring w = default_wiring(line);
        std::string n = std::to_string(line + 1);
        c.emplace_back("O_L" + n + "_OH", hex(w.hook_pin));
        c.emplace_back("O_L" + n + "_LOOP_N", std::to_string(w.loop_n));
        c.emplace_back("O_L" + n + "_LOOP_P", std::to_string(w.loop_p));
        c.emplace_back("O_L" + n + "_LED", std::to_string(w.led));
        c.emplace_back("O_L" + n + "_P_LED", std::to_string(w.p_led));
        if (w.ring_input >= 0)
            c.emplace_back("O_L" + n + "_RING", hex(static_cast<unsigned>(w.ring_input)));
        // Seven-digit local numbers and eleven-digit numbers with a leading 1 complete at once;
        // anything else is sent after the inter-digit timeout.
        c.emplace_back("L" + n + "_V_DIGIT_MAP", "[2-9]xxxxxx|1xxxxxxxxxx");
    }
    c.emplace_back("LED_BLINKING", "1");
    c.emplace_back("AUTO_RELOAD_COUNT", "30");
    c.emplace_back("ENDPOINT_TYPE", "SIP");
    return c;
}

// Uses the same default_wiring as default_config, so board and daemon agree on the pins. An
// override of a wiring key changes the configuration alone. Every line is wired, whatever TELPORT
// says.
void wire_board(board &b) {
    for (int line = 0; line < NUM_LINES; ++line) b.set_wiring(line, default_wiring(line));
}

bool setup_root(const std::string &root, const root_options &opt, std::string *error) {
    if (root.empty() || root[0] != '/')
        return fail(error, "the root must be an absolute path: '" + root + "'");
    // The board's sockets replace whatever sits at ROOT/dev/..., and the wrappers go to
    // ROOT/usr/bin: never on the host's own tree.
    if (fs::path(root).lexically_normal() == "/")
        return fail(error, "the root must be a directory of its own, not /");
    if (opt.telport < 0 || opt.telport > NUM_LINES)
        return fail(error, "TELPORT must be 0-8, not " + std::to_string(opt.telport));
    std::error_code ec;
    // Directories that already exist are no error, so a root can be set up again.
    for (const char *d : {"etc", "tmp", "dev", "usr/au", "usr/bin"}) {
        fs::create_directories(root + "/" + d, ec);
        if (ec) return fail(error, "cannot make " + root + "/" + d + ": " + ec.message());
    }

    if (!opt.prompts_dir.empty()) {
        if (!fs::is_directory(opt.prompts_dir, ec))
            return fail(error, "no prompt directory " + opt.prompts_dir);
        fs::copy(opt.prompts_dir, root + "/usr/au",
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec)
            return fail(error,
                        "cannot copy the prompts from " + opt.prompts_dir + ": " + ec.message());
    }

    if (!opt.bin_dir.empty()) {
        for (const char *tool : {"set_gain", "reload_dsp"}) {
            // The path goes into a script that may run from another working directory, so it must
            // be absolute.
            std::string binary = fs::absolute(opt.bin_dir + "/" + tool, ec).string();
            if (ec || ::access(binary.c_str(), X_OK) != 0)
                return fail(error, "no program " + binary);
            if (!write_file(root + "/usr/bin/" + tool, wrapper(binary, root), 0755, error))
                return false;
        }
    }

    if (opt.ipin) {
        std::string ipin = root + "/etc/ipin";
        struct stat st;
        // Anything but a pipe is removed first; an existing pipe stays, and EEXIST from mkfifo
        // then counts as success.
        if (::lstat(ipin.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode)) ::unlink(ipin.c_str());
        if (::mkfifo(ipin.c_str(), 0660) != 0 && errno != EEXIST)
            return fail(error, "mkfifo " + ipin + ": " + std::strerror(errno));
    }

    config_entries entries = default_config(opt.telport);
    // An override replaces the default in place, or is appended if the key is new. For a key given
    // twice the last value wins, since the second finds the entry the first one left.
    for (const auto &[key, value] : opt.config) {
        bool replaced = false;
        for (auto &e : entries) {
            if (e.first == key) {
                e.second = value;
                replaced = true;
            }
        }
        if (!replaced) entries.emplace_back(key, value);
    }
    std::string text = "# written by the simulated board's root set-up\n";
    for (const auto &[key, value] : entries) {
        bool skip = false;
        // Applied after the overrides, so an unset key is left out even when opt.config also gives
        // it.
        for (const auto &u : opt.unset) skip = skip || u == key;
        if (skip) continue;
        // A line break would start another entry in the file, and a '=' in the key would move the
        // split. A '=' in the value is allowed.
        if (key.empty() || key.find_first_of("=\r\n") != std::string::npos || key[0] == '#' ||
            value.find_first_of("\r\n") != std::string::npos)
            return fail(error, "bad configuration entry '" + key + "'");
        text += key + "=" + value + "\n";
    }
    return write_file(config_file(root), text, 0644, error);
}

// The first match wins, in the order of dirs and then of the three places; enter.au marks a prompt
// directory. From /x/build the first place is /x/share/au. Empty when none matches.
std::string find_prompts(const std::vector<std::string> &dirs) {
    std::error_code ec;
    for (const auto &d : dirs) {
        if (d.empty()) continue;
        for (const char *rel : {"/../share/au", "/../share/ata/au", "/share/au"}) {
            fs::path p = fs::path(d + rel).lexically_normal();
            if (fs::exists(p / "enter.au", ec)) return fs::absolute(p, ec).string();
        }
    }
    return {};
}

// Ready means that every line's socket exists and the process holds the pipe open. If the process
// is gone, its fd directory cannot be listed and the answer is false.
bool daemon_ready(pid_t pid, const std::string &root, int lines) {
    for (int line = 0; line < lines; ++line) {
        struct stat st;
        std::string p = root + "/tmp/.ippui" + std::to_string(line);
        if (::stat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    }
    // Its open descriptors show whether it has the pipe yet.
    std::error_code ec;
    fs::path ipin = fs::path(root + "/etc/ipin").lexically_normal();
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code ec2;
        if (fs::read_symlink(e.path(), ec2) == ipin) return true;
    }
    return false;
}

bool remove_root(const std::string &root) {
    fs::path p = fs::path(root).lexically_normal();
    auto it = p.begin();
    // Deletes only below /tmp: /tmp/ata.x has the parts "/", "tmp" and "ata.x" and passes, /home/x
    // does not. The count is checked before the iterator moves, so it cannot step past the end.
    if (p.is_relative() || std::distance(p.begin(), p.end()) < 3 || (++it)->string() != "tmp")
        return false;
    std::error_code ec;
    fs::remove_all(p, ec);
    return !ec;
}

// ---- the daemon as a child ------------------------------------------------------------------

daemon_child::~daemon_child() {
    // A child still uncollected is killed and waited for, so neither a running daemon nor a zombie
    // outlives the object.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
}

// Returns once the exec has succeeded or failed, not when the daemon is ready. After a child has
// been collected, start may be called again.
bool daemon_child::start(const std::string &program, const std::vector<std::string> &args,
                         const std::string &output_file, std::string *error) {
    if (pid_ > 0 && !status_) return fail(error, "the daemon is already running");
    if (::access(program.c_str(), X_OK) != 0)
        return fail(error, "cannot run " + program + ": " + std::strerror(errno));
    int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) return fail(error, "cannot open " + output_file + ": " + std::strerror(errno));
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int report[2];
    if (null_in < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        ::close(out);
        if (null_in >= 0) ::close(null_in);
        return fail(error, std::string("cannot prepare the child: ") + std::strerror(errno));
    }
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<char *> argv;
    // argv points into these strings, so words must stay unchanged from here to the exec.
    std::vector<std::string> words = args;
    if (words.empty()) words.push_back(program);
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        ::close(out);
        ::close(null_in);
        ::close(report[0]);
        ::close(report[1]);
        return fail(error, std::string("fork: ") + std::strerror(e));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that dies after prctl; a changed parent pid shows
        // that it was already gone.
        if (::getppid() != parent) _exit(127);
        sigset_t none;
        // Blocked and ignored signals survive an exec, so without this reset the daemon would
        // inherit the simulator's ignored SIGPIPE.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::dup2(null_in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        // The parent's sockets and pipes (board, agent) must not leak into the daemon. The
        // report pipe stays for a failed exec; a successful one closes it (close-on-exec).
        unsigned keep = static_cast<unsigned>(report[1]);
        // With keep at 7 this closes 3 to 6 and the next call 8 and up. With keep at 3 the range
        // would end before it starts, so it is skipped.
        if (keep > 3) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
        ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
        ::execv(program.c_str(), argv.data());
        int e = errno;
        [[maybe_unused]] ssize_t n = ::write(report[1], &e, sizeof e);
        // _exit skips the exit handlers and buffered output copied from the parent.
        _exit(127);
    }
    ::close(out);
    ::close(null_in);
    ::close(report[1]);
    // A successful exec closes the pipe and the read gives 0 bytes; a failed one delivers the
    // child's errno. The parent's own write end must be closed before this, or the read would
    // never end.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    pid_ = pid;
    status_.reset();
    if (pidfd_ >= 0) ::close(pidfd_);
    // If this fails the descriptor is negative, and wait_exit polls in short sleeps instead.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        // The child is already on its way out, so this wait is short and leaves no zombie.
        reap(0);
        return fail(error, "cannot run " + program + ": " + std::strerror(child_errno));
    }
    return true;
}

// True once the exit status is stored. A collected pid is not waited for again, as the system may
// reuse it. Flags 0 blocks until the exit; WNOHANG only looks.
bool daemon_child::reap(int flags) {
    if (pid_ <= 0) return false;
    if (status_) return true;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, flags);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
        status_ = st;
        return true;
    }
    return false;
}

// Not a pure query: it also collects the status of a child that has exited.
bool daemon_child::running() {
    return pid_ > 0 && !reap(WNOHANG);
}

// Looks at the child before the clock, so a zero timeout still reports one that has exited. The
// time left is worked out anew each round, so an early wake-up does not lengthen the wait.
std::optional<int> daemon_child::wait_exit(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(WNOHANG)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (pidfd_ >= 0) {
            // The pid descriptor becomes readable when the child exits.
            pollfd p{pidfd_, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        } else {
            // poll ignores a negative descriptor, which makes this a plain sleep of at most 10 ms.
            pollfd none{-1, 0, 0};
            ::poll(&none, 0, left.count() < 10 ? static_cast<int>(left.count()) : 10);
        }
    }
    return status_;
}

// Refuses once the status is collected, because the pid may then belong to another process.
bool daemon_child::kill(int sig) {
    return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0;
}

// SIGKILL cannot be caught, so the blocking reap after it ends. A child that had already exited
// just gives its stored status.
std::optional<int> daemon_child::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return std::nullopt;
    if (!status_) {
        kill(SIGTERM);
        if (!wait_exit(grace)) {
            kill(SIGKILL);
            reap(0);
        }
    }
    return status_;
}

// Takes the raw wait status, not an exit code: on Linux 256 reads "exited with status 1" and 9
// reads "killed by signal 9 (SIGKILL)".
std::string daemon_child::describe(int wstatus) {
    if (WIFEXITED(wstatus)) return "exited with status " + std::to_string(WEXITSTATUS(wstatus));
    if (WIFSIGNALED(wstatus)) {
        const char *name = sigabbrev_np(WTERMSIG(wstatus));
        return "killed by signal " + std::to_string(WTERMSIG(wstatus)) +
               (name ? std::string(" (SIG") + name + ")" : "");
    }
    return "stopped";
}

std::string daemon_child::state() {
    if (pid_ <= 0) return "not started";
    // running must come first: when it is false for a started child, reap has stored the status
    // read below.
    if (running()) return "running (pid " + std::to_string(pid_) + ")";
    return describe(*status_);
}

}  // namespace sim
