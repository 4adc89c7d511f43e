/*
 * Brings up one test's surroundings and takes them down again: a temporary root, a board served
 * from this process, an agent peer and the daemon as a child process. SetUp leaves the daemon out,
 * so a test can change the options before start_daemon() writes them and spawns it. The test then
 * acts through agent words, pipe notices and ata-ctl, and looks at recorded requests, received
 * words, the log and the configuration store. TearDown stops the daemon before it removes what the
 * daemon uses.
 */
#include "ata_bench.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/config_store.h"
#include "platform/vpdsp.h"
#include "programs.h"

namespace e2e {

std::string describe(const std::optional<int> &wstatus) {
    return wstatus ? sim::daemon_child::describe(*wstatus) : "still running";
}

// The order of the tests matters: a null status must not be dereferenced, and WEXITSTATUS means
// something only after WIFEXITED. Death by a signal gives false whatever the code.
bool exited_with(const std::optional<int> &wstatus, int code) {
    return wstatus && WIFEXITED(*wstatus) && WEXITSTATUS(*wstatus) == code;
}

void temp_root::SetUp() {
    std::string error;
    root = sim::make_temp_root(&error);
    ASSERT_FALSE(root.empty()) << error;
}

void temp_root::TearDown() {
    if (!root.empty() && !std::getenv("ATA_KEEP_ROOT")) sim::remove_root(root);
}

void ata_bench::SetUp() {
    // An ASSERT leaves just the function it stands in; without this wrapper a failed base SetUp
    // would go on here with an empty root.
    ASSERT_NO_FATAL_FAILURE(temp_root::SetUp());
    std::string error;
    sim::wire_board(board);
    server = std::make_unique<sim::board_server>(board, root);
    ASSERT_TRUE(server->start(&error)) << error;
    agent = std::make_unique<sim::agent_peer>(root);
    options.prompts_dir = std::string(ATA_SOURCE_DIR) + "/share/au";
    options.bin_dir = ATA_BIN_DIR;
}

void ata_bench::TearDown() {
    daemon.stop(kDeadline);
    if (HasFailure()) {
        std::string log = daemon_log();
        // A 7000-byte log prints as "..." and its last 6000 bytes.
        if (log.size() > 6000) log = "...\n" + log.substr(log.size() - 6000);
        std::printf("---- daemon output (%s) ----\n%s---- end of daemon output ----\n",
                    root.c_str(), log.c_str());
    }
    agent.reset();
    // gtest runs TearDown after a failed SetUp too, and then there may be no server.
    if (server) server->stop();
    server.reset();
    temp_root::TearDown();
}

void ata_bench::start_daemon() {
    std::string error;
    ASSERT_TRUE(sim::setup_root(root, options, &error)) << error;
    if (attach_agent) {
        ASSERT_TRUE(agent->attach_all(options.telport, &error)) << error;
    }
    std::string ata = std::string(ATA_BIN_DIR) + "/ata";
    std::vector<std::string> args = {
        ata, "--root", root, "--config", sim::config_file(root), "--log-stderr"};
    args.insert(args.end(), daemon_options.begin(), daemon_options.end());
    ASSERT_TRUE(daemon.start(ata, args, root + "/ata.log", &error)) << error;
}

void ata_bench::start_ready(ms timeout) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_ready(timeout))
        << "not every line has its agent socket and /etc/ipin open; daemon " << daemon.state();
}

void ata_bench::start_polling(int line) {
    ASSERT_NO_FATAL_FAILURE(start_daemon());
    ASSERT_TRUE(wait_request(line, VPDSP_GPIO_READ))
        << "no GPIO monitor read on line " << line << "; daemon " << daemon.state();
}

// The wait also ends when the daemon dies, so a crash at start fails at once instead of after the
// whole timeout. ready() is asked again because the wait's true may mean just that death.
bool ata_bench::wait_ready(ms timeout) {
    auto ready = [&] { return sim::daemon_ready(daemon.pid(), root, options.telport); };
    return wait_until([&] { return ready() || !daemon.running(); }, timeout) && ready();
}

std::optional<int> ata_bench::wait_exit(ms timeout) {
    return daemon.wait_exit(timeout);
}

std::optional<int> ata_bench::stop_daemon() {
    return daemon.stop(kDeadline);
}

std::string ata_bench::daemon_log() const {
    return read_file(root + "/ata.log");
}

std::size_t ata_bench::log_size() const {
    struct stat st;
    return ::stat((root + "/ata.log").c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

bool ata_bench::wait_log(std::string_view text, ms timeout, std::size_t from) {
    std::string file = root + "/ata.log";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Woken by every write to the file; the poll cap only covers the file being created after
    // the watch could not be set.
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    bool watching = false;
    for (;;) {
        // The watch is set before the file is read: a write between the read and the poll then
        // leaves an event that wakes the poll. The other way round that write could go unnoticed
        // until the cap.
        if (in >= 0 && !watching)
            watching = ::inotify_add_watch(in, file.c_str(), IN_MODIFY | IN_CLOSE_WRITE) >= 0;
        std::string log = read_file(file);
        // A match has to begin at or after from; text that starts at byte 8 is not found with from
        // 10.
        if (log.size() > from && log.find(text, from) != std::string::npos) {
            if (in >= 0) ::close(in);
            return true;
        }
        auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (in >= 0) ::close(in);
            return false;
        }
        pollfd p{in, POLLIN, 0};
        int cap = watching ? 1000 : 20;
        ::poll(&p, in >= 0 ? 1 : 0, static_cast<int>(std::min<long>(left.count(), cap)));
        char buf[4096];
        // Drains the queued events until the non-blocking read fails; leftovers would make the
        // next poll return at once and the loop spin.
        while (in >= 0 && ::read(in, buf, sizeof buf) > 0) {
        }
    }
}

long ata_bench::wait_agent(int line, std::string_view text, ms timeout, std::size_t from) {
    return agent->wait_for(line, text, timeout, from);
}

void ata_bench::agent_says(int line, std::string_view word) {
    int e = agent->send(line, word);
    EXPECT_EQ(e, 0) << "agent word '" << word << "' to line " << line << ": " << std::strerror(e);
}

std::optional<sim::request_record> ata_bench::wait_request(
    int line, unsigned long code, ms timeout, std::size_t from,
    const std::function<bool(const sim::request_record &)> &pred) {
    std::optional<sim::request_record> found;
    // The wait's own result is dropped because found stays empty exactly when nothing matched in
    // time. Each look starts again at from, so the earliest match wins.
    board.wait_until(
        [&] {
            auto all = board.requests();
            for (std::size_t i = from; i < all.size(); ++i) {
                const auto &r = all[i];
                if (r.dev.line == line && r.code == code && (!pred || pred(r))) {
                    found = r;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

bool ata_bench::wait_until(const std::function<bool()> &pred, ms timeout) {
    // The board wakes the wait on each of its changes; what lies outside it (files, sockets,
    // the daemon) is looked at again every slice.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<ms>(deadline - std::chrono::steady_clock::now());
        // Asked one last time at the deadline, so a zero timeout still tests pred once.
        if (left.count() <= 0) return pred();
        if (board.wait_until(pred, std::min(left, ms(20)))) return true;
    }
}

void ata_bench::notify(std::string_view text) {
    std::string file = root + "/etc/ipin";
    // Until the daemon has the pipe open for reading, a non-blocking open for writing fails
    // with ENXIO: wait for the reader rather than lose the line.
    int fd = -1;
    wait_until([&] {
        fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // Errors other than ENXIO, such as a missing pipe, end the wait at once and are reported
        // below.
        return fd >= 0 || errno != ENXIO;
    });
    ASSERT_GE(fd, 0) << "open " << file << ": " << std::strerror(errno);
    std::string line = std::string(text) + "\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()))
        << std::strerror(errno);
    ::close(fd);
}

int ata_bench::ctl(std::vector<std::string> args, std::string *out, std::string *err) {
    args.insert(args.begin(), {std::string(ATA_BIN_DIR) + "/ata-ctl", "--root", root});
    // The output files are truncated by each run, so they are read before the next one.
    int st = run_program(args, root + "/ctl.out", root + "/ctl.err");
    if (out) *out = read_file(root + "/ctl.out");
    if (err) *err = read_file(root + "/ctl.err");
    // run_program's -1 is not a wait status, so it is ruled out before the macros look at it.
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::optional<std::string> ata_bench::cfg(const std::string &key) const {
    config_store store(sim::config_file(root).c_str());
    const char *v = store.get(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::vector<std::string> ata_bench::outside_calls() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(sim::programs_log(root)));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace e2e
