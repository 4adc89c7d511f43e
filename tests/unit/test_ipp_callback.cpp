// The agent link of a line over real datagram sockets: binding, receiving and framing the
// agent's datagrams, sending lines, and who may talk to whom.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_test_channel.h"
#include "fxo/agent_send.h"
#include "fxo/registry.h"
#include "link/ipp_callback.h"
#include "test_env.h"

namespace {

constexpr uid_t NOBODY = 65534;

sockaddr_un unix_addr(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    return a;
}

// The agent's end: bound at "/tmp/.ippui_cli%d", sends to "/tmp/.ippui%d".
struct agent_socket {
    agent_socket(const test_env &env, int line)
        : own(env.path("/tmp/.ippui_cli" + std::to_string(line))),
          daemon(env.path("/tmp/.ippui" + std::to_string(line))) {
        fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        unlink(own.c_str());
        sockaddr_un a = unix_addr(own);
        ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~agent_socket() {
        close(fd);
        unlink(own.c_str());
    }
    bool send(const std::string &bytes) const {
        sockaddr_un a = unix_addr(daemon);
        return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a),
                      sizeof a) == ssize_t(bytes.size());
    }
    // Sends with the credentials given (root may name any user and group).
    bool send_as(uid_t uid, const std::string &bytes) const { return send_as(uid, uid, bytes); }
    bool send_as(uid_t uid, gid_t gid, const std::string &bytes) const {
        sockaddr_un a = unix_addr(daemon);
        iovec iov{const_cast<char *>(bytes.data()), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
        msghdr msg{};
        msg.msg_name = &a;
        msg.msg_namelen = sizeof a;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        ucred cred{getpid(), uid, gid};
        std::memcpy(CMSG_DATA(c), &cred, sizeof cred);
        return sendmsg(fd, &msg, 0) == ssize_t(bytes.size());
    }
    // Every datagram waiting, in order.
    std::vector<std::string> received() const {
        std::vector<std::string> out;
        char buf[2048];
        ssize_t n;
        while ((n = recv(fd, buf, sizeof buf, 0)) >= 0) out.emplace_back(buf, std::size_t(n));
        return out;
    }

    std::string own, daemon;
    int fd = -1;
    bool ok = false;
};

class AgentLink : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(agent_link_create(line.ch, "/tmp/.ippui0"), nullptr);
        ASSERT_TRUE(agent.ok);
    }

    // Runs the event loop until the line socket has been served once.
    void serve() { ASSERT_GE(fw_poll_once(5000), 1); }
    std::string cfg(const char *key) {
        const char *v = getsyscfg(key);
        return v ? v : "<unset>";
    }

    test_env env;
    agent_test_channel line{0};
    agent_socket agent{env, 0};
};

TEST_F(AgentLink, CreationBindsTheLineSocketForTheDaemonsUsersOnly) {
    ipp_callback *link = line.ch->callback;
    EXPECT_EQ(link->owner, line.ch);
    struct stat st;
    ASSERT_EQ(lstat(env.path("/tmp/.ippui0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // Lines go to the agent's socket of the same line.
    auto *peer = reinterpret_cast<sockaddr_un *>(&link->peer_addr);
    EXPECT_EQ(peer->sun_family, AF_UNIX);
    EXPECT_EQ(std::string(peer->sun_path), env.path("/tmp/.ippui_cli0"));
    EXPECT_EQ(link->peer_addr_len, int(sizeof(sockaddr_un)));

    set_default_path(link, 7);
    EXPECT_EQ(std::string(peer->sun_path), env.path("/tmp/.ippui_cli7"));
}

TEST_F(AgentLink, ASocketLeftByAnEarlierRunDoesNotPreventTheBind) {
    agent_test_channel other{1};
    {
        // An earlier daemon's socket stays behind when it ends.
        int old = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a = unix_addr(env.path("/tmp/.ippui1"));
        ASSERT_EQ(bind(old, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(old);
    }
    ipp_callback *link = agent_link_create(other.ch, "/tmp/.ippui1");
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(other.ch->callback, link);
    EXPECT_GE(link->sock, 0);
    struct stat st;
    ASSERT_EQ(lstat(env.path("/tmp/.ippui1").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(AgentLink, WhatIsPlantedAtTheSocketPathIsRefusedAndTheLineBindsOnceItIsGone) {
    const std::string path = env.path("/tmp/.ippui1");
    struct planted {
        const char *kind;
        std::function<bool()> plant;
    };
    const planted cases[] = {
        {"directory", [&] { return mkdir(path.c_str(), 0755) == 0; }},
        {"regular file",
         [&] {
             env.write_file("/tmp/.ippui1", "planted");
             return true;
         }},
        {"symbolic link",
         [&] { return symlink(env.path("/tmp/.ippui0").c_str(), path.c_str()) == 0; }},
        {"named pipe", [&] { return mkfifo(path.c_str(), 0644) == 0; }},
    };
    for (const planted &c : cases) {
        SCOPED_TRACE(c.kind);
        env.logs.clear();
        agent_test_channel other{1};
        agent_socket peer{env, 1};
        ASSERT_TRUE(c.plant());
        ipp_callback *link = agent_link_create(other.ch, "/tmp/.ippui1");
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(other.ch->callback, link);
        EXPECT_EQ(link->sock, -1);
        EXPECT_TRUE(env.logged(path + " is a " + c.kind + ", not a socket: refused"));
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << "left as it is";
        EXPECT_FALSE(S_ISSOCK(st.st_mode));
        // Deaf and mute meanwhile: a send fails like one to an absent agent.
        EXPECT_EQ(unix_write(other.ch, "hu", 2), -1);
        EXPECT_TRUE(peer.received().empty());

        // Still there a second later: the line keeps waiting, without a record each time.
        std::size_t records = env.logs.size();
        fw_advance(REBIND_RETRY_MS);
        EXPECT_EQ(link->sock, -1);
        EXPECT_EQ(env.logs.size(), records);

        std::filesystem::remove_all(path);
        fw_advance(REBIND_RETRY_MS);
        ASSERT_GE(link->sock, 0);
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_TRUE(env.logged("line 1: " + path + " bound"));
        EXPECT_FALSE(fw_timer_armed(link->rebind_timer));
        ASSERT_TRUE(peer.send("dl\n"));
        ASSERT_GE(fw_poll_once(5000), 1);
        EXPECT_EQ(other.names(), std::vector<std::string>{"IPPINFO_DL_TONE"});
        EXPECT_EQ(unix_write(other.ch, "hu", 2), 3);
        EXPECT_EQ(peer.received(), std::vector<std::string>{"hu\n"});
        unlink(path.c_str());
    }
}

TEST_F(AgentLink, AnUnbindablePathCreatesNoLink) {
    agent_test_channel other{1};
    std::string deep = "/tmp/" + std::string(110, 'd') + "/.ippui1";  // beyond a socket path
    EXPECT_EQ(agent_link_create(other.ch, deep.c_str()), nullptr);
    EXPECT_EQ(other.ch->callback, nullptr);
    EXPECT_TRUE(env.logged("FAILED"));
    EXPECT_EQ(agent_link_create(other.ch, "/no/such/dir/.ippui1"), nullptr);
    EXPECT_EQ(unix_datagram_sock_create(-1, "/no/such/dir/.ippui1"), -1);
    EXPECT_TRUE(env.logged("SYS ERROR"));
}

TEST_F(AgentLink, DatagramsAreSplitIntoLinesForTheChannel) {
    struct Case {
        std::string datagram;
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"dl\nbz\n", {"IPPINFO_DL_TONE", "IPPINFO_BZ_TONE"}},
        {"dl\nbz", {"IPPINFO_DL_TONE", "IPPINFO_BZ_TONE"}},
        {"PDIAL 0123\r\n", {"PDIAL"}},
        {"\n\n", {}},
        {"", {}},
        // A datagram over 1024 bytes is dropped whole, also the lines that did fit.
        {"dl\n" + std::string(1021, '\n') + "bz\n", {}},
        {"dl\n" + std::string(1018, '\n') + "bz\n", {"IPPINFO_DL_TONE", "IPPINFO_BZ_TONE"}},
        {std::string("r\0g\nhu", 6), {"IPPINFO_HU"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.datagram.substr(0, 16));
        line.events.clear();
        ASSERT_TRUE(agent.send(c.datagram));
        serve();
        EXPECT_EQ(line.names(), c.events);
    }
}

TEST_F(AgentLink, ADatagramThatDidNotFitIsDroppedWholeAndLoggedOncePerSender) {
    // 505 blank lines and a dial string, 1027 bytes: cut at 1024 it would dial 55512345.
    std::string cut;
    for (int i = 0; i < 505; ++i) cut += " \n";
    cut += "PDIAL 5551234567\n";
    ASSERT_EQ(cut.size(), 1027u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(agent.send(cut));
        serve();
    }
    EXPECT_TRUE(line.events.empty());
    EXPECT_EQ(env.count_logged("datagram of 1027 bytes from pid " + std::to_string(getpid())), 1);
    EXPECT_TRUE(env.logged("line 0, sock " + std::to_string(line.ch->callback->sock)));

    // The receive buffer is as it was: a datagram of exactly 1024 bytes is read whole.
    std::string whole = std::string(1024 - 17, ' ') + "\nPDIAL 5551234567";
    ASSERT_EQ(whole.size(), 1024u);
    ASSERT_TRUE(agent.send(whole));
    serve();
    ASSERT_EQ(line.names(), std::vector<std::string>{"PDIAL"});
    EXPECT_EQ(line.events[0].data, " 5551234567");
}

TEST_F(AgentLink, AReaderCalledWithoutReadableBitOrDatagramDoesNothing) {
    int sock = line.ch->callback->sock;
    ASSERT_TRUE(agent.send("rg\n"));
    ipp_info_callback(line.ch->callback, 0, sock);
    EXPECT_TRUE(line.events.empty());
    serve();  // still queued
    EXPECT_EQ(line.names(), std::vector<std::string>{"IPPINFO_RG"});

    // Nothing waiting: the read gives up at once instead of holding the event loop.
    ipp_info_callback(line.ch->callback, FW_EV_READ, sock);
    EXPECT_TRUE(env.logged("SYS ERROR"));
    EXPECT_EQ(line.events.size(), 1u);
}

TEST_F(AgentLink, OnlyRootAndTheDaemonsUserAreHeard) {
    if (geteuid() != 0) GTEST_SKIP() << "naming another sender needs root";
    ASSERT_TRUE(agent.send_as(NOBODY, "RSIP\n"));
    line.ch->login = 1;
    serve();
    EXPECT_EQ(line.ch->login, 1);
    EXPECT_TRUE(env.logged("from uid 65534 dropped"));
    EXPECT_TRUE(env.logged("dropped (gid 65534), line 0, pid "));
    EXPECT_EQ(cfg("STATUS_LINE0"), "<unset>");

    // The socket keeps serving the trusted sender.
    ASSERT_TRUE(agent.send_as(0, "dl\n"));
    serve();
    EXPECT_EQ(line.names(), std::vector<std::string>{"IPPINFO_DL_TONE"});
}

TEST_F(AgentLink, AnAgentOfTheDaemonsGroupIsHeardAndAnsweredOthersAreNot) {
    if (geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    // A real agent process of another user in the daemon's group: the socket's mode lets it
    // send, and so must the credential check.
    ASSERT_EQ(chmod(env.root().c_str(), 0755), 0);
    ASSERT_EQ(chmod(env.path("/tmp").c_str(), 0755), 0);
    std::string to = agent.daemon;
    gid_t group = getegid();
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(NOBODY) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a = unix_addr(to);
        _exit(sendto(fd, "dl\n", 3, 0, reinterpret_cast<sockaddr *>(&a), sizeof a) == 3 ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the group may send";
    serve();
    EXPECT_EQ(line.names(), std::vector<std::string>{"IPPINFO_DL_TONE"});

    // Credentials of another user and group are dropped; the group alone is enough.
    const gid_t other_group = NOBODY;
    ASSERT_TRUE(agent.send_as(NOBODY, other_group, "hd\n"));
    serve();
    EXPECT_TRUE(env.logged("from uid 65534 dropped (gid 65534)"));
    ASSERT_TRUE(agent.send_as(NOBODY, group, "hu\n"));
    serve();
    EXPECT_EQ(line.names(), (std::vector<std::string>{"IPPINFO_DL_TONE", "IPPINFO_HU"}));

    // The agent's socket: another user's, of the daemon's group, is answered.
    ASSERT_EQ(lchown(agent.own.c_str(), NOBODY, group), 0);
    EXPECT_EQ(unix_write(line.ch, "hd", 2), 3);
    ASSERT_EQ(lchown(agent.own.c_str(), NOBODY, other_group), 0);
    EXPECT_EQ(unix_write(line.ch, "hd", 2), -1);
    EXPECT_EQ(agent.received(), std::vector<std::string>{"hd\n"});
}

TEST_F(AgentLink, WriteSendsOneDatagramWithANewline) {
    const char not_terminated[] = {'h', 'd', 'X'};
    EXPECT_EQ(unix_write(line.ch, not_terminated, 2), 3);
    EXPECT_EQ(unix_write(line.ch, "", 0), 1);
    EXPECT_EQ(unix_write(line.ch, "RPID 5551234", 12), 13);
    EXPECT_EQ(agent.received(), (std::vector<std::string>{"hd\n", "\n", "RPID 5551234\n"}));
    EXPECT_TRUE(env.logged("channel id=0 login=0 text=hd"));
    EXPECT_FALSE(env.logged("text=hdX"));
}

TEST_F(AgentLink, WriteWhileTheAgentIsAwayLogsTheLineOut) {
    line.ch->login = 1;
    EXPECT_EQ(unix_write(line.ch, "hd", 2), 3);
    EXPECT_EQ(line.ch->login, 1);

    unlink(agent.own.c_str());
    EXPECT_EQ(unix_write(line.ch, "hu", 2), -1);
    EXPECT_EQ(line.ch->login, 0);
    EXPECT_TRUE(env.logged("sock " + std::to_string(line.ch->callback->sock) + ": "));
    EXPECT_TRUE(env.logged("(line 0, " + agent.own + ")"));
    EXPECT_EQ(cfg("STATUS_LINE0"), "LOGOUT");
    EXPECT_EQ(cfg("WD_TIMER"), "100");

    // The agent comes back: sends work again, the line counts as logged in only on "SVRD".
    agent_socket back{env, 0};
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(unix_write(line.ch, "hd", 2), 3);
    EXPECT_EQ(line.ch->login, 0);
    EXPECT_EQ(back.received(), std::vector<std::string>{"hd\n"});
}

TEST_F(AgentLink, NothingIsSentToAnAgentSocketNotOwnedByUs) {
    enum kind { regular_file, fifo, symlink_to_agent, foreign_socket };
    const std::pair<kind, const char *> cases[] = {
        {regular_file, "regular file"},
        {fifo, "named pipe"},
        {symlink_to_agent, "link to a real agent socket"},
        {foreign_socket, "socket of another user"},
    };
    std::string peer = env.path("/tmp/.ippui_cli0");
    std::string real = env.path("/tmp/real_agent");
    for (auto [k, name] : cases) {
        SCOPED_TRACE(name);
        if (k == foreign_socket && geteuid() != 0) continue;  // needs chown
        unlink(peer.c_str());
        int planted = -1;
        int target = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un ta = unix_addr(real);
        unlink(real.c_str());
        ASSERT_EQ(bind(target, reinterpret_cast<sockaddr *>(&ta), sizeof ta), 0);
        switch (k) {
            case regular_file:
                env.write_file("/tmp/.ippui_cli0", "");
                break;
            case fifo:
                ASSERT_EQ(mkfifo(peer.c_str(), 0666), 0);
                break;
            case symlink_to_agent:
                ASSERT_EQ(symlink(real.c_str(), peer.c_str()), 0);
                break;
            case foreign_socket: {
                planted = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
                sockaddr_un pa = unix_addr(peer);
                ASSERT_EQ(bind(planted, reinterpret_cast<sockaddr *>(&pa), sizeof pa), 0);
                ASSERT_EQ(lchown(peer.c_str(), NOBODY, NOBODY), 0);
                break;
            }
        }
        line.ch->login = 1;
        env.unset_cfg("STATUS_LINE0");
        EXPECT_EQ(unix_write(line.ch, "RPID 5551234", 12), -1);
        EXPECT_EQ(line.ch->login, 0);
        EXPECT_EQ(cfg("STATUS_LINE0"), "LOGOUT");
        char buf[64];
        EXPECT_LT(recv(target, buf, sizeof buf, 0), 0);
        if (planted >= 0) {
            EXPECT_LT(recv(planted, buf, sizeof buf, 0), 0);
            close(planted);
        }
        close(target);
    }
    EXPECT_TRUE(env.logged("sock "));
}

// An answer sent while the agent's own word is handled skips the second look at the agent's
// socket path; nothing else does: not an answer to a word from another socket, and not a line
// sent to another line's agent from inside that handler.
TEST_F(AgentLink, OnlyAnAnswerToTheAgentsOwnSocketSkipsTheOwnerCheck) {
    agent_test_channel other{1};
    ASSERT_NE(agent_link_create(other.ch, "/tmp/.ippui1"), nullptr);
    env.write_file("/tmp/.ippui_cli1", "");  // line 1's agent socket is a planted file
    int answered = 0, to_line_1 = 0;
    line.on_event = [&](agent_test_channel &t, const char *event) {
        if (std::strcmp(event, "IPPINFO_DL_TONE") != 0) return;
        answered = unix_write(t.ch, "hd", 2);
        to_line_1 = unix_write(other.ch, "hd", 2);
    };
    ASSERT_TRUE(agent.send("dl\n"));
    serve();
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(to_line_1, -1);
    EXPECT_EQ(agent.received(), std::vector<std::string>{"hd\n"});

    // The same word from a socket bound elsewhere: the agent's path is looked at, and a planted
    // file there gets nothing.
    int stranger = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_un sa = unix_addr(env.path("/tmp/elsewhere"));
    ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    unlink(agent.own.c_str());
    env.write_file("/tmp/.ippui_cli0", "");
    sockaddr_un to = unix_addr(agent.daemon);
    ASSERT_EQ(sendto(stranger, "dl\n", 3, 0, reinterpret_cast<sockaddr *>(&to), sizeof to), 3);
    serve();
    EXPECT_EQ(answered, -1);
    close(stranger);
}

TEST_F(AgentLink, WriteWithoutALinkFailsAsAnAbsentAgent) {
    agent_test_channel other{1};
    other.ch->login = 1;
    EXPECT_EQ(unix_write(other.ch, "hd", 2), -1);
    EXPECT_EQ(other.ch->login, 0);
    EXPECT_EQ(cfg("STATUS_LINE1"), "LOGOUT");
}

TEST_F(AgentLink, AReplyFromAHandlerGoesOutBeforeTheNextLine) {
    // The agent's "dl" is answered at once; the second word of the datagram comes after.
    line.on_event = [](agent_test_channel &t, const char *event) {
        if (std::strcmp(event, "IPPINFO_DL_TONE") == 0) unix_write(t.ch, "hd", 2);
    };
    ASSERT_TRUE(agent.send("dl\nSVRD\n"));
    serve();
    EXPECT_EQ(agent.received(), std::vector<std::string>{"hd\n"});
    EXPECT_EQ(line.ch->login, 1);
    auto at = [&](const std::string &text) {
        for (std::size_t i = 0; i < env.logs.size(); ++i)
            if (env.logs[i].text.find(text) != std::string::npos) return int(i);
        return -1;
    };
    EXPECT_LT(at("text=hd"), at("channel 0: SVRD"));
    EXPECT_GE(at("text=hd"), 0);
}

}  // namespace
