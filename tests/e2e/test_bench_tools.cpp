// The pieces the e2e bench and ata-linesim are made of: the root set-up, the stand-ins for the
// outside programs, the agent peer and the console in script mode, each against real
// processes and sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "agent_peer.h"
#include "ata_bench.h"
#include "board.h"
#include "console.h"
#include "platform/config_store.h"
#include "platform/vpdsp.h"
#include "programs.h"
#include "root_setup.h"
#include "server.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 15s;
using e2e::read_file;

// getline adds no empty entry for a final newline: "a\nb\n" gives two lines and an empty text
// none, so an empty list from calls() means nothing was recorded.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The cell of a column in a line's row of a show table, found under the column's heading.
std::string cell(const std::string &table, int line, const std::string &column) {
    auto rows = lines_of(table);
    auto header = std::find_if(rows.begin(), rows.end(),
                               [](const std::string &r) { return r.rfind("line hook", 0) == 0; });
    if (header == rows.end()) return "(no table)";
    // The heading and the name are padded with blanks so that "led" does not match inside "p-led".
    // The two paddings cancel out: in "line hook" the search for " hook " hits at 5 in the padded
    // text, which is where "hook" starts in the heading itself.
    std::size_t start = (" " + *header + " ").find(" " + column + " ");
    if (start == std::string::npos) return "(no column " + column + ")";
    // The cell reaches to where the next heading starts. Under the last heading end is npos, and
    // end - start is then so large that substr stops at the end of the row.
    std::size_t end = header->find_first_not_of(' ', start + column.size());
    for (auto r = header + 1; r != rows.end(); ++r) {
        if (r->rfind(std::to_string(line) + " ", 0) != 0) continue;
        std::string c = r->size() > start ? r->substr(start, end - start) : "";
        // Strips the padding; for a blank cell the search gives npos, npos + 1 wraps to 0 and the
        // result is empty.
        return c.substr(0, c.find_last_not_of(' ') + 1);
    }
    return "(no row for line " + std::to_string(line) + ")";
}

mode_t kind_of(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

class BenchRoot : public e2e::temp_root {
  protected:
    // Prepares the options but does not call setup_root(): a test changes opt first and writes the
    // tree itself, or works in the bare root.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(temp_root::SetUp());
        opt.prompts_dir = std::string(ATA_SOURCE_DIR) + "/share/au";
        opt.bin_dir = ATA_BIN_DIR;
    }
    // Runs program with argv exactly as given (argv[0] included); the wait status.
    std::optional<int> run(const std::string &program, const std::vector<std::string> &argv) {
        return e2e::run_tool(program, argv, root + "/run.out");
    }
    std::vector<std::string> calls() const { return lines_of(read_file(sim::programs_log(root))); }

    sim::root_options opt;
};

// -1 covers both a child that did not start or end in time and one killed by a signal; a real exit
// status lies in 0 to 255 and cannot be mistaken for it.
int exit_code(const std::optional<int> &st) {
    return st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
}

// ---- root set-up ---------------------------------------------------------------------------

TEST_F(BenchRoot, SetupMakesTheTreeAndWiringTheBoardAgreesWith) {
    opt.config = {{"LANG", "en_US"}, {"LED_BLINKING", "2"}};
    opt.unset = {"AUTO_RELOAD_COUNT"};
    std::string error;
    ASSERT_TRUE(sim::setup_root(root, opt, &error)) << error;

    EXPECT_EQ(kind_of(root + "/etc/ipin"), S_IFIFO);
    EXPECT_EQ(kind_of(root + "/dev"), S_IFDIR);
    EXPECT_EQ(kind_of(root + "/usr/au/enter.au"), S_IFREG);
    EXPECT_EQ(kind_of(root + "/usr/au/digit/dot.zh_CN"), S_IFREG);
    for (const char *tool : {"set_gain", "reload_dsp"})
        EXPECT_EQ(::access((root + "/usr/bin/" + tool).c_str(), X_OK), 0) << tool;

    config_store store(sim::config_file(root).c_str());
    ASSERT_NE(store.get("TELPORT"), nullptr);
    EXPECT_STREQ(store.get("TELPORT"), "8");
    EXPECT_STREQ(store.get("LANG"), "en_US");
    EXPECT_STREQ(store.get("LED_BLINKING"), "2") << "a given key replaces the default";
    EXPECT_EQ(store.get("AUTO_RELOAD_COUNT"), nullptr);

    // The daemon reads wiring with strtoul base 0 and line keys numbered from 1.
    sim::board b;
    // This board has no link to the root; it is wired in memory by the same call the bench uses,
    // so equal numbers show that the written keys and wire_board() describe one wiring.
    sim::wire_board(b);
    // Base 0 takes the radix from the prefix, so "0x10" and "16" both read as 16. A missing key
    // gives -1 and so fails the comparison with a pin number.
    auto num = [&](const std::string &key) -> long {
        const char *v = store.get(key.c_str());
        return v ? static_cast<long>(std::strtoul(v, nullptr, 0)) : -1;
    };
    for (int line = 0; line < sim::NUM_LINES; ++line) {
        SCOPED_TRACE("line " + std::to_string(line));
        sim::wiring w = b.get_wiring(line);
        std::string n = std::to_string(line + 1);
        EXPECT_EQ(num("O_L" + n + "_OH"), w.hook_pin);
        EXPECT_EQ(num("O_L" + n + "_LOOP_N"), w.loop_n);
        EXPECT_EQ(num("O_L" + n + "_LOOP_P"), w.loop_p);
        EXPECT_EQ(num("O_L" + n + "_LED"), w.led);
        EXPECT_EQ(num("O_L" + n + "_P_LED"), w.p_led);
    }
}

TEST_F(BenchRoot, SetupRefusesWhatTheStoreCouldNotReadBack) {
    std::string error;
    opt.config = {{"BAD=KEY", "1"}};
    EXPECT_FALSE(sim::setup_root(root, opt, &error));
    EXPECT_NE(error.find("BAD=KEY"), std::string::npos) << error;
    opt.config = {{"KEY", "two\nlines"}};
    EXPECT_FALSE(sim::setup_root(root, opt, &error));
    // Each fault is tried alone: the bad pair goes before telport is set to 9, and telport returns
    // to 8 before the root paths, or an earlier fault could cause a refusal meant for a later one.
    opt.config.clear();
    opt.telport = 9;
    EXPECT_FALSE(sim::setup_root(root, opt, &error));
    EXPECT_NE(error.find("TELPORT"), std::string::npos) << error;
    // The board's sockets would replace the host's /dev entries.
    opt.telport = 8;
    // "//" and "/tmp/.." name the same directory as "/", so comparing the text with "/" would not
    // be enough.
    for (const char *host : {"/", "//", "/tmp/.."}) {
        EXPECT_FALSE(sim::setup_root(host, opt, &error)) << host;
        EXPECT_NE(error.find("not /"), std::string::npos) << error;
    }
}

// The child reports why it could not run, and nothing of the parent's descriptors reaches it.
TEST_F(BenchRoot, ChildStartReportsAFailedExecAndPassesNoDescriptors) {
    // The file gets its execute bit, so exec reaches the contents and fails with ENOEXEC rather
    // than with a permission error. That errno arises in the child and has to come back to the
    // parent in error.
    std::string bogus = root + "/bogus";
    std::ofstream(bogus) << "not a program";
    ASSERT_EQ(::chmod(bogus.c_str(), 0755), 0);
    sim::daemon_child child;
    std::string error;
    EXPECT_FALSE(child.start(bogus, {bogus}, root + "/run.out", &error));
    EXPECT_NE(error.find(std::strerror(ENOEXEC)), std::string::npos) << error;
    EXPECT_FALSE(child.running());

    // A descriptor open in the parent without close-on-exec stays behind: the child's
    // descriptor list holds only its standard three.
    int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    std::string list = root + "/fds";
    // With the leaked descriptor inherited the list would have five entries instead of at most
    // four.
    auto st = run("/bin/sh", {"sh", "-c", "ls /proc/self/fd > " + list});
    ::close(leaky);
    ASSERT_EQ(exit_code(st), 0);
    // ls itself holds one more: the directory it reads.
    EXPECT_LE(lines_of(read_file(list)).size(), 4u) << read_file(list);
}

// ---- the outside programs, run the way the daemon runs them ----------------------------------

struct program_case {
    std::vector<std::string> argv;
    int exit_code;
    const char *recorded;  // null: nothing recorded
};

class SetGainCalls : public BenchRoot, public ::testing::WithParamInterface<program_case> {};

// The outcomes are told apart by status and record: an accepted call exits with 0 and is recorded,
// a refused value exits with 2 and is recorded with the reason, a wrong number of arguments exits
// with 2 and leaves no record, and --help exits with 0, unrecorded.
TEST_P(SetGainCalls, AcceptsTheDaemonArgumentList) {
    const program_case &c = GetParam();
    std::string error;
    ASSERT_TRUE(sim::setup_root(root, opt, &error)) << error;
    EXPECT_EQ(exit_code(run(root + "/usr/bin/set_gain", c.argv)), c.exit_code);
    if (c.recorded)
        EXPECT_EQ(calls(), std::vector<std::string>{c.recorded});
    else
        EXPECT_TRUE(calls().empty());
}

// 0 and 7 are the ends of the accepted range and 8 is the first line past it. "1x", "01" and "+1"
// would each become 1 in a lenient number conversion, so the line has to match as exact text.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetGainCalls,
    ::testing::Values(
        program_case{{"set_gain", "1", "cnt"}, 0, "set_gain 1 cnt"},
        program_case{{"set_gain", "7", "ecfilter"}, 0, "set_gain 7 ecfilter"},
        program_case{{"set_gain", "0", "idle"}, 0, "set_gain 0 idle"},
        program_case{{"set_gain", "8", "cnt"}, 2, "set_gain 8 cnt # refused: bad line"},
        program_case{{"set_gain", "1x", "cnt"}, 2, "set_gain 1x cnt # refused: bad line"},
        program_case{{"set_gain", "01", "cnt"}, 2, "set_gain 01 cnt # refused: bad line"},
        program_case{{"set_gain", "+1", "cnt"}, 2, "set_gain +1 cnt # refused: bad line"},
        program_case{{"set_gain", "1", "loud"}, 2, "set_gain 1 loud # refused: unknown gain set"},
        program_case{{"set_gain", "1"}, 2, nullptr},
        program_case{{"set_gain", "1", "cnt", "extra"}, 2, nullptr},
        program_case{{"set_gain", "--help"}, 0, nullptr}));

class ReloadDspCalls : public BenchRoot, public ::testing::WithParamInterface<program_case> {};

// Without a board under the root the stand-in only records.
TEST_P(ReloadDspCalls, WithoutABoardOnlyRecords) {
    const program_case &c = GetParam();
    std::string error;
    ASSERT_TRUE(sim::setup_root(root, opt, &error)) << error;
    // The pipe is opened for reading before the program runs, so a notice written to it would be
    // kept for the read below. O_NONBLOCK lets this open succeed without a writer.
    int reader = ::open((root + "/etc/ipin").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(exit_code(run(root + "/usr/bin/reload_dsp", c.argv)), c.exit_code);
    if (c.recorded)
        EXPECT_EQ(calls(), std::vector<std::string>{c.recorded});
    else
        EXPECT_TRUE(calls().empty());
    char buf[64];
    // An empty pipe reads as 0 once no writer has it open and as -1 while one does, so both count
    // as silence.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "announced a start without a board";
    ::close(reader);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReloadDspCalls,
    ::testing::Values(program_case{{"reload_dsp", "1"}, 0, "reload_dsp 1"},
                      program_case{{"reload_dsp", "2"}, 0, "reload_dsp 2"},
                      program_case{{"reload_dsp", "3"}, 2, "reload_dsp 3 # refused: bad group"},
                      program_case{{"reload_dsp", "01"}, 2, "reload_dsp 01 # refused: bad group"},
                      program_case{{"reload_dsp"}, 2, nullptr},
                      program_case{{"reload_dsp", "--help"}, 0, nullptr}));

TEST_F(BenchRoot, ReloadDspReloadsTheBoardGroupThenAnnouncesIt) {
    std::string error;
    ASSERT_TRUE(sim::setup_root(root, opt, &error)) << error;
    sim::board b;
    sim::board_server server(b, root);
    ASSERT_TRUE(server.start(&error)) << error;
    // The reload takes a while here, so a program that returned early would leave group 2 down
    // when group_up(2) is asked below.
    server.set_reload_time(200);
    int reader = ::open((root + "/etc/ipin").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    uint64_t gen1 = b.group_generation(1), gen2 = b.group_generation(2);

    EXPECT_EQ(exit_code(run(root + "/usr/bin/reload_dsp", {"reload_dsp", "2"})), 0)
        << read_file(root + "/run.out");
    EXPECT_EQ(calls(), std::vector<std::string>{"reload_dsp 2"});
    EXPECT_NE(b.group_generation(2), gen2) << "group 2 was not reloaded";
    EXPECT_EQ(b.group_generation(1), gen1) << "group 1 was reloaded too";
    // The start is announced only once the devices can be opened again.
    EXPECT_TRUE(b.group_up(2));
    char buf[64] = {};
    // The program has ended by now, so what it announced is in the pipe and one read suffices. The
    // exact comparison would also catch a second notice or one for the other group.
    ssize_t n = ::read(reader, buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "DSP2START\n");
    ::close(reader);
}

// ---- agent peer against a socket playing the daemon ------------------------------------------

class AgentPeerTest : public BenchRoot {
  protected:
    void SetUp() override {
        BenchRoot::SetUp();
        ::mkdir((root + "/tmp").c_str(), 0755);
        daemon_sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un a = addr(root + "/tmp/.ippui0");
        ASSERT_EQ(::bind(daemon_sock, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    }
    void TearDown() override {
        ::close(daemon_sock);
        BenchRoot::TearDown();
    }
    // sun_path is a short fixed array; snprintf cuts a longer path and keeps the closing null, so
    // the root must be short for both socket names to fit.
    static sockaddr_un addr(const std::string &path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        return a;
    }
    // The daemon's send to the agent: -1 with errno when the agent is not there.
    ssize_t daemon_sends(const std::string &dgram) {
        // The socket is not connected, so the agent's path goes with each datagram. MSG_DONTWAIT
        // turns a full queue into an error instead of a hang, and the result is the byte count: 3
        // for "hd\n".
        sockaddr_un a = addr(root + "/tmp/.ippui_cli0");
        return ::sendto(daemon_sock, dgram.data(), dgram.size(), MSG_DONTWAIT,
                        reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    // What the daemon's socket received, and from where.
    std::string daemon_receives(std::string *from) {
        pollfd p{daemon_sock, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) return "(nothing)";
        char buf[512];
        sockaddr_un src{};
        socklen_t len = sizeof src;
        ssize_t n =
            ::recvfrom(daemon_sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &len);
        // A sender without a bound path comes with the family field alone, and sun_path then holds
        // nothing to report.
        if (from) *from = len > sizeof(sa_family_t) ? src.sun_path : "";
        return std::string(buf, n > 0 ? n : 0);
    }
    int daemon_sock = -1;
};

TEST_F(AgentPeerTest, WordsGoOutOneDatagramEachFromTheLineSocket) {
    sim::agent_peer peer(root);
    std::string error;
    ASSERT_TRUE(peer.attach(0, &error)) << error;
    struct stat st;
    ASSERT_EQ(::stat(peer.cli_path(0).c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    EXPECT_EQ(peer.send(0, "rg"), 0);
    EXPECT_EQ(peer.send(0, "PDIAL 0123"), 0);
    std::string from;
    EXPECT_EQ(daemon_receives(&from), "rg\n");
    EXPECT_EQ(from, peer.cli_path(0))
        << "the daemon could not answer a word from an unbound socket";
    EXPECT_EQ(daemon_receives(nullptr), "PDIAL 0123\n");

    // Line 1 has no daemon socket: the send reports why.
    EXPECT_NE(peer.send(1, "rg"), 0);
    auto h = peer.history(true);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_FALSE(h[0].from_daemon);
    EXPECT_EQ(h[1].text, "PDIAL 0123");
}

TEST_F(AgentPeerTest, RecordsEachLineTheDaemonSends) {
    sim::agent_peer peer(root);
    ASSERT_TRUE(peer.attach(0));
    ASSERT_EQ(daemon_sends("hd\n"), 3);
    EXPECT_EQ(peer.wait_for(0, "hd", kDeadline), 0);
    // One datagram can carry several lines: these 5 bytes become two records, "dl" at index 1 and
    // "bz" at index 2. The search from 1 skips "hd" at index 0.
    ASSERT_EQ(daemon_sends("dl\nbz"), 5);
    long at = peer.wait_for(0, "bz", kDeadline, 1);
    ASSERT_EQ(at, 2);
    auto got = peer.received(0);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].text, "dl");
    EXPECT_TRUE(got[1].newline);
    EXPECT_FALSE(got[2].newline) << "the datagram did not end the line";
    EXPECT_LE(got[0].time_ms, got[2].time_ms);
    // Nothing more comes: the wait gives up at its deadline.
    EXPECT_EQ(peer.wait_for(0, "hu", 50ms, 3), -1);
}

TEST_F(AgentPeerTest, GoesAwayAndComesBack) {
    sim::agent_peer peer(root);
    ASSERT_TRUE(peer.attach(0));
    peer.detach(0);
    EXPECT_FALSE(peer.attached(0));
    EXPECT_EQ(kind_of(peer.cli_path(0)), 0) << "the socket path stayed";
    EXPECT_LT(daemon_sends("hu\n"), 0) << "a send reached an absent agent";

    ASSERT_TRUE(peer.attach(0));
    ASSERT_EQ(daemon_sends("hd\n"), 3);
    EXPECT_EQ(peer.wait_for(0, "hd", kDeadline), 0);
    // The count of 1 shows that "hu", sent while the agent was away, was not delivered after its
    // return.
    EXPECT_EQ(peer.received_count(), 1u);
}

TEST_F(AgentPeerTest, AStaleSocketFileDoesNotStopTheAttach) {
    std::string path = root + "/tmp/.ippui_cli3";
    int stale = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = addr(path);
    // Closing a bound socket leaves its file in place, and a plain bind to that path would then
    // fail with EADDRINUSE.
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ::close(stale);
    sim::agent_peer peer(root);
    std::string error;
    EXPECT_TRUE(peer.attach(3, &error)) << error;
    EXPECT_FALSE(peer.attach(8, &error));
    EXPECT_NE(error.find("0-7"), std::string::npos) << error;
}

// A console over a board of its own and no daemon, the agent peer attached to line 0 first.
struct console_without_daemon {
    // Members are made in the order they are declared, whatever this list says, so con comes last:
    // the board, server, daemon, peer and output stream handed to it exist before it and are
    // destroyed after it.
    explicit console_without_daemon(const std::string &root)
        : peer(root),
          attached(peer.attach(0)),
          con(b, server, &peer, none, sim::daemon_launch{}, root, 1, out) {}
    sim::board b;
    sim::board_server server{b, "/nonexistent"};
    sim::daemon_child none;
    sim::agent_peer peer;
    bool attached;
    std::ostringstream out;
    sim::console con;
};

// Blanks are part of what the daemon reads: "PDIAL" with two blanks hands on both, and
// "DSP1START" with a blank after it is not the start notice.
TEST_F(AgentPeerTest, ConsoleSendsWordsAndNoticesAsTyped) {
    console_without_daemon c(root);
    ASSERT_TRUE(c.attached);

    ASSERT_EQ(c.con.execute("agent 0 PDIAL  0123"), sim::console::result::ok) << c.out.str();
    EXPECT_EQ(daemon_receives(nullptr), "PDIAL  0123\n");

    // The fixture made /tmp alone, so the directory and the pipe that the notice goes into are
    // made here, and a reader is opened before the command because a pipe without one makes a
    // writer block or fail.
    ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((root + "/etc/ipin").c_str(), 0600), 0);
    int reader = ::open((root + "/etc/ipin").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(c.con.execute("ipin DSP1START "), sim::console::result::ok) << c.out.str();
    char buf[64] = {};
    ssize_t n = ::read(reader, buf, sizeof buf - 1);
    EXPECT_EQ(std::string(buf, n > 0 ? std::size_t(n) : 0), "DSP1START \n");
    ::close(reader);
}

// A key the VoIP caller sends while the PSTN line is on hook is a password key: the daemon
// gets it as typed, people see "DTMF *" in `words` and `show`, as in the daemon's log.
TEST_F(AgentPeerTest, ConsoleMasksAVoipCallersPasswordKeys) {
    console_without_daemon c(root);
    ASSERT_TRUE(c.attached);

    ASSERT_EQ(c.con.execute("agent 0 rg"), sim::console::result::ok) << c.out.str();
    EXPECT_EQ(daemon_receives(nullptr), "rg\n");
    for (const char *key : {"DTMF 3", "DTMF 4", "DTMF #"}) {
        ASSERT_EQ(c.con.execute(std::string("agent 0 ") + key), sim::console::result::ok);
        EXPECT_EQ(daemon_receives(nullptr), std::string(key) + "\n");
    }
    c.out.str("");
    ASSERT_EQ(c.con.execute("words 0"), sim::console::result::ok);
    std::string words = c.out.str();
    EXPECT_NE(words.find("agent -> ata: rg"), std::string::npos) << words;
    EXPECT_EQ(words.find("DTMF 3"), std::string::npos) << words;
    EXPECT_EQ(words.find("DTMF 4"), std::string::npos) << words;
    EXPECT_EQ(words.find("DTMF #"), std::string::npos) << words;
    // The loop's condition moves at to the next hit and ++at steps past its start, so each hit
    // counts once. Three hits for three keys show that the keys are masked, not left out.
    std::size_t masked = 0;
    for (std::size_t at = 0; (at = words.find("agent -> ata: DTMF *", at)) != std::string::npos;
         ++at)
        ++masked;
    EXPECT_EQ(masked, 3u) << words;
    c.out.str("");
    ASSERT_EQ(c.con.execute("show"), sim::console::result::ok);
    EXPECT_EQ(c.out.str().find("DTMF #"), std::string::npos) << c.out.str();
}

// The call bench runs the daemon's code, which starts outside programs for every call: it
// leaves no zombie behind them (it ignores SIGCHLD as the daemon does).
TEST(BenchCalls, LeavesNoZombieChildren) {
    std::string bench = std::string(ATA_BIN_DIR) + "/bench_calls";
    if (::access(bench.c_str(), X_OK) != 0) GTEST_SKIP() << "built without the benchmarks";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child changes no state of the test: it sends its output to /dev/null and becomes the
    // bench. If exec fails it leaves with _exit(127), which skips the exit handlers and buffers
    // copied from the parent, and the status check in the parent then fails.
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(bench.c_str(), bench.c_str(), "--benchmark_filter=BM_VoipCallDialledByPdial",
                "--benchmark_min_time=0.5", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // The zombies among the bench's children, from /proc.
    auto zombies = [pid] {
        int n = 0;
        for (const auto &e : std::filesystem::directory_iterator("/proc")) {
            std::ifstream f(e.path() / "stat");
            std::string stat;
            if (!f || !std::getline(f, stat)) continue;
            // The command name in parentheses may itself hold blanks or a ")", so the fields are
            // read after the last one: "12 (a b) Z 7" yields state Z and parent 7.
            std::size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 1));
            char state = 0;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid == pid && state == 'Z') ++n;
        }
        return n;
    };
    int most = 0, samples = 0, status = 0;
    // WNOHANG gives 0 while the bench runs. The call that ends the loop has reaped it and filled
    // in status, so no further wait follows.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        // Keeps the highest number seen in one sample; a zombie that lasts less than the 20 ms
        // between samples can slip by.
        most = std::max(most, zombies());
        ++samples;
        ::usleep(20000);
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "bench status " << status;
    // At least four samples are asked for, since a peak of 0 from too few looks would prove
    // nothing.
    EXPECT_GT(samples, 3) << "the bench ended before it could be watched";
    EXPECT_EQ(most, 0) << "zombies seen at once";
}

// ---- ata-linesim in script mode --------------------------------------------------------------

TEST_F(BenchRoot, LinesimScriptReportsBadInputAndGoesOn) {
    // Five of these lines are wrong in different ways: a line out of range, an unknown command, a
    // bad key, a missing word and an unknown action. The show after quit is there to prove that it
    // is not run.
    std::string script = root + "/script";
    std::ofstream(script) << "# a comment\n"
                             "ring 9\n"
                             "frobnicate 1 2\n"
                             "keys 0 12x\n"
                             "agent 3\n"
                             "far 0 dance\n"
                             "help ring\n"
                             "show\n"
                             "quit\n"
                             "show\n";
    std::string sim_root = root + "/r";
    std::string linesim = std::string(ATA_BIN_DIR) + "/ata-linesim";
    auto st = run(linesim, {linesim, "--bin-dir", ATA_BIN_DIR, "--root", sim_root, "--lines", "4",
                            "--script", script});
    std::string out = read_file(root + "/run.out");
    EXPECT_EQ(exit_code(st), 1) << "five commands failed\n" << out;
    for (const char *msg : {"error: ring: '9' is not a line 0-7",
                            "error: unknown command 'frobnicate'", "error: 'x' is not a key",
                            "error: agent needs a line", "error: far: unknown action 'dance'",
                            "  ring LINE [cid NUMBER [NAME]]", "daemon exited with status 0"})
        EXPECT_NE(out.find(msg), std::string::npos) << msg << "\n" << out;
    // show lists the four lines served, once: the commands after quit are not run.
    std::size_t header = out.find("line hook");
    ASSERT_NE(header, std::string::npos) << out;
    EXPECT_EQ(out.find("line hook", header + 1), std::string::npos) << out;
    auto rows = lines_of(out.substr(header));
    ASSERT_GE(rows.size(), 6u);
    for (int line = 0; line < 4; ++line)
        EXPECT_EQ(rows[1 + line].substr(0, 2), std::to_string(line) + " ") << out;
    EXPECT_NE(rows[5].substr(0, 2), "4 ") << out;
}

}  // namespace

// ---- console commands, in-process on a board driven by hand ----------------------------------

class ConsoleTest : public BenchRoot {
  protected:
    // Nothing outside the process is used: the server and the daemon are not started, the agent is
    // null, and the console's commands act on b directly. Tests move board time with advance(), so
    // the timings do not depend on the machine's load.
    void SetUp() override {
        BenchRoot::SetUp();
        sim::wire_board(b);
        con = std::make_unique<sim::console>(b, server, nullptr, daemon, sim::daemon_launch{}, root,
                                             sim::NUM_LINES, out);
    }
    void TearDown() override {
        con.reset();
        BenchRoot::TearDown();
    }
    sim::console::result run(const std::string &cmd) {
        out.str("");
        return con->execute(cmd);
    }
    // The row of show for a line.
    std::string row(int line) {
        auto rows = lines_of(con->show());
        for (const auto &r : rows)
            if (r.rfind(std::to_string(line) + " ", 0) == 0) return r;
        return "(no row for line " + std::to_string(line) + ")";
    }
    void drive_led(uint32_t gpio, uint8_t level) {
        // Byte 0 carries the pin and byte 4 the level. The cast keeps the low 8 bits of the pin,
        // so pins above 255 cannot be driven this way.
        uint8_t arg[8] = {static_cast<uint8_t>(gpio), 0, 0, 0, level, 0, 0, 0};
        ASSERT_EQ(b.request({sim::dev_kind::gpio, sim::GPIO_LINE}, GPIO_REQ_WRITE, arg, 8).result,
                  0);
    }

    sim::board b;
    sim::board_server server{b, "/nonexistent"};
    sim::daemon_child daemon;
    std::ostringstream out;
    std::unique_ptr<sim::console> con;
};

TEST_F(ConsoleTest, CommandsActOnTheBoard) {
    using R = sim::console::result;
    ASSERT_EQ(run("ring 2 cid 5551234 ALICE"), R::ok) << out.str();
    EXPECT_EQ(b.call(2), sim::call_state::ringing);
    EXPECT_NE(row(2).find("ringing"), std::string::npos) << row(2);
    ASSERT_EQ(run("ring 2 stop"), R::ok);
    EXPECT_EQ(b.call(2), sim::call_state::idle);

    ASSERT_EQ(run("unplug 3"), R::ok);
    EXPECT_FALSE(b.status(3).plugged);
    EXPECT_TRUE(b.status(2).plugged);
    EXPECT_NE(row(3).find("unplugged"), std::string::npos) << row(3);
    EXPECT_EQ(run("ring 3"), R::error) << "an unplugged line rang";
    ASSERT_EQ(run("plug 3"), R::ok);
    EXPECT_TRUE(b.status(3).plugged);
    ASSERT_EQ(run("unplug all"), R::ok);
    for (int line = 0; line < sim::NUM_LINES; ++line) EXPECT_FALSE(b.status(line).plugged) << line;
    ASSERT_EQ(run("plug all"), R::ok);

    ASSERT_EQ(run("fault missing vpdspctl5"), R::ok);
    EXPECT_TRUE(b.is_missing({sim::dev_kind::control, 5}));
    EXPECT_FALSE(b.is_missing({sim::dev_kind::data, 5}));
    ASSERT_EQ(run("fault missing gpio"), R::ok);
    ASSERT_EQ(run("fault clear"), R::ok);
    EXPECT_FALSE(b.is_missing({sim::dev_kind::control, 5}));
    EXPECT_FALSE(b.is_missing({sim::dev_kind::gpio, sim::GPIO_LINE}));

    // The VoIP caller's keys: heard only while the DSP listens to the network side, which no
    // daemon has switched on here.
    ASSERT_EQ(run("keys 1 4321# voip"), R::ok) << out.str();
    b.advance_to(b.now() + 1000);
    bool lost = false;
    for (const auto &n : b.notes_of(1))
        lost = lost || n.text.find("key from VoIP lost") != std::string::npos;
    EXPECT_TRUE(lost);

    uint64_t gen2 = b.group_generation(2), gen1 = b.group_generation(1);
    ASSERT_EQ(run("reload 2 0"), R::ok);
    EXPECT_NE(b.group_generation(2), gen2);
    EXPECT_EQ(b.group_generation(1), gen1);
}

struct bad_command {
    const char *command;
    const char *message;  // what the error names
};

class ConsoleBadInput : public ConsoleTest, public ::testing::WithParamInterface<bad_command> {};

TEST_P(ConsoleBadInput, IsRefusedWithAReason) {
    const bad_command &c = GetParam();
    EXPECT_EQ(run(c.command), sim::console::result::error);
    EXPECT_NE(out.str().find(std::string("error: ") + c.message), std::string::npos) << out.str();
    // A command that is wrong near its end, such as "ring 0 cid 1234 BOB sdmf", must not have
    // started the ring before the fault was found.
    EXPECT_EQ(b.call(0), sim::call_state::idle);
    EXPECT_EQ(run("show"), sim::console::result::ok) << "the console did not go on";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleBadInput,
    ::testing::Values(bad_command{"ring 8", "ring: '8' is not a line 0-7"},
                      bad_command{"ring 0 cid 55x1", "caller number '55x1' is not digits"},
                      bad_command{"ring 0 sdmf", "sdmf needs cid first"},
                      bad_command{"ring 0 cid 1234 BOB sdmf", "SDMF caller ID carries no name"},
                      bad_command{"ring 0 cadence xx", "no ring cadence for 'xx'"},
                      bad_command{"far 0 hangup sideways", "hang-up mode 'sideways'"},
                      bad_command{"far 0 answer", "line 0 is not seized"},
                      bad_command{"tone 0 busy zz", "no busy cadence for 'zz'"},
                      bad_command{"tone 0 cadence 100",
                                  "a cadence needs on and off times in pairs"},
                      bad_command{"tone 0 cadence", "cadence needs on and off times in ms"},
                      bad_command{"keys 0 12x", "'x' is not a key"},
                      bad_command{"keys 0 12 loud", "keys: unexpected 'loud' (twice or voip?)"},
                      bad_command{"fault reads 0", "fault: cannot read 'reads 0'"},
                      bad_command{"fault missing vpdsp9", "no device 'vpdsp9'"},
                      bad_command{"reload 3", "reload needs a group 1 or 2"},
                      bad_command{"unplug 8", "unplug: '8' is not a line 0-7 or all"},
                      bad_command{"agent 0 SVRD", "the agent is left out"},
                      bad_command{"daemon stop", "the daemon is not running"},
                      bad_command{"sleep -1", "sleep needs a time in ms"},
                      bad_command{"wait-log ready 20", "the daemon's log does not show 'ready'"},
                      bad_command{"show me", "show takes no arguments"}));

// An interruption (Ctrl-C in ata-linesim) ends a wait at once, and a script reads no further.
TEST_F(ConsoleTest, AnInterruptionEndsSleepsAndScripts) {
    volatile sig_atomic_t flag = 0;
    con->set_interrupt_flag(&flag);
    // With the flag still 0 a sleep succeeds, so the error that follows comes from the flag.
    ASSERT_EQ(run("sleep 0"), sim::console::result::ok);
    flag = 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(run("sleep 30000"), sim::console::result::error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the sleep ran on";
    EXPECT_NE(out.str().find("interrupted"), std::string::npos) << out.str();

    std::istringstream script("unplug 0\nunplug 1\n");
    con->run(script, false);
    EXPECT_TRUE(b.status(0).plugged) << "a command ran after the interruption";
}

struct blink_case {
    // Time between two toggles, so a full blink lasts twice as long: 100 means 200 ms.
    int half_period_ms;
    const char *shown;
};

class ConsoleBlink : public ConsoleTest, public ::testing::WithParamInterface<blink_case> {};

// Looked at just before the next toggle is due, where the fewest changes are in view.
TEST_P(ConsoleBlink, ShowTellsAFastBlinkFromASlowOneUntilItStops) {
    const blink_case &c = GetParam();
    sim::wiring w = b.get_wiring(0);
    // Level 0 lights an LED and level 1 turns it off: p-led, driven once to 0, is expected to read
    // lit, and led, left at 1, dark.
    drive_led(w.p_led, 0);
    drive_led(w.led, 1);
    // Six toggles from the starting level 1 give 0, 1, 0, 1, 0, 1, so the LED ends at 1.
    for (int i = 0; i < 6; ++i) {
        b.advance(c.half_period_ms);
        drive_led(w.led, i % 2 ? 1 : 0);
    }
    // At a half period of 1400 this is 1399 ms after the last change; a long quiet stretch like
    // that must still read as a slow blink.
    b.advance(c.half_period_ms - 1);
    std::string t = con->show();
    EXPECT_EQ(cell(t, 0, "led"), c.shown) << t;
    EXPECT_EQ(cell(t, 0, "p-led"), "lit") << "driven once, it does not blink\n" << t;
    EXPECT_EQ(cell(t, 1, "led"), "-") << t;

    // 5000 ms more without a change is well past the longest half period of 1400 ms, so the blink
    // must be taken as over.
    b.advance(5000);
    t = con->show();
    EXPECT_EQ(cell(t, 0, "led"), "dark") << "it stopped toggling, lit last\n" << t;
}

// The limit between fast and slow lies somewhere between 250 and 1000 ms per toggle, and the cases
// approach it from both sides.
INSTANTIATE_TEST_SUITE_P(
    HalfPeriods, ConsoleBlink,
    ::testing::Values(blink_case{100, "blink fast"}, blink_case{250, "blink fast"},
                      blink_case{1000, "blink slow"}, blink_case{1400, "blink slow"}),
    [](const auto &info) { return std::to_string(info.param.half_period_ms) + "ms"; });

TEST_F(ConsoleTest, ShowReadsTheLineStatusAndWatchdogFromTheStore) {
    std::string t = con->show();
    for (int line = 0; line < sim::NUM_LINES; ++line) EXPECT_EQ(cell(t, line, "status"), "-") << t;
    EXPECT_NE(t.find("WD_TIMER - "), std::string::npos) << t;

    // Written by another process after the console started.
    ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0755), 0);
    config_store other(sim::config_file(root).c_str());
    // STATUS_LINE keys count from 0, so this is row 2 of the table; the O_L wiring keys count from
    // 1.
    ASSERT_EQ(other.set("STATUS_LINE2", "LOGOUT"), 0);
    ASSERT_EQ(other.set("WD_TIMER", "100"), 0);
    t = con->show();
    EXPECT_EQ(cell(t, 2, "status"), "LOGOUT") << t;
    EXPECT_EQ(cell(t, 3, "status"), "-") << t;
    // The blank after the number keeps 1000 from passing for 100.
    EXPECT_NE(t.find("WD_TIMER 100 "), std::string::npos) << t;
}

TEST_F(ConsoleTest, RingsCountTheRingRecordsHandedToTheDriver) {
    const sim::dev_id ctl{sim::dev_kind::control, 0};
    ASSERT_EQ(b.open(ctl), 0);
    uint8_t input[4] = {};
    ASSERT_EQ(b.request(ctl, VPDSP_RING_INPUT, input, sizeof input).result, 0);
    ASSERT_EQ(run("ring 0"), sim::console::result::ok) << out.str();
    auto rings_taken = [&] {
        // Taking the events removes them from the queue, so each call counts just the rings that
        // came since the one before. The first byte tells the kind of event; other kinds are
        // passed over.
        auto evs = b.take_events(0);
        return std::count_if(evs.begin(), evs.end(),
                             [](const sim::sim_event &e) { return e.bytes[0] == DSP_EV_RING; });
    };

    b.advance(500);
    EXPECT_EQ(cell(con->show(), 0, "rings"), "0") << "records still queued counted as sent";
    long sent = rings_taken();
    ASSERT_GT(sent, 0);
    EXPECT_EQ(cell(con->show(), 0, "rings"), std::to_string(sent));
    b.advance(500);
    sent += rings_taken();
    EXPECT_EQ(cell(con->show(), 0, "rings"), std::to_string(sent)) << "the count did not rise";

    // Records a close throws away never reached the driver.
    b.advance(500);
    b.close(ctl);
    std::string t = con->show();
    EXPECT_EQ(cell(t, 0, "rings"), std::to_string(sent)) << t;
    EXPECT_EQ(cell(t, 1, "rings"), "0") << t;
    EXPECT_EQ(b.records_sent(0, DSP_EV_RING), sent);
}

// ---- the console on the real daemon -----------------------------------------------------------

class ConsoleOnDaemon : public e2e::ata_bench {
  protected:
    // Not part of SetUp, so a test can still change the options before the daemon starts. The
    // console is made after start_ready() and is given the same log file that start_daemon() uses.
    void start() {
        ASSERT_NO_FATAL_FAILURE(start_ready());
        sim::daemon_launch launch;
        launch.output_file = root + "/ata.log";
        con = std::make_unique<sim::console>(board, *server, agent.get(), daemon, launch, root,
                                             options.telport, out);
    }
    void TearDown() override {
        // The console works on the bench's server, agent and daemon, so it goes before the base
        // TearDown stops and frees them.
        con.reset();
        ata_bench::TearDown();
    }
    // Every line's column reads value in one show.
    bool every_line(const std::string &column, const std::string &value) {
        std::string t = con->show();
        for (int line = 0; line < options.telport; ++line)
            if (cell(t, line, column) != value) return false;
        return true;
    }
    // A key that is missing counts as not holding, so a wait on this can begin before the daemon
    // has written the status.
    bool store_holds_for_every_line(const char *value) {
        for (int line = 0; line < options.telport; ++line) {
            const char *v = store.get(("STATUS_LINE" + std::to_string(line)).c_str());
            if (!v || std::strcmp(v, value) != 0) return false;
        }
        return true;
    }

    config_store store;
    std::ostringstream out;
    std::unique_ptr<sim::console> con;
};

TEST_F(ConsoleOnDaemon, LoginShowsEveryLineLoggedInAndSlowThenNetdownDown) {
    ASSERT_NO_FATAL_FAILURE(start());
    store.set_path(sim::config_file(root).c_str());
    using R = sim::console::result;

    ASSERT_EQ(con->execute("agent all SVRD"), R::ok) << out.str();
    ASSERT_TRUE(wait_until([&] { return store_holds_for_every_line("LOGIN"); }))
        << "the daemon did not log the lines in\n"
        << con->show();
    std::string t = con->show();
    for (int line = 0; line < options.telport; ++line)
        EXPECT_EQ(cell(t, line, "status"), "LOGIN") << t;
    EXPECT_NE(t.find("WD_TIMER 1000 "), std::string::npos) << t;
    // The login slows each line LED; the second LEDs keep the fast blink.
    EXPECT_TRUE(wait_until([&] { return every_line("led", "blink slow"); })) << con->show();
    EXPECT_TRUE(every_line("p-led", "blink fast")) << con->show();

    ASSERT_EQ(con->execute("ipin NETDOWN"), R::ok) << out.str();
    ASSERT_TRUE(wait_until([&] { return store_holds_for_every_line("DOWN"); }))
        << "the notification did not take the lines down\n"
        << con->show();
    t = con->show();
    for (int line = 0; line < options.telport; ++line)
        EXPECT_EQ(cell(t, line, "status"), "DOWN") << t;
    EXPECT_NE(t.find("WD_TIMER 100 "), std::string::npos) << t;
}

TEST_F(ConsoleOnDaemon, ARingCountsUpTheRingRecordsTheDaemonGot) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The DSP listens on its power-up ring input, which the default wiring rings.
    EXPECT_TRUE(every_line("rings", "0")) << con->show();

    ASSERT_EQ(con->execute("ring 0"), sim::console::result::ok) << out.str();
    // atol gives 0 for the texts cell() returns when it finds no value, so a missing table cannot
    // pass for a count.
    auto rings = [&] { return std::atol(cell(con->show(), 0, "rings").c_str()); };
    long first = 0;
    // The assignment inside the condition keeps the very count that ended the wait, and the next
    // wait needs a higher one.
    ASSERT_TRUE(wait_until([&] { return (first = rings()) > 0; })) << con->show();
    EXPECT_TRUE(wait_until([&] { return rings() > first; })) << "stuck at " << first;
    EXPECT_EQ(cell(con->show(), 1, "rings"), "0");
}
