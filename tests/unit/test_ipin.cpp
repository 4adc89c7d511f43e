// The system notification pipe "/etc/ipin" and the per-line pipes "/tmp/ipin%d", over real
// named pipes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "agent_test_channel.h"
#include "app/startup.h"
#include "callback/ipin_pipe.h"
#include "fxo/registry.h"
#include "link/ipp_callback.h"
#include "test_env.h"

namespace {

constexpr uid_t NOBODY = 65534;

class Notifications : public ::testing::Test {
  protected:
    void SetUp() override { telport = 1; }
    void TearDown() override {
        for (int fd : writers) close(fd);
    }

    std::string cfg(const char *key) {
        const char *v = getsyscfg(key);
        return v ? v : "<unset>";
    }
    // An outside process writing into a pipe and closing it again.
    void write_pipe(const std::string &daemon_path, const std::string &bytes) {
        int fd = open(env.path(daemon_path).c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
    }
    void serve() { ASSERT_GE(fw_poll_once(5000), 1); }
    // Until nothing is left to read or to hand over.
    void serve_all() {
        serve();
        while (fw_poll_once(0) > 0) {
        }
    }

    test_env env;
    agent_test_channel line{0};
    std::vector<int> writers;
};

TEST_F(Notifications, WithoutThePipeThereAreNoNotifications) {
    EXPECT_EQ(ipin_callback_init(), -1);
    EXPECT_TRUE(env.logged("SYS ERROR"));
    // Not a pipe: a plain file would read as end of file for ever.
    env.write_file("/etc/ipin", "UNPLUG\n");
    EXPECT_EQ(ipin_callback_init(), -1);
    EXPECT_EQ(fw_poll_once(0), 0);
    EXPECT_EQ(cfg("STATUS_LINE0"), "<unset>");
}

TEST_F(Notifications, LinesWrittenIntoThePipeActOnTheLines) {
    ASSERT_EQ(mkfifo(env.path("/etc/ipin").c_str(), 0622), 0);
    ASSERT_EQ(ipin_callback_init(), 0);
    line.ch->login = 1;

    write_pipe("/etc/ipin", "UNPLUG\n");
    serve();
    EXPECT_EQ(cfg("STATUS_LINE0"), "DOWN");
    EXPECT_EQ(line.ch->login, 0);
    // The writer has gone, but the daemon's own writer keeps the pipe from reading as ended.
    EXPECT_EQ(fw_poll_once(0), 0);

    write_pipe("/etc/ipin", "PLUG\nDSP9START\n");
    serve();
    EXPECT_EQ(line.names(), (std::vector<std::string>{"UNPLUG", "PLUG"}));
}

TEST_F(Notifications, EachReadIsFramedOnItsOwn) {
    ASSERT_EQ(mkfifo(env.path("/etc/ipin").c_str(), 0622), 0);
    ASSERT_EQ(ipin_callback_init(), 0);

    // A word split over two reads is two lines, neither of them the word.
    write_pipe("/etc/ipin", "PL");
    serve();
    write_pipe("/etc/ipin", "UG\n");
    serve();
    EXPECT_TRUE(line.events.empty());

    // A read that ends inside a line hands that part over as a complete line.
    write_pipe("/etc/ipin", "PLUG");
    serve();
    EXPECT_EQ(line.names(), std::vector<std::string>{"PLUG"});

    // At most 1024 bytes per read: the rest is the next read. (The 1021 lines of the first
    // read take many loop turns.)
    line.events.clear();
    write_pipe("/etc/ipin", std::string(1020, '\n') + "UNPLUG\n");
    serve_all();
    EXPECT_EQ(cfg("STATUS_LINE0"), "<unset>");  // "UNPL" alone, then "UG"
    EXPECT_TRUE(line.events.empty());
    EXPECT_TRUE(env.logged("UNPL"));
    EXPECT_TRUE(env.logged("UG"));
}

TEST_F(Notifications, ABurstIsHandledAFewNoticesPerTurnNoneLost) {
    ASSERT_EQ(mkfifo(env.path("/etc/ipin").c_str(), 0622), 0);
    ASSERT_EQ(ipin_callback_init(), 0);
    // 128 notices in one read of 1024 bytes, then one more read.
    std::string burst;
    for (int i = 0; i < 64; ++i) burst += "UNPLUG\nPLUG\n";
    ASSERT_EQ(burst.size(), 768u);
    burst += std::string(1024 - burst.size() - 5, ' ') + "\nPLUG";
    ASSERT_EQ(burst.size(), 1024u);
    write_pipe("/etc/ipin", burst + "\nUNPLUG\n");
    int turns = 0;
    std::size_t handled = 0;
    while (fw_poll_once(0) > 0) {
        ++turns;
        // Each turn's callbacks hand over at most 8 notices each (a read and the timer).
        EXPECT_LE(line.events.size() - handled, 16u) << "turn " << turns;
        handled = line.events.size();
    }
    std::vector<std::string> want;
    for (int i = 0; i < 64; ++i) want.insert(want.end(), {"UNPLUG", "PLUG"});
    want.insert(want.end(), {"PLUG", "UNPLUG"});
    EXPECT_EQ(line.names(), want) << "every notice, in order";
    EXPECT_GE(turns, 130 / 16);
}

TEST_F(Notifications, APipeMadeAfterStartUpIsOpenedWhenItAppears) {
    EXPECT_EQ(ipin_callback_init(), -1);
    fw_advance(5000);
    ASSERT_EQ(mkfifo(env.path("/etc/ipin").c_str(), 0622), 0);
    // No reader yet: a writer is refused.
    EXPECT_LT(open(env.path("/etc/ipin").c_str(), O_WRONLY | O_NONBLOCK), 0);
    EXPECT_EQ(errno, ENXIO);
    fw_advance(1000);
    EXPECT_TRUE(env.logged(env.path("/etc/ipin") + " opened"));
    write_pipe("/etc/ipin", "UNPLUG\n");
    serve();
    EXPECT_EQ(cfg("STATUS_LINE0"), "DOWN");
}

TEST_F(Notifications, WithoutAHeldWriterTheReaderWaitsForTheNextWriter) {
    // The daemon may not open the pipe for writing: the reader must not spin on an end of
    // file once an outside writer has closed it. Needs a user that can read but not write.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a part as another user";
    std::string fifo = env.path("/etc/ipin");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(chmod(fifo.c_str(), 0644), 0);
    ASSERT_EQ(chmod(env.root().c_str(), 0755), 0);
    ASSERT_EQ(chmod(env.path("/etc").c_str(), 0755), 0);
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    std::string root = env.root();

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(to_child[1]);
        close(to_parent[0]);
        static int plugs = 0;
        fw_reset();
        fw_set_root(root.c_str());
        fw_set_config_path("/dev/null");
        fw_set_log_level(0);
        fw_set_log_hook([](int, const char *, const char *, int, const char *text) {
            if (std::strcmp(text, "PLUG") == 0) ++plugs;
        });
        if (setgroups(0, nullptr) != 0 || setgid(NOBODY) != 0 || setuid(NOBODY) != 0) _exit(10);
        if (ipin_callback_init() != 0) _exit(11);
        char c = 0;
        for (int round = 0; round < 2; ++round) {
            if (write(to_parent[1], "w", 1) != 1) _exit(12);
            if (read(to_child[0], &c, 1) != 1) _exit(13);  // the writer has come and gone
            if (fw_poll_once(5000) < 1) _exit(14);
            if (plugs != round + 1) _exit(15);
            // The end of file is seen once, then the reader is quiet until the next writer.
            fw_poll_once(0);
            if (fw_poll_once(0) != 0) _exit(16);
        }
        _exit(0);
    }
    close(to_child[0]);
    close(to_parent[1]);
    char c = 0;
    // Until the child is done or has given up (its end of the pipe then reads as closed).
    while (read(to_parent[0], &c, 1) == 1) {
        write_pipe("/etc/ipin", "PLUG\n");
        if (write(to_child[1], "g", 1) != 1) break;
    }
    close(to_child[1]);
    close(to_parent[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "child step that failed";
}

TEST_F(Notifications, APerLinePipeActsLikeTheAgent) {
    ASSERT_EQ(create_channel_ipin_callback(line.ch), 0);
    struct stat st;
    ASSERT_EQ(lstat(env.path("/tmp/ipin0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    write_pipe("/tmp/ipin0", "rg\nSVRD\n");
    serve();
    EXPECT_EQ(line.names(), std::vector<std::string>{"IPPINFO_RG"});
    EXPECT_EQ(line.ch->login, 1);
    EXPECT_EQ(cfg("STATUS_LINE0"), "LOGIN");
    EXPECT_EQ(fw_poll_once(0), 0);
}

TEST_F(Notifications, APerLinePipeLeftByAnEarlierRunIsReused) {
    ASSERT_EQ(mkfifo(env.path("/tmp/ipin0").c_str(), 0644), 0);
    ASSERT_EQ(create_channel_ipin_callback(line.ch), 0);
    write_pipe("/tmp/ipin0", "dl");
    serve();
    EXPECT_EQ(line.names(), std::vector<std::string>{"IPPINFO_DL_TONE"});
}

TEST_F(Notifications, APerLinePipeNotOursIsRefused) {
    std::string path = env.path("/tmp/ipin0");
    env.write_file("/tmp/ipin0", "rg\n");
    EXPECT_EQ(create_channel_ipin_callback(line.ch), -1);

    unlink(path.c_str());
    ASSERT_EQ(mkfifo(env.path("/tmp/real_pipe").c_str(), 0644), 0);
    ASSERT_EQ(symlink(env.path("/tmp/real_pipe").c_str(), path.c_str()), 0);
    EXPECT_EQ(create_channel_ipin_callback(line.ch), -1);

    if (geteuid() == 0) {
        unlink(path.c_str());
        ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
        ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0);
        EXPECT_EQ(create_channel_ipin_callback(line.ch), -1);
    }
    EXPECT_EQ(fw_poll_once(0), 0);
    EXPECT_TRUE(env.logged("SYS ERROR"));
}

// The held writer is only there to spare the reader an end of file after every outside
// writer: when it cannot be opened (here: no descriptor left for it) the pipe still serves,
// its reader opened afresh after each writer.
TEST_F(Notifications, APerLinePipeWithoutItsHeldWriterStillServes) {
    fw_poll_once(0);  // the loop has its own descriptors before the limit is tightened
    // Read before the limit: a sanitizer's checks of the fixture need descriptors of their own.
    fxo_channel *ch = line.ch;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    int lowest = dup(0);  // the reader takes this number; the writer would need the next
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit tight = before;
    tight.rlim_cur = rlim_t(lowest + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    int result = create_channel_ipin_callback(ch);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(env.logged(std::string("SYS ERROR: ") + std::strerror(EMFILE)));

    write_pipe("/tmp/ipin0", "rg\n");
    serve();
    EXPECT_EQ(line.names(), std::vector<std::string>{"IPPINFO_RG"});
    serve();  // the writer's end of file: the reader is opened afresh
    EXPECT_EQ(fw_poll_once(0), 0) << "the reader keeps waking up";
    write_pipe("/tmp/ipin0", "dl\n");
    serve();
    EXPECT_EQ(line.names(), (std::vector<std::string>{"IPPINFO_RG", "IPPINFO_DL_TONE"}));
}

// Descriptors the outside programs (set_gain, reload_dsp) would inherit.
std::set<int> inherited_by_children() {
    std::set<int> fds;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(e.path().filename().string());
        int flags = fcntl(fd, F_GETFD);
        if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) fds.insert(fd);
    }
    return fds;
}

TEST_F(Notifications, NoSocketOrPipeGoesToTheOutsidePrograms) {
    const std::set<int> before = inherited_by_children();
    ASSERT_EQ(mkfifo(env.path("/etc/ipin").c_str(), 0622), 0);
    ASSERT_EQ(ipin_callback_init(), 0);
    ASSERT_EQ(create_channel_ipin_callback(line.ch), 0);
    int sock = unix_datagram_sock_create(-1, "/tmp/.ippui5");
    ASSERT_GE(sock, 0);
    EXPECT_EQ(inherited_by_children(), before);
    close(sock);
}

}  // namespace
