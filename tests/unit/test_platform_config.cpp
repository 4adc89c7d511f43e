// The configuration store shared with other processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "platform/config_store.h"
#include "platform/framework.h"
#include "test_env.h"

namespace {

std::string key_of(int who, int i) {
    char k[32];
    std::snprintf(k, sizeof k, "P%d_K%d", who, i);
    return k;
}

struct Store : ::testing::Test {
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

TEST_F(Store, AbsentEmptyAndPresentKeysDiffer) {
    put("A=1\nB=\nC=x=y\n  D = spaced \n");
    EXPECT_STREQ(getsyscfg("A"), "1");
    EXPECT_STREQ(getsyscfg("B"), "") << "present but empty";
    EXPECT_EQ(getsyscfg("MISSING"), nullptr);
    EXPECT_STREQ(getsyscfg("C"), "x=y") << "the first '=' ends the key";
    EXPECT_STREQ(getsyscfg("  D "), " spaced ") << "keys and values are taken as written";
    EXPECT_EQ(getsyscfg("D"), nullptr);
}

TEST_F(Store, SetReplacesAddsAndRemovesKeepingOtherLines) {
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

TEST_F(Store, StartsEmptyWhenTheFileIsMissingAndSaysSoOnce) {
    EXPECT_EQ(getsyscfg("TELPORT"), nullptr);
    EXPECT_EQ(getsyscfg("LANG"), nullptr);
    EXPECT_EQ(env.count_logged("not found: starting empty"), 1);
    EXPECT_NE(env.logs[0].text.find(file), std::string::npos) << "names the file";
    put("TELPORT=2\n");
    EXPECT_STREQ(getsyscfg("TELPORT"), "2") << "a file that appears later is read";
    ASSERT_EQ(unlink(file.c_str()), 0);
    EXPECT_EQ(getsyscfg("TELPORT"), nullptr) << "a removed file takes its keys with it";
}

TEST_F(Store, SettingCreatesTheFile) {
    ASSERT_EQ(setsyscfg("WD_TIMER", "1000"), 0);
    EXPECT_EQ(text(), "WD_TIMER=1000\n");
    EXPECT_EQ(st().st_mode & 0777, 0600u) << "a new store is private: it holds passwords";
}

TEST_F(Store, AnotherProcesssWriteIsSeenWithoutRestart) {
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

// Where the file cannot be watched (no inotify), lookups compare it with what was read last.
TEST_F(Store, UnchangedFileIsNotReadAgain) {
    put("A=1\n");
    set_mtime(946684800, 123456789);  // long ago: no write can share this time any more
    config_store s(file.c_str());
    s.use_watch(false);
    EXPECT_STREQ(s.get("A"), "1");
    // Same inode, size and time: the store keeps what it read.
    overwrite_in_place("A=2\n");
    set_mtime(946684800, 123456789);
    EXPECT_STREQ(s.get("A"), "1");
    // Any change of the time, to the nanosecond, makes it read the file again.
    set_mtime(946684800, 123456790);
    EXPECT_STREQ(s.get("A"), "2");
}

// Watched, every change is seen, whatever it does to the file's times, and however another
// program makes it; nothing is read while nothing changes.
TEST_F(Store, EveryChangeOfAWatchedFileIsSeen) {
    put("A=1\n");
    set_mtime(946684800, 123456789);
    EXPECT_STREQ(getsyscfg("A"), "1");
    struct {
        const char *what;
        std::function<void()> change;
        const char *value;
    } rows[] = {
        {"in place, the time put back",
         [&] {
             overwrite_in_place("A=2\n");
             set_mtime(946684800, 123456789);
         },
         "2"},
        {"replaced by rename",
         [&] {
             env.write_file("/etc/new.conf", "A=3\n");
             ASSERT_EQ(rename(env.path("/etc/new.conf").c_str(), file.c_str()), 0);
         },
         "3"},
        {"removed", [&] { ASSERT_EQ(unlink(file.c_str()), 0); }, nullptr},
        {"created again", [&] { put("A=4\n"); }, "4"},
        {"by another store", [&] { ASSERT_EQ(config_store(file.c_str()).set("A", "5"), 0); }, "5"},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        row.change();
        if (row.value)
            EXPECT_STREQ(getsyscfg("A"), row.value);
        else
            EXPECT_EQ(getsyscfg("A"), nullptr);
    }
    long before = alloc_counter::allocations();
    for (int i = 0; i < 50; ++i) ASSERT_STREQ(getsyscfg("A"), "5");
    EXPECT_EQ(alloc_counter::allocations() - before, 0);
}

TEST_F(Store, FileChangedWithinTheCurrentClockTickIsReadAgain) {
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

TEST_F(Store, SameSizeRewriteWithinTheSecondIsSeenOnAWholeSecondFileClock) {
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

// Right after the daemon's own status write the file's time is not yet behind the clock, so
// lookups read it again; finding the text they parsed, they keep the keys and allocate nothing.
TEST_F(Store, LookupsRightAfterAWriteReadTheFileAgainWithoutParsingIt) {
    put("LANG=english\nTELPORT=8\n");
    ASSERT_EQ(setsyscfg("WD_TIMER", "100"), 0);
    ASSERT_STREQ(getsyscfg("LANG"), "english");
    long before = alloc_counter::allocations();
    for (int i = 0; i < 50; ++i) {
        ASSERT_STREQ(getsyscfg("TELPORT"), "8");
        ASSERT_STREQ(getsyscfg("WD_TIMER"), "100");
    }
    EXPECT_EQ(alloc_counter::allocations() - before, 0);
    // A same-size rewrite in that time is still seen.
    overwrite_in_place("LANG=deutsch\nTELPORT=4\nWD_TIMER=100\n");
    EXPECT_STREQ(getsyscfg("TELPORT"), "4");
}

TEST_F(Store, ReturnedTextSurvivesWritesAndRereadsUntilTheNextLookup) {
    put("LANG=english\n");
    const char *lang = getsyscfg("LANG");
    ASSERT_EQ(setsyscfg("LANG", "a much longer value than before, to move any storage"), 0);
    put("LANG=x\n");
    EXPECT_STREQ(lang, "english");
    EXPECT_STREQ(getsyscfg("LANG"), "x");
}

TEST_F(Store, TwoProcessesWritingAtOnceLoseNothing) {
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

TEST_F(Store, MalformedLinesAreSkippedAndReportedWithFileAndLine) {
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

TEST_F(Store, KeysAndValuesThatWouldCorruptTheFileAreRefused) {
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

TEST_F(Store, AnUnreadableStoreIsNotOverwritten) {
    ASSERT_EQ(mkdir(file.c_str(), 0755), 0);  // something that is not a readable file
    EXPECT_EQ(getsyscfg("A"), nullptr);
    EXPECT_TRUE(env.logged("unreadable"));
    EXPECT_EQ(setsyscfg("A", "1"), -1);
    struct stat s = st();
    EXPECT_TRUE(S_ISDIR(s.st_mode)) << "left as it was";
}

TEST_F(Store, RewriteKeepsPermissionsAndSkipsWritesThatChangeNothing) {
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

TEST_F(Store, LookupsFollowTheConfiguredPath) {
    put("WHERE=default\n");
    env.write_file("/etc/other.conf", "WHERE=other\n");
    EXPECT_STREQ(getsyscfg("WHERE"), "default");
    fw_set_config_path(env.path("/etc/other.conf").c_str());
    EXPECT_STREQ(getsyscfg("WHERE"), "other");
    fw_set_config_path(nullptr);  // back to /etc/ata.conf under the root
    EXPECT_STREQ(fw_config_path(), file.c_str());
    EXPECT_STREQ(getsyscfg("WHERE"), "default");
}

// The daemon's writes in one turn of the loop: staged, seen by its own lookups at once, written
// in one rewrite when the turn ends.
struct StoreTurn : Store {
    // Runs f as the callback of one timer turn on the manual clock.
    void in_one_turn(std::function<void()> f) {
        body = std::move(f);
        fw_timer *t =
            create_timer(0, this, [](void *self) { static_cast<StoreTurn *>(self)->body(); });
        start_timer(t, 1);
        fw_advance(0);
        destroy_timer(t);
    }
    std::function<void()> body;
};

TEST_F(StoreTurn, StatusWritesOfOneTurnGoOutTogetherAtItsEnd) {
    put("LANG=en\nSTATUS_LINE0=LOGIN\nSTATUS_LINE1=LOGIN\nWD_TIMER=1000\n");
    std::string before = text();
    in_one_turn([&] {
        ASSERT_EQ(setsyscfg("WD_TIMER", "100"), 0);
        for (const char *k : {"STATUS_LINE0", "STATUS_LINE1", "STATUS_LINE2"})
            ASSERT_EQ(setsyscfg(k, "DOWN"), 0);
        ASSERT_EQ(setsyscfg("STATUS_LINE1", "LOGOUT"), 0);  // the later write of a key wins
        ASSERT_EQ(setsyscfg("LANG", nullptr), 0);
        EXPECT_STREQ(getsyscfg("WD_TIMER"), "100") << "the daemon sees its own write at once";
        EXPECT_STREQ(getsyscfg("STATUS_LINE1"), "LOGOUT");
        EXPECT_EQ(getsyscfg("LANG"), nullptr);
        EXPECT_EQ(text(), before) << "nothing written before the turn ends";
        config_store other(file.c_str());
        EXPECT_STREQ(other.get("WD_TIMER"), "1000");
    });
    EXPECT_EQ(text(), "STATUS_LINE0=DOWN\nSTATUS_LINE1=LOGOUT\nWD_TIMER=100\nSTATUS_LINE2=DOWN\n");
    EXPECT_STREQ(getsyscfg("STATUS_LINE2"), "DOWN");
}

TEST_F(StoreTurn, TheWriteAtTheEndOfATurnKeepsWhatOthersWroteAndSkipsNoChanges) {
    put("STATUS_LINE0=LOGIN\n");
    in_one_turn([&] {
        ASSERT_EQ(setsyscfg("STATUS_LINE0", "DOWN"), 0);
        // A person's ata-cfg during the turn goes out at once and is kept by the turn's write.
        config_store person(file.c_str());
        ASSERT_EQ(person.set("LANG", "fr"), 0);
        EXPECT_EQ(text(), "STATUS_LINE0=LOGIN\nLANG=fr\n");
    });
    EXPECT_EQ(text(), "STATUS_LINE0=DOWN\nLANG=fr\n");
    ino_t ino = st().st_ino;
    in_one_turn([&] { ASSERT_EQ(setsyscfg("STATUS_LINE0", "DOWN"), 0); });
    EXPECT_EQ(st().st_ino, ino) << "an unchanged value costs no write";
    in_one_turn([&] {
        EXPECT_EQ(setsyscfg("BAD\nKEY", "1"), -1) << "refused at once, as outside a turn";
        EXPECT_EQ(errno, EINVAL);
    });
    EXPECT_EQ(st().st_ino, ino);
}

TEST_F(StoreTurn, AnExitInsideATurnStillWritesItsStatus) {
    put("STATUS_LINE0=LOGIN\n");
    pid_t pid = in_child([&] {
        in_one_turn([] {
            setsyscfg("STATUS_LINE0", "DOWN");
            std::exit(3);  // as the daemon ends when a device read fails
        });
        return 0;
    });
    EXPECT_EQ(wait_ok(pid), 3);
    EXPECT_EQ(text(), "STATUS_LINE0=DOWN\n");
}

TEST(ConfigStore, StatusKeysAreKnownByName) {
    for (const char *k : {"STATUS_LINE0", "STATUS_LINE7", "STATUS_LINE12", "WD_TIMER"}) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(config_store::status_key(k));
    }
    for (const char *k : {"STATUS_LINE", "STATUS_LINEX", "STATUS_LINE0X", "WD_TIMER2", "LANG",
                          "XSTATUS_LINE0", "SIP_PASSWORD"}) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(config_store::status_key(k));
    }
}

// A writer killed between creating its temporary file and the rename: here by the file size
// limit, so that it dies exactly in the middle of writing the copy.
TEST_F(Store, LeftoversOfAKilledWriterArePrivateAndRemovedByTheNextWriter) {
    std::string big(4000, 'x');
    put("SIP_PASSWORD=secret\nBIG=" + big + "\n");
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    std::string path = file;
    pid_t pid = fork();
    if (pid == 0) {
        fw_set_log_hook(nullptr);
        rlimit small{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &small);
        config_store s(path.c_str());
        s.set("LANG", "fr");  // SIGXFSZ ends the process in the middle of the copy
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer was meant to die while writing";
    auto names = [&] {
        std::vector<std::string> out;
        for (auto &e : std::filesystem::directory_iterator(env.path("/etc"))) {
            std::string n = e.path().filename();
            if (n != "ata.conf" && n != "ata.conf.lock") out.push_back(n);
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    auto left = names();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(config_store::temporary_name(left[0], "ata.conf")) << left[0];
    struct stat ls {};
    ASSERT_EQ(::stat(env.path("/etc/" + left[0]).c_str(), &ls), 0);
    EXPECT_EQ(ls.st_mode & 0777, 0600u) << "a copy of the store, passwords and all";
    // A person's copies, and names that only look like a writer's, are not leftovers.
    std::vector<std::string> keep = {
        ".ata.conf.ata-abcde.tmp",  ".ata.conf.ata-abcdef.tmp2",
        ".ata.conf.ata-ab-def.tmp", ".other.conf.ata-abcdef.tmp",
        "ata.conf.1234567",         "ata.conf.ab-def",
        "ata.conf.backup",          "ata.conf.bak",
        "ata.conf.orig01",
    };
    for (const std::string &other : keep) env.write_file("/etc/" + other, "keep\n");
    std::sort(keep.begin(), keep.end());
    ASSERT_EQ(setsyscfg("LANG", "fr"), 0);
    EXPECT_EQ(names(), keep);
    EXPECT_EQ(text(), "SIP_PASSWORD=secret\nBIG=" + big + "\nLANG=fr\n");
    EXPECT_EQ(st().st_mode & 0777, 0644u);
}

// The leftovers are looked for when the process first writes the store and after a write that
// failed, not at every rewrite.
TEST_F(Store, LeftoversAreLookedForAtTheFirstWriteAndAfterAFailedOne) {
    std::string planted = env.path("/etc/.ata.conf.ata-Ab12Cd.tmp");
    auto there = [&] { return access(planted.c_str(), F_OK) == 0; };
    env.write_file("/etc/.ata.conf.ata-Ab12Cd.tmp", "A=old\n");
    ASSERT_EQ(setsyscfg("A", "1"), 0);
    EXPECT_FALSE(there()) << "the first write of the store";
    EXPECT_TRUE(env.logged("left by an interrupted write"));
    env.write_file("/etc/.ata.conf.ata-Ab12Cd.tmp", "A=old\n");
    ASSERT_EQ(setsyscfg("A", "2"), 0);
    EXPECT_TRUE(there()) << "a later rewrite does not look";
    std::string huge(config_store::MAX_BYTES, 'x');
    EXPECT_EQ(setsyscfg("B", huge.c_str()), -1);
    EXPECT_FALSE(there()) << "a failed write looks again";
    EXPECT_STREQ(getsyscfg("A"), "2");
}

// A store over its size limit is refused with a record that names the file and the limit: a
// write that would make it larger, and a file that already is.
TEST_F(Store, AStoreOverItsSizeLimitIsRefusedClearly) {
    put("A=1\n");
    std::string big(config_store::MAX_BYTES - 100, 'x');
    ASSERT_EQ(setsyscfg("BIG", big.c_str()), 0) << "below the limit";
    std::string before = text();
    errno = 0;
    EXPECT_EQ(setsyscfg("MORE", std::string(200, 'y').c_str()), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(env.logged("cannot write " + file + ": the store would be"));
    EXPECT_TRUE(env.logged("over its limit of 65536"));
    EXPECT_EQ(text(), before) << "nothing written";
    EXPECT_STREQ(getsyscfg("A"), "1");
    // Made larger by someone else: not read (the keys read before stay), never rewritten.
    put(before + "MORE=" + std::string(200, 'y') + "\n");
    EXPECT_STREQ(getsyscfg("A"), "1");
    EXPECT_EQ(getsyscfg("MORE"), nullptr);
    EXPECT_TRUE(env.logged("is larger than its limit of 65536 bytes: not read"));
    EXPECT_EQ(setsyscfg("A", "2"), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_TRUE(env.logged("cannot rewrite " + file + ": it is larger than"));
}

// A store that is a link (a read-only root pointing into a data partition) stays a link: the
// file it leads to is rewritten, its temporary file beside it.
TEST_F(Store, ALinkedStoreIsRewrittenWhereItPoints) {
    env.write_file("/data/ata.conf", "A=1\n");
    ASSERT_EQ(symlink("../data/ata.conf", file.c_str()), 0);
    std::string target = env.path("/data/ata.conf");
    EXPECT_STREQ(getsyscfg("A"), "1");
    ASSERT_EQ(setsyscfg("A", "2"), 0);
    struct stat l {};
    ASSERT_EQ(lstat(file.c_str(), &l), 0);
    EXPECT_TRUE(S_ISLNK(l.st_mode)) << "still a link";
    std::ifstream in(target);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "A=2") << "written where it points";
    EXPECT_STREQ(getsyscfg("A"), "2");
    // Another program writing the file where the link points, or pointing the link elsewhere,
    // is seen as well.
    config_store other(target.c_str());
    ASSERT_EQ(other.set("A", "3"), 0);
    EXPECT_STREQ(getsyscfg("A"), "3");
    env.write_file("/data/other.conf", "A=4\n");
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(env.path("/data/other.conf").c_str(), file.c_str()), 0);
    EXPECT_STREQ(getsyscfg("A"), "4");
    // A link to a file not there yet makes it there.
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink("../data/new.conf", file.c_str()), 0);
    ASSERT_EQ(setsyscfg("B", "5"), 0);
    ASSERT_EQ(lstat(file.c_str(), &l), 0);
    EXPECT_TRUE(S_ISLNK(l.st_mode));
    EXPECT_STREQ(config_store(env.path("/data/new.conf").c_str()).get("B"), "5");
    for (auto &e : std::filesystem::directory_iterator(env.path("/etc")))
        EXPECT_FALSE(config_store::temporary_name(e.path().filename().string(), "ata.conf"));
}

// On the real clock the loop hands the turn's writes to the writer thread and goes on: its own
// lookups see them at once, other programs once the writer has synced and renamed the file.
struct StoreWriter : Store {
    StoreWriter() { fw_use_manual_clock(false); }
    // One turn of the loop on the real clock, running f in a callback.
    void turn(std::function<void()> f) {
        body = std::move(f);
        fw_timer *t =
            create_timer(0, this, [](void *self) { static_cast<StoreWriter *>(self)->body(); });
        start_timer(t, 1);
        while (fw_timer_armed(t)) fw_poll_once(0);
        destroy_timer(t);
    }
    // Waits (with a deadline) until another program reads value for key.
    bool others_see(const char *key, const char *value) {
        for (int i = 0; i < 5000; ++i) {
            config_store other(file.c_str());
            const char *v = other.get(key);
            if (v && std::strcmp(v, value) == 0) return true;
            usleep(1000);
        }
        return false;
    }
    std::function<void()> body;
};

TEST_F(StoreWriter, TheLoopSeesItsOwnWritesAtOnceAndOthersOnceTheyAreWritten) {
    put("LANG=en\nSTATUS_LINE0=LOGOUT\n");
    for (int i = 0; i < 50; ++i) {
        std::string v = "LOGIN" + std::to_string(i);
        turn([&] { ASSERT_EQ(setsyscfg("STATUS_LINE0", v.c_str()), 0); });
        ASSERT_STREQ(getsyscfg("STATUS_LINE0"), v.c_str()) << "read your writes";
        turn([&] { EXPECT_STREQ(getsyscfg("STATUS_LINE0"), v.c_str()); });
    }
    EXPECT_TRUE(others_see("STATUS_LINE0", "LOGIN49")) << "the last write wins";
    EXPECT_STREQ(getsyscfg("LANG"), "en");
}

TEST_F(StoreWriter, AnotherWritersKeysSurviveAStormOfStatusWrites) {
    put("KEEP=me\n");
    std::string path = file;
    pid_t pid = in_child([=] {
        config_store s(path.c_str());
        for (int i = 0; i < 100; ++i)
            if (s.set(key_of(1, i).c_str(), std::to_string(i).c_str()) != 0) return 1;
        return 0;
    });
    for (int i = 0; i < 300; ++i) {
        std::string v = std::to_string(i);
        turn([&] {
            ASSERT_EQ(setsyscfg("WD_TIMER", v.c_str()), 0);
            ASSERT_EQ(setsyscfg("STATUS_LINE1", v.c_str()), 0);
        });
    }
    ASSERT_EQ(wait_ok(pid), 0);
    ASSERT_TRUE(others_see("WD_TIMER", "299"));
    config_store s(file.c_str());
    for (int i = 0; i < 100; ++i)
        EXPECT_STREQ(s.get(key_of(1, i).c_str()), std::to_string(i).c_str());
    EXPECT_STREQ(s.get("KEEP"), "me");
    EXPECT_STREQ(s.get("STATUS_LINE1"), "299");
}

// A program that writes the store and then sends the daemon a word finds the change read by
// the callback that handles the word, though the loop's lookups read nothing of the file.
TEST_F(StoreWriter, AChangeMadeBeforeAWordIsSeenByItsCallback) {
    put("LANG=en\n");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string seen;
    auto on_word = [](void *arg, int, int fd) {
        char b;
        (void)!read(fd, &b, 1);
        *static_cast<std::string *>(arg) = getsyscfg("LANG") ? getsyscfg("LANG") : "(absent)";
    };
    ASSERT_EQ(register_sock(p[0], FW_EV_READ, &seen, on_word), 0);
    EXPECT_STREQ(getsyscfg("LANG"), "en");
    for (const char *lang : {"fr", "de", "it", "es"}) {
        SCOPED_TRACE(lang);
        std::string path = file, value = lang;
        pid_t pid = in_child([=] {
            config_store other(path.c_str());
            if (other.set("LANG", value.c_str()) != 0) return 1;
            return write(p[1], "w", 1) == 1 ? 0 : 1;
        });
        ASSERT_EQ(wait_ok(pid), 0);
        seen.clear();
        for (int i = 0; i < 1000 && seen.empty(); ++i) fw_poll_once(10);
        EXPECT_EQ(seen, lang);
    }
    unregister_sock(p[0], &seen, on_word);
    close(p[0]);
    close(p[1]);
}

}  // namespace
