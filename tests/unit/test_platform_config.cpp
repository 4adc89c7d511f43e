// The configuration store shared with other processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/config_store.h"
#include "platform/framework.h"
#include "test_env.h"

namespace {

std::string key_of(int who, int i) {
    char k[32];
    std::snprintf(k, sizeof k, "P%d_K%d", who, i);
    return k;
}

struct store : ::testing::Test {
    test_env env;
    std::string file = env.path("/etc/ata.conf");

    void put(const std::string &text) { env.write_file("/etc/ata.conf", text); }
    std::string text() const {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    struct stat st() const {
        struct stat s {};
        ::stat(file.c_str(), &s);
        return s;
    }
    void set_mtime(time_t sec, long nsec) {
        timespec times[2] = {{sec, nsec}, {sec, nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    // Rewrites the file in place: same inode, and here the same size.
    void overwrite_in_place(const std::string &t) {
        int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, t.data(), t.size()), ssize_t(t.size()));
        close(fd);
    }
    // Runs f in a child process, as another program of the device would.
    template <typename F>
    static pid_t in_child(F f) {
        pid_t pid = fork();
        if (pid == 0) {
            fw_set_log_hook(nullptr);
            _exit(f());
        }
        return pid;
    }
    static int wait_ok(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_F(store, absent_empty_and_present_keys_differ) {
    put("A=1\nB=\nC=x=y\n  D = spaced \n");
    EXPECT_STREQ(getsyscfg("A"), "1");
    EXPECT_STREQ(getsyscfg("B"), "") << "present but empty";
    EXPECT_EQ(getsyscfg("MISSING"), nullptr);
    EXPECT_STREQ(getsyscfg("C"), "x=y") << "the first '=' ends the key";
    EXPECT_STREQ(getsyscfg("  D "), " spaced ") << "keys and values are taken as written";
    EXPECT_EQ(getsyscfg("D"), nullptr);
}

TEST_F(store, set_replaces_adds_and_removes_keeping_other_lines) {
    put("# board wiring\nO_L1_OH=0x10\n\nTELPORT=4\nTELPORT=6\n");
    EXPECT_STREQ(getsyscfg("TELPORT"), "6") << "a later line wins";
    ASSERT_EQ(setsyscfg("TELPORT", "8"), 0);
    ASSERT_EQ(setsyscfg("STATUS_LINE0", "LOGIN"), 0);
    ASSERT_EQ(setsyscfg("O_L1_OH", nullptr), 0);
    ASSERT_EQ(setsyscfg("NEVER_SET", nullptr), 0) << "removing an absent key is no error";
    EXPECT_EQ(text(), "# board wiring\n\nTELPORT=8\nSTATUS_LINE0=LOGIN\n");
    EXPECT_STREQ(getsyscfg("TELPORT"), "8");
    EXPECT_EQ(getsyscfg("O_L1_OH"), nullptr);
    config_store fresh(file.c_str());
    EXPECT_STREQ(fresh.get("STATUS_LINE0"), "LOGIN") << "on disk, not only in this process";
}

TEST_F(store, starts_empty_when_the_file_is_missing_and_says_so_once) {
    EXPECT_EQ(getsyscfg("TELPORT"), nullptr);
    EXPECT_EQ(getsyscfg("LANG"), nullptr);
    EXPECT_EQ(env.count_logged("not found: starting empty"), 1);
    EXPECT_NE(env.logs[0].text.find(file), std::string::npos) << "names the file";
    put("TELPORT=2\n");
    EXPECT_STREQ(getsyscfg("TELPORT"), "2") << "a file that appears later is read";
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(getsyscfg("TELPORT"), nullptr) << "a removed file takes its keys with it";
}

TEST_F(store, setting_creates_the_file) {
    ASSERT_EQ(setsyscfg("WD_TIMER", "1000"), 0);
    EXPECT_EQ(text(), "WD_TIMER=1000\n");
    EXPECT_EQ(st().st_mode & 0777, 0600u) << "a new store is private: it holds passwords";
}

TEST_F(store, another_processs_write_is_seen_without_restart) {
    put("STATUS_LINE0=LOGOUT\n");
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "LOGOUT");
    std::string path = file;
    pid_t pid = in_child([&] {
        config_store other(path.c_str());
        return other.set("STATUS_LINE0", "LOGIN") == 0 && other.set("LANG", "fr") == 0 ? 0 : 1;
    });
    ASSERT_EQ(wait_ok(pid), 0);
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "LOGIN");
    EXPECT_STREQ(getsyscfg("LANG"), "fr");
    // A person editing the file in place, same length, is seen as well.
    overwrite_in_place("STATUS_LINE0=DOWN!\nLANG=de\n");
    EXPECT_STREQ(getsyscfg("STATUS_LINE0"), "DOWN!");
}

TEST_F(store, unchanged_file_is_not_read_again) {
    put("A=1\n");
    set_mtime(946684800, 123456789);  // long ago: no write can share this time any more
    EXPECT_STREQ(getsyscfg("A"), "1");
    // Same inode, size and time: the store keeps what it read.
    overwrite_in_place("A=2\n");
    set_mtime(946684800, 123456789);
    EXPECT_STREQ(getsyscfg("A"), "1");
    // Any change of the time, to the nanosecond, makes it read the file again.
    set_mtime(946684800, 123456790);
    EXPECT_STREQ(getsyscfg("A"), "2");
}

TEST_F(store, file_changed_within_the_current_clock_tick_is_read_again) {
    // A file time not yet behind the clock could be shared by a write still to come, so the
    // store does not trust it.
    time_t ahead = time(nullptr) + 3600;
    put("A=1\n");
    set_mtime(ahead, 0);
    EXPECT_STREQ(getsyscfg("A"), "1");
    overwrite_in_place("A=2\n");
    set_mtime(ahead, 0);
    EXPECT_STREQ(getsyscfg("A"), "2");
}

TEST_F(store, same_size_rewrite_within_the_second_is_seen_on_a_whole_second_file_clock) {
    // File systems that keep whole seconds (jffs2, ext3) give two writes of one second the same
    // time, behind the clock already at the first lookup.
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_t sec = time(nullptr);
        put("A=1\n");
        set_mtime(sec, 0);
        ASSERT_STREQ(getsyscfg("A"), "1");
        overwrite_in_place("A=2\n");
        set_mtime(sec, 0);
        std::string seen = getsyscfg("A");
        if (time(nullptr) != sec) continue;  // the second turned meanwhile: try again
        EXPECT_EQ(seen, "2");
        return;
    }
    ADD_FAILURE() << "the clock turned in every attempt";
}

TEST_F(store, returned_text_survives_writes_and_rereads_until_the_next_lookup) {
    put("LANG=english\n");
    const char *lang = getsyscfg("LANG");
    ASSERT_EQ(setsyscfg("LANG", "a much longer value than before, to move any storage"), 0);
    put("LANG=x\n");
    EXPECT_STREQ(lang, "english");
    EXPECT_STREQ(getsyscfg("LANG"), "x");
}

TEST_F(store, two_processes_writing_at_once_lose_nothing) {
    put("KEEP=me\n");
    std::string path = file;
    auto writer = [&](int who) {
        return in_child([=] {
            config_store s(path.c_str());
            for (int i = 0; i < 200; ++i) {
                std::string k = key_of(who, i);
                if (s.set(k.c_str(), std::to_string(i * who).c_str()) != 0) return 1;
            }
            return 0;
        });
    };
    pid_t a = writer(1), b = writer(2);
    ASSERT_EQ(wait_ok(a), 0);
    ASSERT_EQ(wait_ok(b), 0);
    config_store s(file.c_str());
    auto all = s.list();
    EXPECT_EQ(all.size(), 401u);
    for (int who : {1, 2})
        for (int i = 0; i < 200; ++i) {
            std::string k = key_of(who, i);
            const char *v = s.get(k.c_str());
            ASSERT_NE(v, nullptr) << k;
            EXPECT_EQ(v, std::to_string(i * who));
        }
    EXPECT_STREQ(s.get("KEEP"), "me");
    struct stat lk;
    EXPECT_EQ(::stat(s.lock_path().c_str(), &lk), 0) << "writers lock beside the store";
}

TEST_F(store, malformed_lines_are_skipped_and_reported_with_file_and_line) {
    put("A=1\nno equals here\n=nokey\nB=2\n");
    EXPECT_STREQ(getsyscfg("B"), "2");
    EXPECT_TRUE(env.logged(file + ":2: line without '=' skipped"));
    EXPECT_TRUE(env.logged(file + ":3: line without '=' skipped"));
    EXPECT_EQ(getsyscfg("=nokey"), nullptr);
    // Re-reading the same faults does not repeat them; a write keeps the line for a person.
    ASSERT_EQ(setsyscfg("C", "3"), 0);
    EXPECT_EQ(getsyscfg("C"), std::string("3"));
    EXPECT_EQ(env.count_logged("line without '='"), 2);
    EXPECT_EQ(text(), "A=1\nno equals here\n=nokey\nB=2\nC=3\n");
}

TEST_F(store, keys_and_values_that_would_corrupt_the_file_are_refused) {
    put("A=1\n");
    std::string before = text();
    struct {
        const char *key, *value;
    } bad[] = {
        {"", "x"},     {"A=B", "x"}, {"A\nB", "x"},  {"#A", "x"},
        {"A", "x\ny"}, {"A", "x\r"}, {nullptr, "x"},
    };
    for (auto &c : bad) {
        env.logs.clear();
        errno = 0;
        EXPECT_EQ(setsyscfg(c.key, c.value), -1) << (c.key ? c.key : "null");
        EXPECT_EQ(errno, EINVAL);
        EXPECT_TRUE(env.logged("refusing"));
    }
    EXPECT_EQ(text(), before);
    EXPECT_STREQ(getsyscfg("A"), "1");
}

TEST_F(store, an_unreadable_store_is_not_overwritten) {
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);  // something that is not a readable file
    EXPECT_EQ(getsyscfg("A"), nullptr);
    EXPECT_TRUE(env.logged("unreadable"));
    EXPECT_EQ(setsyscfg("A", "1"), -1);
    struct stat s = st();
    EXPECT_TRUE(S_ISDIR(s.st_mode)) << "left as it was";
}

TEST_F(store, rewrite_keeps_permissions_and_skips_writes_that_change_nothing) {
    put("A=1\n");
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(setsyscfg("B", "2"), 0);
    struct stat s1 = st();
    EXPECT_EQ(s1.st_mode & 0777, 0640u);
    ASSERT_EQ(setsyscfg("B", "2"), 0);
    EXPECT_EQ(st().st_ino, s1.st_ino) << "same value: the file is not replaced";
    ASSERT_EQ(setsyscfg("B", "3"), 0);
    EXPECT_NE(st().st_ino, s1.st_ino) << "replaced by rename, never edited in place";
}

TEST_F(store, lookups_follow_the_configured_path) {
    put("WHERE=default\n");
    env.write_file("/etc/other.conf", "WHERE=other\n");
    EXPECT_STREQ(getsyscfg("WHERE"), "default");
    fw_set_config_path(env.path("/etc/other.conf").c_str());
    EXPECT_STREQ(getsyscfg("WHERE"), "other");
    fw_set_config_path(nullptr);  // back to /etc/ata.conf under the root
    EXPECT_STREQ(fw_config_path(), file.c_str());
    EXPECT_STREQ(getsyscfg("WHERE"), "default");
}

}  // namespace
