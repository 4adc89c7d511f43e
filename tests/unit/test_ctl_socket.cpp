// The control socket: requests answered from the loop, a user who is neither root nor the
// daemon's user or group refused, and clients that never read or never ask dropped without
// holding up anyone else.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "busy_spin.h"
#include "diag/ctl_socket.h"
#include "diag/diag_events.h"
#include "platform/framework.h"
#include "test_env.h"

namespace {

constexpr uid_t NOBODY = 65534;

// The number written right after key in s, -1 when key is not there.
long number_after(const std::string &s, const std::string &key) {
    std::size_t at = s.find(key);
    return at == std::string::npos ? -1 : std::atol(s.c_str() + at + key.size());
}

int connect_to(const std::string &path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

class CtlSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(ctl_socket_open(), 0);
        path = env.path(CTL_SOCKET_PATH);
        // Two lines the diagnostics know of, as start-up leaves them.
        static const char idle[] = "FXO IDLE STATE";
        diag_state(0, nullptr, idle, nullptr);
        diag_state(1, nullptr, idle, nullptr);
    }
    void TearDown() override { ctl_socket_close(); }

    // Sends the request and turns the loop until the daemon has closed the connection.
    std::string ask(const std::string &request) {
        int fd = connect_to(path);
        EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
        if (fd < 0) return "";
        std::string line = request + "\n";
        EXPECT_EQ(::send(fd, line.data(), line.size(), 0), ssize_t(line.size()));
        std::string answer;
        for (int turn = 0; turn < 1000; ++turn) {
            fw_poll_once(1);
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0) break;
            if (n > 0) answer.append(buf, std::size_t(n));
            fw_advance(10);
        }
        ::close(fd);
        return answer;
    }

    test_env env;
    std::string path;
};

TEST_F(CtlSocket, AnswersEachRequestAndSaysWhatIsWrongWithOthers) {
    struct row {
        const char *request;
        const char *answer_holds;
    };
    const row rows[] = {
        {"status", "line 0: FXO IDLE STATE"},
        {"status json", "\"lines\":[{\"line\":0,\"state\":\"FXO IDLE STATE\""},
        {"history 1 json", "\"to\":\"FXO IDLE STATE\""},
        {"history 1 raw", "\tstate\t\tFXO IDLE STATE\t"},
        {"calls", "no calls yet"},
        {"calls 1 json", "{\"calls\":[]}"},
        {"counters json", "\"agent_logins\":0"},
        {"counters prometheus", "# TYPE ata_calls_total counter"},
        {"history 9", "error: unknown request"},
        {"calls 1 yaml", "error: calls takes"},
        {"reboot", "error: unknown request 'reboot'"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.request);
        std::string a = ask(r.request);
        EXPECT_NE(a.find(r.answer_holds), std::string::npos) << a;
    }
    EXPECT_EQ(ctl_clients(), 0);
}

// The CPU-time figures are in the status only once the daemon keeps them (--cpu-time), the
// callbacks over the budget as lines of the text and a list in JSON.
TEST_F(CtlSocket, TheStatusHasTheCpuTimeFiguresOnlyWhenKept) {
    EXPECT_EQ(ask("status json").find("cpu"), std::string::npos);
    EXPECT_EQ(ask("status").find("CPU"), std::string::npos);
    fw_set_cpu_time(true);
    fw_timer *working = create_timer(
        10, nullptr, [](void *) { busy_for_us(1500, CLOCK_THREAD_CPUTIME_ID); }, "working_one");
    start_timer(working, 1);
    fw_advance(10);
    std::string json = ask("status json");
    // At least the 1.5 ms it spun; an emulated clock may read more.
    EXPECT_GE(number_after(json, ",\"longest_callback_cpu_us\":"), 1500) << json;
    EXPECT_GE(number_after(json,
                           ",\"over_budget\":[{\"callback\":\"working_one\",\"timer\":true,"
                           "\"times\":1,\"longest_cpu_us\":"),
              1500)
        << json;
    EXPECT_EQ(json.substr(json.size() - 4), "]}}\n") << json;
    std::string text = ask("status");
    EXPECT_GE(number_after(text, ", CPU "), 1500) << text;
    EXPECT_GE(number_after(text,
                           "over budget: working_one (timer) over 1000 us of CPU 1 times, "
                           "longest "),
              1500)
        << text;
    destroy_timer(working);
    fw_set_cpu_time(false);
}

// A child process with the given ids asks for the status; its exit code: 0 answered, 1 refused
// ("error: not allowed"), 2 could not connect, 3 something else.
int ask_as(const std::string &path, uid_t uid, gid_t gid) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) < 0 || setgid(gid) < 0 || setuid(uid) < 0) _exit(4);
        int fd = connect_to(path);
        if (fd < 0) _exit(2);
        // A refused client may find the connection closed already: what was said to it is
        // still there to read.
        ssize_t sent = ::send(fd, "status\n", 7, MSG_NOSIGNAL);
        (void)sent;
        std::string a;
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) a.append(buf, std::size_t(n));
        if (a.rfind("error: not allowed", 0) == 0) _exit(1);
        _exit(a.rfind("ata ", 0) == 0 ? 0 : 3);
    }
    for (int turn = 0; turn < 2000; ++turn) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        fw_poll_once(5);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST_F(CtlSocket, OnlyRootTheDaemonsUserAndItsGroupAreServed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    // The socket's mode already keeps others out; opened to all here, so that the check on the
    // peer's credentials is what refuses.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(::chmod(env.root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(env.path("/tmp").c_str(), 01777), 0);
    EXPECT_EQ(ask_as(path, NOBODY, NOBODY), 2) << "mode 0660 lets another user connect";
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    // The test's root is private to its user: the way to the socket is opened too.
    ASSERT_EQ(::chmod(env.root().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(env.path("/tmp").c_str(), 01777), 0);
    EXPECT_EQ(ask_as(path, NOBODY, NOBODY), 1) << "another user was served";
    EXPECT_EQ(ask_as(path, NOBODY, getegid()), 0) << "the daemon's group was refused";
    EXPECT_EQ(ask_as(path, 0, 0), 0) << "root was refused";
    EXPECT_TRUE(env.logged("connection of uid 65534 gid 65534 refused"));
}

TEST_F(CtlSocket, AClientThatNeverReadsIsDroppedAndHoldsUpNoOne) {
    // An answer larger than the socket takes: every call record of every line.
    static const char idle[] = "FXO IDLE STATE", dial[] = "FXO DIAL STATE";
    for (int i = 0; i < 8 * 64; ++i) {
        int line = i % 8;
        diag_number(line, "55512345678901234567");
        diag_state(line, idle, dial, "PSTNIncoming");
        diag_state(line, dial, idle, "IPPINFO_IDLE");
    }
    int slow = connect_to(path);
    ASSERT_GE(slow, 0);
    ASSERT_EQ(::send(slow, "calls json\n", 11, 0), 11);
    int silent = connect_to(path);  // never asks anything
    ASSERT_GE(silent, 0);
    for (int turn = 0; turn < 20; ++turn) fw_poll_once(1);
    EXPECT_EQ(ctl_clients(), 2);
    // Meanwhile another client is answered at once.
    std::string a = ask("status");
    EXPECT_NE(a.find("line 1: FXO IDLE STATE"), std::string::npos) << a;
    EXPECT_EQ(ctl_clients(), 2);
    fw_advance(CTL_CLIENT_MS);
    fw_poll_once(0);
    EXPECT_EQ(ctl_clients(), 0);
    EXPECT_TRUE(env.logged("did not take its answer"));
    EXPECT_TRUE(env.logged("sent no request"));
    // Both see the end of their connection: the slow one after part of its answer.
    std::string got;
    char buf[65536];
    for (ssize_t n; (n = ::recv(slow, buf, sizeof buf, 0)) > 0;) got.append(buf, std::size_t(n));
    EXPECT_EQ(got.rfind("{\"calls\":[", 0), 0u);
    EXPECT_EQ(got.find("]}\n"), std::string::npos) << "the whole answer went out";
    EXPECT_EQ(::recv(silent, buf, sizeof buf, 0), 0);
    ::close(slow);
    ::close(silent);
}

TEST_F(CtlSocket, SomethingElseAtThePathIsNotReplaced) {
    ctl_socket_close();
    env.write_file(CTL_SOCKET_PATH, "planted");
    EXPECT_EQ(ctl_socket_open(), -1);
    EXPECT_TRUE(env.logged("something that is not a socket is there"));
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
