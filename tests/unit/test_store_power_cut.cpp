// The store at a power cut. On an ext4 image mounted with noauto_da_alloc (a rename over a file
// does not wait for the new file's data there, as on UBIFS), the file system is shut down
// without committing its journal at some point after the daemon's status write, and mounted
// again: the store must parse and hold every key a writer was told was stored.
//
// Needs root, mount(8) with loop devices, and mkfs.ext4; skipped, saying why, elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/config_store.h"
#include "platform/framework.h"

extern char **environ;

namespace {

// The "going down" request of ext4 (and xfs): the file system stops as at a power cut; with
// NOLOGFLUSH its journal is not committed first.
constexpr unsigned long FS_SHUTDOWN = _IOR('X', 125, uint32_t);
constexpr uint32_t SHUTDOWN_NOLOGFLUSH = 2;
constexpr int TRIALS = 100;
constexpr int LINES = 8;

// Mounts made here live in a mount namespace of this process alone, so whatever a failing test
// leaves mounted goes when the process ends, and the loop device with it (mount -o loop frees
// it at the unmount). Set up before any thread starts, as unshare requires.
std::string no_private_mounts = [] {
    if (geteuid() != 0) return std::string("not root");
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making mounts private: ") + std::strerror(errno);
    return std::string();
}();

// Runs a tool quietly; its exit status, -1 when it could not run.
int run(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool sync_file(const std::string &path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> logged;
void keep_log(int, const char *, const char *, int, const char *text) {
    logged.push_back(text);
}

struct PowerCut : ::testing::Test {
    void SetUp() override {
        if (!no_private_mounts.empty())
            GTEST_SKIP() << "skipped: needs root and a mount namespace of its own ("
                         << no_private_mounts << ")";
        char tmpl[] = "/dev/shm/atapc.XXXXXX";  // memory behind the image: quick trials
        char tmpl2[] = "/tmp/atapc.XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d) d = mkdtemp(tmpl2);
        ASSERT_NE(d, nullptr);
        dir = d;
        image = dir + "/ext4.img";
        mnt = dir + "/mnt";
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        ASSERT_EQ(truncate_image(), 0);
        if (run({"mkfs.ext4", "-q", "-F", image}) != 0)
            GTEST_SKIP() << "skipped: mkfs.ext4 is missing or failed (e2fsprogs)";
        if (!mount_image())
            GTEST_SKIP() << "skipped: cannot mount an ext4 image with noauto_da_alloc on a "
                            "loop device here (mount -o loop failed)";
        store = mnt + "/ata.conf";
        fw_reset();
        fw_set_config_path(store.c_str());
        fw_set_log_level(0);
        fw_set_log_hook(keep_log);
        turn = create_timer(0, this, write_status);
    }
    void TearDown() override {
        if (turn) destroy_timer(turn);
        fw_reset();
        if (mounted && umount2(mnt.c_str(), 0) != 0) umount2(mnt.c_str(), MNT_DETACH);
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    int truncate_image() {
        int fd = open(image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        int rc = ftruncate(fd, 32 << 20);
        close(fd);
        return rc;
    }
    bool mount_image() {
        mounted = run({"mount", "-t", "ext4", "-o", "loop,noauto_da_alloc", image, mnt}) == 0;
        return mounted;
    }
    bool unmount() {
        mounted = umount2(mnt.c_str(), 0) != 0;
        return !mounted;
    }
    // What the file system is told at a power cut: stop now, commit nothing more.
    bool shut_down() {
        int fd = open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        uint32_t flags = SHUTDOWN_NOLOGFLUSH;
        bool ok = ioctl(fd, FS_SHUTDOWN, &flags) == 0;
        close(fd);
        return ok;
    }
    // Another program of the device syncing a file of its own, which commits the journal with
    // whatever else it holds (the status write's rename among it).
    void other_program_syncs(int trial) {
        std::string log = mnt + "/other.log";
        std::ofstream(log, std::ios::app) << "trial " << trial << "\n";
        sync_file(log, O_RDONLY);
    }
    // The daemon's status writes of one turn, as a "NETDOWN" or a login makes them.
    static void write_status(void *arg) {
        auto *t = static_cast<PowerCut *>(arg);
        for (int i = 0; i < LINES; ++i) {
            char key[32];
            std::snprintf(key, sizeof key, "STATUS_LINE%d", i);
            setsyscfg(key, t->status.c_str());
        }
        setsyscfg("WD_TIMER", t->status.c_str());
    }
    void status_turn(const std::string &value) {
        status = value;
        start_timer(turn, 1);
        while (fw_timer_armed(turn)) fw_poll_once(0);
    }

    std::string dir, image, mnt, store, status;
    bool mounted = false;
    fw_timer *turn = nullptr;
};

TEST_F(PowerCut, AStatusWriteNeverCostsTheStoreOrAnAcknowledgedKey) {
    // A store of a board's size, on the disk before the first trial.
    std::map<std::string, std::string> acked;
    {
        std::ofstream out(store);
        for (int i = 0; i < 70; ++i) {
            std::string k = "SETTING_" + std::to_string(i), v = "value " + std::to_string(i);
            out << k << "=" << v << "\n";
            acked[k] = v;
        }
        out << "SIP_PASSWORD=secret\n";
        acked["SIP_PASSWORD"] = "secret";
    }
    ASSERT_TRUE(sync_file(store, O_RDONLY));
    ASSERT_TRUE(sync_file(mnt, O_RDONLY | O_DIRECTORY));
    std::mt19937 random(18);  // the same points every run
    std::string on_disk;      // the status the store last held
    int synced_by_others = 0, writes_done = 0;
    for (int trial = 0; trial < TRIALS; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        // A person's ata-cfg set, acknowledged once synced; every other trial while the
        // daemon's writer is at work.
        std::string key = "ACK_" + std::to_string(trial), value = "v" + std::to_string(trial);
        auto acknowledge = [&] {
            config_store person(store.c_str());
            ASSERT_EQ(person.set(key.c_str(), value.c_str()), 0);
            acked[key] = value;
        };
        if (trial % 2 == 0) acknowledge();
        std::string now = "DOWN " + std::to_string(trial);
        status_turn(now);
        if (trial % 2 == 1) acknowledge();
        // The power fails at some point after the status write: in every other trial within
        // 1.5 ms (while the writer is at work), else within 30 ms; in two trials of three
        // another program syncs a file of its own first.
        int within_us = trial % 2 == 0 ? 1500 : 30000;
        usleep(std::uniform_int_distribution<int>(0, within_us)(random));
        if (trial % 3 != 0) {
            other_program_syncs(trial);
            ++synced_by_others;
        }
        ASSERT_TRUE(shut_down()) << "EXT4_IOC_SHUTDOWN: " << std::strerror(errno);
        bool written = fw_syscfg_wait_written(10000) == 0;
        writes_done += written;
        ASSERT_TRUE(unmount()) << "umount after the shutdown: " << std::strerror(errno);
        ASSERT_TRUE(mount_image()) << "the image mounts again (its journal replayed)";

        std::string text = read_text(store);
        ASSERT_FALSE(text.empty()) << "the store is empty after the power cut";
        config_store after(store.c_str());
        logged.clear();
        for (auto &[k, v] : acked) {
            const char *got = after.get(k.c_str());
            ASSERT_NE(got, nullptr) << k << " was acknowledged and is lost:\n" << text;
            EXPECT_EQ(got, v) << k;
        }
        for (const std::string &l : logged)
            EXPECT_EQ(l.find("line without '='"), std::string::npos) << l << "\n" << text;
        // Every status key holds the old value or the new, all the same one; the new one
        // when the writer had finished (synced, renamed, synced the directory).
        const char *wd = after.get("WD_TIMER");
        std::string found = wd ? wd : "";
        if (written) {
            EXPECT_EQ(found, now);
        } else if (found != now) {
            EXPECT_EQ(found, on_disk);
        }
        for (int i = 0; i < LINES; ++i) {
            const char *s = after.get(("STATUS_LINE" + std::to_string(i)).c_str());
            EXPECT_EQ(s ? s : "", found) << "STATUS_LINE" << i;
        }
        on_disk = found;
    }
    // The trials covered both ends: cuts before the writer finished and after.
    std::printf(
        "%d trials: %d cut after the status write was on the disk, %d before; %d with "
        "another program's sync\n",
        TRIALS, writes_done, TRIALS - writes_done, synced_by_others);
}

}  // namespace
