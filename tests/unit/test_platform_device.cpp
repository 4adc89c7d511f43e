// The device seam: which backend serves a descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

// Records each call with the descriptor it got; its descriptors are pipes so they are real.
class recording_backend : public dev_backend {
  public:
    // Runs drop_all() as a last resort. A test may already have called it, which does no harm
    // because the emptied list leaves nothing to close a second time.
    ~recording_backend() override { drop_all(); }
    int open(const char *path, int) override {
        calls.push_back(std::string("open ") + path);
        // The call is recorded before the pipe is made, so a failed pipe() still shows up in calls
        // while the caller gets -1.
        int p[2];
        if (pipe(p) < 0) return -1;
        fds.push_back(p[0]);
        fds.push_back(p[1]);
        // The caller only learns the read end. The write end stays in fds so that drop_all() can
        // close both.
        return p[0];
    }
    int ioctl(int fd, unsigned long code, void *) override {
        calls.push_back("ioctl " + std::to_string(fd) + " " + std::to_string(code));
        // A fixed answer that a test can recognise: a 7 coming out of dev_ioctl() shows that this
        // backend was asked.
        return 7;
    }
    ssize_t read(int fd, void *, std::size_t n) override {
        calls.push_back("read " + std::to_string(fd) + " " + std::to_string(n));
        // Claims three bytes but leaves the buffer untouched, so a test that finds data in its
        // buffer knows it came from elsewhere.
        return 3;
    }
    ssize_t write(int fd, const void *, std::size_t n) override {
        calls.push_back("write " + std::to_string(fd) + " " + std::to_string(n));
        return ssize_t(n);
    }
    // Only notes the call. The pipe stays open until drop_all(), so the number cannot be handed
    // out again while a test still compares records by number.
    int close(int fd) override {
        calls.push_back("close " + std::to_string(fd));
        return 0;
    }
    // Closes everything it handed out without telling the seam, as a driver going away does.
    void drop_all() {
        // The leading :: picks the system call. Plain close would be the member above, which
        // records and closes nothing.
        for (int fd : fds) ::close(fd);
        fds.clear();
    }
    std::vector<std::string> calls;
    std::vector<int> fds;
};

TEST(DeviceSeam, ArgumentSizeComesFromTheRequestCode) {
    // The row with 0xC0285616 works out as follows: the upper half is 0xC028, its top two bits
    // give the direction, and the remaining 0x28 is 40 bytes.
    struct {
        unsigned long code;
        std::size_t size;
    } cases[] = {
        {GPIO_REQ_READ, 8},
        {GPIO_REQ_WRITE, 8},
        {VPDSP_GEN_TONE, 4},
        {VPDSP_RING_INPUT, 4},
        {VPDSP_TONE_DETECTOR, 40},
        {VPDSP_TONE_DESC, 28},
        {VPDSP_GPIO_READ, 4},
        {0xC0285616ul, 40},  // direction bits are not size
        // announced as 4 bytes, but the driver takes more
        {VPDSP_GPIO_WRITE, 8},
        {VPDSP_CID_RX, 6},
    };
    for (auto &c : cases) EXPECT_EQ(dev_arg_size(c.code), c.size) << std::hex << c.code;
}

TEST(DeviceSeam, InProcessBackendGetsDaemonPathsAndItsOwnDescriptors) {
    test_env env;
    recording_backend b;
    // The seam is given the address of a local object, so each test that installs a backend takes
    // it out again with nullptr before that object dies.
    dev_set_backend(&b);
    int fd = dev_open("/dev/vpdspctl2", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    uint32_t arg = 0;
    char buf[128];
    EXPECT_EQ(dev_ioctl(fd, VPDSP_GEN_TONE, &arg), 7);
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 3);
    EXPECT_EQ(dev_write(fd, buf, 128), 128);
    EXPECT_EQ(dev_close(fd), 0);
    // The number depends on what the process already has open, so the expected records are built
    // from the one received.
    std::string f = std::to_string(fd);
    EXPECT_EQ(b.calls, (std::vector<std::string>{
                           "open /dev/vpdspctl2",  // the daemon's path, not the resolved one
                           "ioctl " + f + " " + std::to_string(VPDSP_GEN_TONE),
                           "read " + f + " 128", "write " + f + " 128", "close " + f}));
    dev_set_backend(nullptr);
}

// A written-off descriptor answers as a closed one (EBADF, nothing reaches the driver) while
// its number stays taken and named; closing it closes it at the driver. Others are untouched.
TEST(DeviceSeam, AWrittenOffDescriptorReachesNoDriverUntilItIsClosed) {
    test_env env;
    recording_backend b;
    dev_set_backend(&b);
    int off = dev_open("/dev/vpdspctl1", O_RDWR);
    int on = dev_open("/dev/vpdspctl5", O_RDWR);
    ASSERT_GE(off, 0);
    ASSERT_GE(on, 0);
    dev_write_off(off);
    // Drops the two open records, so that whatever appears in calls from here on was caused after
    // the write-off.
    b.calls.clear();
    uint32_t arg = 0;
    char buf[128] = {};
    // The three calls run while this table is being filled, in row order. The loop below only
    // looks at their results, widened to long so that int and ssize_t fit one column.
    struct {
        const char *what;
        long result;
    } rows[] = {
        {"request", dev_ioctl(off, VPDSP_GEN_TONE, &arg)},
        {"read", long(dev_read(off, buf, sizeof buf))},
        {"write", long(dev_write(off, buf, sizeof buf))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.result, -1);
    }
    // Cleared first, so that EBADF can only come from the next call and not from the refused ones
    // in the table.
    errno = 0;
    dev_ioctl(off, VPDSP_GEN_TONE, &arg);
    EXPECT_EQ(errno, EBADF);
    // Covers all four refused calls: the three from the table and the one just made.
    EXPECT_TRUE(b.calls.empty());
    EXPECT_STREQ(dev_path(off), "/dev/vpdspctl1");

    EXPECT_EQ(dev_ioctl(on, VPDSP_GEN_TONE, &arg), 7);
    EXPECT_EQ(dev_close(off), 0);
    // The path is the sign that the seam still holds the descriptor: it is there after the
    // write-off and gone after the close.
    EXPECT_EQ(dev_path(off), nullptr);
    const std::string o = std::to_string(on), f = std::to_string(off);
    EXPECT_EQ(b.calls, (std::vector<std::string>{
                           "ioctl " + o + " " + std::to_string(VPDSP_GEN_TONE), "close " + f}));
    // Closed after the comparison, because its own close record would otherwise be a third entry
    // in the list.
    dev_close(on);
    dev_set_backend(nullptr);
}

TEST(DeviceSeam, DescriptorsKeepTheBackendTheyWereOpenedWith) {
    test_env env;
    env.write_file("/dev/gpio", "abc");
    // Opened while no backend is installed, and used only after one has come and gone.
    int posix = dev_open("/dev/gpio", O_RDONLY);
    ASSERT_GE(posix, 0);
    recording_backend b;
    dev_set_backend(&b);
    int inproc = dev_open("/dev/vpdsp0", O_RDWR);
    // Removed before any transfer, so the calls below can only be routed by what was remembered
    // for each descriptor at open time.
    dev_set_backend(nullptr);
    char buf[8] = {};
    EXPECT_EQ(dev_read(posix, buf, sizeof buf), 3) << "read from the file, not the backend";
    // The content settles it: the recording backend would also have answered 3, but it would have
    // left the buffer zeroed.
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(dev_write(inproc, buf, 128), 128) << "still the backend's after it was removed";
    EXPECT_EQ(b.calls.back(), "write " + std::to_string(inproc) + " 128");
    EXPECT_EQ(dev_close(posix), 0);
    // Still goes to the recording backend, so it has to happen while that object is alive.
    dev_close(inproc);
}

TEST(DeviceSeam, PosixDevicesResolveUnderTheRoot) {
    test_env env;
    env.write_file("/dev/gpio", "levels");
    int fd = dev_open("/dev/gpio", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "not inherited by outside programs";
    // Zero-filled and longer than the file, so the six bytes read end up as a terminated string.
    char buf[16] = {};
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "levels");
    uint8_t arg[8] = {};
    errno = 0;
    EXPECT_LT(dev_ioctl(fd, GPIO_REQ_READ, arg), 0);
    EXPECT_EQ(errno, ENOTTY) << "a plain file is no driver, and says so";
    EXPECT_EQ(dev_close(fd), 0);

    errno = 0;
    EXPECT_EQ(dev_open("/dev/vpdspctl0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);

    // With "/" as root the path is taken as it stands, which reaches the real null device instead
    // of the test's own tree.
    fw_set_root("/");
    int null = dev_open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    EXPECT_EQ(dev_write(null, "frame", 5), 5);
    EXPECT_EQ(dev_close(null), 0);
}

TEST(DeviceSeam, DescriptorNumberReusedAfterABackendDroppedItGoesToPosix) {
    test_env env;
    env.write_file("/dev/gpio", "posix");
    // Declared outside the block because the number must outlive the backend that gave it out.
    int stale;
    {
        recording_backend b;
        dev_set_backend(&b);
        stale = dev_open("/dev/vpdspctl0", O_RDWR);
        dev_set_backend(nullptr);
        // Really closes the pipe ends, so the kernel may reuse the numbers although the seam never
        // saw a dev_close().
        b.drop_all();  // gone without dev_close
    }
    int fd = dev_open("/dev/gpio", O_RDONLY);
    ASSERT_EQ(fd, stale) << "the lowest free number comes back";
    char buf[8] = {};
    // Five is the length of "posix". A seam still tied to the old owner would call into an object
    // that no longer exists.
    EXPECT_EQ(dev_read(fd, buf, sizeof buf), 5);
    EXPECT_EQ(dev_close(fd), 0);
}

TEST(DeviceSeam, ASocketAtTheDevicePathIsTheSimulatedBoard) {
    test_env env;
    std::string path = env.path("/dev/vpdspctl0");
    int lst = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds. The zeroed structure then supplies the
    // terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(lst, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so a connect is queued even if the board has not
    // reached accept() yet.
    ASSERT_EQ(listen(lst, 4), 0);
    // A plain open of a socket fails; the seam connects instead. The board here hangs up at
    // once, so the open fails, but only after it reached the board.
    bool connected = false;
    std::thread board([&] {
        pollfd p{lst, POLLIN, 0};
        // Waits ten seconds at most, so join() returns even when the seam never connects.
        if (poll(&p, 1, 10000) == 1) {
            int c = accept(lst, nullptr, nullptr);
            connected = c >= 0;
            close(c);
        }
    });
    int fd = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    // The thread writes connected through a reference, so the flag may only be read after the
    // join.
    board.join();
    EXPECT_TRUE(connected);
    // The result of the open is not judged here. A descriptor that was obtained is merely given
    // back.
    if (fd >= 0) dev_close(fd);
    close(lst);
}

}  // namespace
