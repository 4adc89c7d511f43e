// The event loop: descriptor callbacks, ending on signals, the framework options, path root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/framework.h"
#include "test_env.h"

namespace {

// Datagram sockets that do not block. The destructor skips a member set to -1, which is how a test
// gives up ownership of a descriptor that something else closes.
struct pair_fds {
    int a = -1, b = -1;  // a is watched, b is the peer the test writes into
    pair_fds() {
        int sv[2];
        // A fatal ASSERT needs a function returning void and cannot be used in a constructor, so
        // this is an EXPECT.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
        a = sv[0];
        b = sv[1];
    }
    ~pair_fds() {
        if (a >= 0) close(a);
        if (b >= 0) close(b);
    }
    void poke() const { ASSERT_EQ(write(b, "x", 1), 1); }
};

struct call {
    void *arg;
    int events;
    int fd;
};

// Global because the loop takes plain function pointers, which cannot capture a test's local
// variables. SetUp() empties it, so each test starts from zero.
std::vector<call> calls;

// Notes the call and then reads until nothing is left, so the next poll finds the descriptor
// quiet. The descriptor must not block, or the last read would hang the test.
void drain(void *arg, int events, int fd) {
    calls.push_back({arg, events, fd});
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

struct Loop : ::testing::Test {
    test_env env;
    void SetUp() override { calls.clear(); }
};

TEST_F(Loop, ReadableDescriptorCallsBackWithArgumentAndReadBit) {
    pair_fds p;
    // Only its address matters: it has to come back unchanged as the callback argument.
    int tag;
    ASSERT_EQ(register_sock(p.a, FW_EV_READ, &tag, drain), 0);
    EXPECT_EQ(fw_poll_once(0), 0) << "nothing pending, nothing called";
    p.poke();
    EXPECT_EQ(fw_poll_once(0), 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg, &tag);
    EXPECT_EQ(calls[0].fd, p.a);
    EXPECT_TRUE(calls[0].events & FW_EV_READ);
    EXPECT_EQ(fw_poll_once(0), 0) << "drained: no second call";
}

TEST_F(Loop, PeerGoneIsReportedReadableSoTheReaderSeesTheEnd) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    register_sock(sv[0], FW_EV_READ, nullptr, [](void *, int events, int fd) {
        calls.push_back({nullptr, events, fd});
        // Reading does not use up an end of stream, so the callback has to stop the watch itself.
        unregister_sock(fd, nullptr, nullptr);
    });
    close(sv[1]);
    EXPECT_EQ(fw_poll_once(0), 1);
    ASSERT_EQ(calls.size(), 1u);
    // The peer sent no data, so the read bit here stands for the closed connection alone.
    EXPECT_TRUE(calls[0].events & FW_EV_READ);
    close(sv[0]);
}

TEST_F(Loop, UnregisteredDescriptorIsNoLongerWatched) {
    pair_fds p;
    register_sock(p.a, FW_EV_READ, nullptr, drain);
    EXPECT_EQ(unregister_sock(p.a, nullptr, drain), 0);
    // The byte is waiting when the loop is polled, so silence proves that the watch is gone and
    // not merely that nothing happened.
    p.poke();
    EXPECT_EQ(fw_poll_once(0), 0);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(unregister_sock(p.a, nullptr, drain), -1) << "not registered any more";
}

// The daemon closes descriptors inside callbacks: its own, and other ones whose events may
// already be waiting in the same round.
struct closer_ctx {
    int fds[2];
    int reused = -1;       // the other's number, given to a fresh registration
    int reused_peer = -1;  // where the test writes to make it readable
};
closer_ctx cc;

// Runs for whichever of the two descriptors is served first, closes both and puts a fresh socket
// under the number of the other one. The test then checks that the event meant for the old socket
// is not delivered to the new one.
void closer(void *, int events, int fd) {
    calls.push_back({nullptr, events, fd});
    // The order in which two ready descriptors are served is not assumed, so the partner is worked
    // out from the one received.
    int other = cc.fds[0] == fd ? cc.fds[1] : cc.fds[0];
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv), 0);
    for (int f : cc.fds) {
        // Unregistered while the number still names the watched socket. After the close it could
        // already mean something else.
        unregister_sock(f, nullptr, closer);
        close(f);
    }
    // The other's number is reused at once: the stale event already fetched for the old
    // descriptor must not reach the new registration.
    ASSERT_EQ(dup2(sv[0], other), other);
    // dup2() made a second descriptor for the same socket, so this one can go while the connection
    // stays up.
    close(sv[0]);
    cc.reused = other;
    cc.reused_peer = sv[1];
    // Registered with &cc and drain, whereas closer was registered with a null argument. The
    // recorded argument therefore tells which registration was called.
    register_sock(other, FW_EV_READ, &cc, drain);
}

TEST_F(Loop, CallbackClosesItselfAndAnotherPendingDescriptor) {
    pair_fds p1, p2;
    // Also resets reused and reused_peer to -1, since members left out of the list take their
    // defaults.
    cc = {{p1.a, p2.a}};
    p1.a = p2.a = -1;  // closed by the callback
    register_sock(cc.fds[0], FW_EV_READ, nullptr, closer);
    register_sock(cc.fds[1], FW_EV_READ, nullptr, closer);
    p1.poke();
    p2.poke();
    // Both sockets hold a byte, yet the count is 1: the first callback cancels the second one.
    EXPECT_EQ(fw_poll_once(0), 1);
    EXPECT_EQ(calls.size(), 1u) << "the closed descriptor is not called back";
    EXPECT_EQ(fw_poll_once(0), 0) << "the new registration has nothing pending";
    // Only now does the new socket get data, which shows that it is properly watched and that just
    // the stale event was dropped.
    ASSERT_EQ(write(cc.reused_peer, "y", 1), 1);
    EXPECT_EQ(fw_poll_once(0), 1);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].arg, &cc);
    EXPECT_EQ(calls[1].fd, cc.reused);
    close(cc.reused);
    close(cc.reused_peer);
}

TEST_F(Loop, RegisteringAgainReplacesTheCallback) {
    pair_fds p;
    // Static so that a lambda without captures can reach it. It is zeroed separately because a
    // static keeps its value if the test is repeated.
    static int first;
    first = 0;
    register_sock(p.a, FW_EV_READ, nullptr, [](void *, int, int) { ++first; });
    int tag;
    ASSERT_EQ(register_sock(p.a, FW_EV_READ, &tag, drain), 0);
    p.poke();
    fw_poll_once(0);
    EXPECT_EQ(first, 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arg, &tag);
}

// A plain file can be opened but not watched. The call returns -1 and the log holds the system's
// text for EPERM.
TEST_F(Loop, DescriptorThatCannotBeWatchedIsRefusedAndLogged) {
    env.write_file("/etc/plain", "x");
    int fd = open(env.path("/etc/plain").c_str(), O_RDONLY);
    EXPECT_EQ(register_sock(fd, FW_EV_READ, nullptr, drain), -1);
    EXPECT_TRUE(env.logged("SYS ERROR: Operation not permitted"));
    close(fd);
}

// ---- app_run on the real clock ----------------------------------------------------------------

struct run_ctx {
    std::vector<std::string> seen;
    int signal = 0;
    bool deadline_hit = false;
};

run_ctx rc;

TEST_F(Loop, AppRunEndsOnSigtermAndSigint) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        // Each signal gets a fresh framework, so the stop caused by SIGTERM cannot end the SIGINT
        // run early.
        fw_reset();
        fw_set_log_hook(nullptr);
        rc = run_ctx{};
        rc.signal = sig;
        char arg0[] = "ata";
        char *argv[] = {arg0, nullptr};
        app_init(1, argv, 0, "ata");
        fw_timer *early = create_timer(5, nullptr, [](void *) { rc.seen.push_back("early"); });
        fw_timer *raiser = create_timer(20, nullptr, [](void *) {
            rc.seen.push_back("raise");
            // Delivered to this thread before raise() returns, so the signal arrives in the middle
            // of a timer callback.
            raise(rc.signal);
        });
        // Only reached if the signal did not end the loop.
        fw_timer *deadline = create_timer(10000, nullptr, [](void *) {
            rc.deadline_hit = true;
            fw_stop();
        });
        // The later timer is started first, so the expected order "early", "raise" can only come
        // from the intervals of 5 and 20 and not from the order of starting.
        start_timer(raiser, 1);
        start_timer(early, 1);
        start_timer(deadline, 1);
        EXPECT_EQ(app_run(), 0);
        EXPECT_FALSE(rc.deadline_hit);
        EXPECT_EQ(rc.seen, (std::vector<std::string>{"early", "raise"}));
        for (fw_timer *t : {early, raiser, deadline}) destroy_timer(t);
    }
    fw_reset();
    struct sigaction now {};
    // With no new action given, sigaction() only reports the current one.
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "reset gives the signal back";
}

TEST_F(Loop, SignalBeforeTheLoopStartsEndsItAtOnce) {
    char arg0[] = "ata";
    char *argv[] = {arg0, nullptr};
    app_init(1, argv, 0, "ata");
    // Comes between app_init() and app_run(). The default action would end the test program here,
    // so the signal must already be caught and remembered until the loop starts.
    raise(SIGTERM);
    // Readable after the signal came, so reported in the same round behind it.
    pair_fds p;
    p.poke();
    register_sock(p.a, FW_EV_READ, nullptr, drain);
    EXPECT_EQ(app_run(), 0);
    EXPECT_TRUE(calls.empty()) << "no callback runs once the signal ended the loop";
}

TEST_F(Loop, PollOnceRunsADueTimerArmedByADescriptorCallback) {
    // A line answering at once arms a zero-length state timer from its socket callback.
    static fw_timer *now_timer;
    static int fired;
    fired = 0;
    // An interval of zero makes the timer due as soon as the socket callback starts it.
    now_timer = create_timer(0, nullptr, [](void *) { ++fired; });
    pair_fds p;
    register_sock(p.a, FW_EV_READ, nullptr, [](void *a, int e, int fd) {
        drain(a, e, fd);
        start_timer(now_timer, 1);
    });
    p.poke();
    // One descriptor callback plus one timer. A loop that looked at timers only before descriptors
    // would return 1 and leave the timer for the next round.
    EXPECT_EQ(fw_poll_once(0), 2);
    EXPECT_EQ(fired, 1);
    destroy_timer(now_timer);
}

TEST_F(Loop, FwStopFromADescriptorCallbackEndsAppRun) {
    // The deadline below needs time that passes by itself, or a loop that missed fw_stop() would
    // never end.
    fw_use_manual_clock(false);
    pair_fds p;
    register_sock(p.a, FW_EV_READ, nullptr, [](void *, int, int fd) {
        char c;
        (void)!read(fd, &c, 1);
        fw_stop();
    });
    fw_timer *deadline = create_timer(10000, nullptr, [](void *) {
        rc.deadline_hit = true;
        fw_stop();
    });
    start_timer(deadline, 1);
    // Clears a deadline_hit left by an earlier test. Doing it after start_timer() is fine because
    // timer callbacks run from the loop, which has not started.
    rc = run_ctx{};
    p.poke();
    EXPECT_EQ(app_run(), 0);
    EXPECT_FALSE(rc.deadline_hit);
    destroy_timer(deadline);
}

// ---- options ----------------------------------------------------------------------------------

void init_with(std::vector<std::string> args) {
    std::vector<char *> argv;
    // argv points into these strings. Being static, they stay valid after this function returns,
    // until the next call replaces them.
    static std::vector<std::string> keep;
    keep = std::move(args);
    keep.insert(keep.begin(), "ata");
    // Pointers are taken only after the program name is inserted, because the insertion moves the
    // strings.
    for (auto &a : keep) argv.push_back(a.data());
    // The closing null is not counted: {"--root", "/x"} gives a count of 3 and an array of 4
    // pointers.
    argv.push_back(nullptr);
    app_init(int(keep.size()), argv.data(), 0, "ata");
}

struct outcome {
    int status;  // exit status, -1 when the child did not exit
    std::string out, err;
};

// Reads up to the end of the pipe, which comes only when no process holds the write end open any
// more, and then closes the descriptor.
std::string slurp(int fd) {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, std::size_t(n));
    close(fd);
    return s;
}

// Runs app_init with these options in a child and collects what it printed.
outcome init_in_child(const std::vector<std::string> &args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    // Output still buffered at the fork would exist in both processes and show up a second time in
    // the child's pipe.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        init_with(args);
        // _exit() does not flush stdio, so text printed by an accepted command line would be lost
        // without this.
        fflush(nullptr);
        _exit(100);  // returned: the options were accepted
    }
    // The parent's copies of the write ends must go first, or slurp() would wait forever for an
    // end that cannot come.
    close(out[1]);
    close(err[1]);
    // The pipes are emptied before waitpid(), so the child is not waited for while its output is
    // still unread. The initialisers run from left to right, standard output first.
    outcome o{-1, slurp(out[0]), slurp(err[0])};
    int st;
    waitpid(pid, &st, 0);
    // A child killed by a signal has no exit status and keeps the -1, which matches none of the
    // expected values.
    if (WIFEXITED(st)) o.status = WEXITSTATUS(st);
    return o;
}

TEST_F(Loop, BadCommandLinesPrintUsageOnStderrAndExit2) {
    // Covers an unknown option, missing, empty, non-numeric and negative values, and a stray word.
    // The last row shows that a good option in front does not excuse a later one without its
    // value.
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"},
        {"--config"},
        {"--root"},
        {"--log-level"},
        {"--log-level", "x"},
        {"--log-level", "-1"},
        {"--config="},
        {"stray"},
        {"--log-stderr", "--root"},
    };
    for (auto &args : bad) {
        SCOPED_TRACE(args.back());
        outcome o = init_in_child(args);
        EXPECT_EQ(o.status, 2);
        EXPECT_NE(o.err.find("Usage: ata"), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
    }
}

TEST_F(Loop, HelpAndVersionPrintOnStdoutAndExit0) {
    outcome help = init_in_child({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--log-level N"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    // An option with a separate value comes first, so "/x" has to be consumed as that value for
    // --version to be reached.
    outcome version = init_in_child({"--root", "/x", "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("ata ") + ATA_VERSION + "\n");
    EXPECT_EQ(init_in_child({"--log-level", "3", "--root=/x"}).status, 100) << "accepted";
}

TEST_F(Loop, StartUpTurnsCoreDumpsOff) {
    // Turned on first, so the 0 read back below must be the work of app_init().
    ASSERT_EQ(prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), 0);
    init_with({});
    EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0) << "a core dump would hold the passwords";
    // The setting belongs to the whole process, so it is put back for the tests that follow.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
}

TEST_F(Loop, OptionsSetRootConfigAndLog) {
    // Forgets a path set earlier. Otherwise the default under the root would not be used.
    fw_set_config_path(nullptr);
    // Mixes the two spellings, value as the next word and value after "=". The slash at the end of
    // the root is expected to be dropped.
    init_with({"--root", "/srv/board/", "--log-level=2", "--log-stderr"});
    EXPECT_STREQ(fw_root(), "/srv/board");
    EXPECT_STREQ(fw_config_path(), "/srv/board/etc/ata.conf") << "default store under the root";
    init_with({"--config=/var/lib/x.conf"});
    EXPECT_STREQ(fw_config_path(), "/var/lib/x.conf") << "--config is taken as given";
}

TEST_F(Loop, PathsResolveUnderTheRoot) {
    // The rows fix these rules: "/" and an empty root add nothing, slashes at the end of the root
    // are trimmed, and a relative path is returned without the root.
    struct {
        const char *root, *path, *want;
    } cases[] = {
        {"/", "/dev/gpio", "/dev/gpio"},
        {"/tmp/r", "/dev/gpio", "/tmp/r/dev/gpio"},
        {"/tmp/r//", "/tmp/.ippui0", "/tmp/r/tmp/.ippui0"},
        {"", "/etc/ipin", "/etc/ipin"},
        {"/tmp/r", "relative", "relative"},
    };
    for (auto &c : cases) {
        fw_set_root(c.root);
        char out[64];
        EXPECT_STREQ(fw_path(out, sizeof out, c.path), c.want) << c.root << " " << c.path;
    }
    fw_set_root("/tmp/r");
    // "/tmp/r/dev/gpio" has 15 characters and needs 16 bytes with its terminator. Cut to 12 bytes
    // it would read "/tmp/r/dev/", a different place, so the result is empty instead.
    char small[12];
    EXPECT_STREQ(fw_path(small, sizeof small, "/dev/gpio"), "") << "a cut path names nothing";
    EXPECT_TRUE(env.logged("path too long"));
}

}  // namespace
