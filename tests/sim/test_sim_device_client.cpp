// The daemon's client of the simulated devices: which descriptors it answers for, and calls
// that race with a close of their descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_sim.h"
#include "platform/vpdsp.h"
#include "server.h"
#include "test_env.h"

using namespace sim;

namespace {

class device_client_test : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string err;
        ASSERT_TRUE(server.start(&err)) << err;
    }
    int open_control(int line) {
        return simdev_open(server.socket_path({dev_kind::control, line}).c_str(),
                           O_RDWR | O_NONBLOCK);
    }

    test_env env;
    board b;
    board_server server{b, env.root()};
};

struct refused_call {
    const char *what;
    std::function<long(int fd)> call;
};

// Every call on a descriptor the client does not hold is refused with EBADF, and touches no
// device: the board gets no request.
TEST_F(device_client_test, CallsOnDescriptorsItDoesNotHoldFailWithEbadf) {
    int closed = open_control(1);
    ASSERT_GE(closed, 0) << std::strerror(errno);
    ASSERT_EQ(simdev_close(closed), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);

    uint32_t tone = 0x80808006;
    uint8_t frame[8] = {};
    const refused_call calls[] = {
        {"ioctl", [&](int fd) { return simdev_ioctl(fd, VPDSP_GEN_TONE, &tone, sizeof tone); }},
        {"write", [&](int fd) { return long(simdev_write(fd, frame, sizeof frame)); }},
        {"read", [&](int fd) { return long(simdev_read(fd, frame, sizeof frame)); }},
        {"close", [&](int fd) { return simdev_close(fd); }},
    };
    const std::pair<const char *, int> fds[] = {
        {"closed device", closed}, {"pipe", pipe_fds[0]}, {"-1", -1}};
    for (const auto &[name, fd] : fds) {
        EXPECT_FALSE(simdev_owns(fd)) << name;
        for (const auto &c : calls) {
            SCOPED_TRACE(std::string(c.what) + " on " + name);
            errno = 0;
            EXPECT_EQ(c.call(fd), -1);
            EXPECT_EQ(errno, EBADF);
        }
    }
    EXPECT_TRUE(b.requests(1).empty()) << "a refused call reached the board";
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}

TEST_F(device_client_test, AnOversizedWriteIsRefusedAndTheDeviceGoesOn) {
    int fd = open_control(2);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::vector<uint8_t> big(4096);
    errno = 0;
    EXPECT_EQ(simdev_write(fd, big.data(), big.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    uint32_t tone = 0x80808006;
    EXPECT_EQ(simdev_ioctl(fd, VPDSP_GEN_TONE, &tone, sizeof tone), 0) << std::strerror(errno);
    EXPECT_EQ(b.requests(2, VPDSP_GEN_TONE).size(), 1u);
    EXPECT_EQ(simdev_close(fd), 0);
}

// A close from another thread waits for the round trip in flight; a call that found the
// device before the close but gets its turn after it is refused with EBADF rather than sent
// down the closed connection (ENODEV). Many rounds, for the close to catch callers waiting.
TEST_F(device_client_test, CallsRacingACloseSucceedOrFailWithEbadf) {
    constexpr int ROUNDS = 100;
    constexpr int CALLERS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fd = open_control(3);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::size_t before = b.requests(3, VPDSP_GEN_TONE).size();
        std::atomic<int> finished{0}, other_errors{0}, last_errno{0};
        std::atomic<bool> closed{false};
        std::vector<std::thread> callers;
        for (int t = 0; t < CALLERS; ++t) {
            callers.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    bool after_close = closed;
                    uint32_t tone = 0x80808006;
                    errno = 0;
                    if (simdev_ioctl(fd, VPDSP_GEN_TONE, &tone, sizeof tone) == 0) {
                        if (after_close) ++other_errors;  // answered after its close
                    } else if (errno != EBADF) {
                        last_errno = errno;
                        ++other_errors;
                    } else if (after_close) {
                        break;  // refused, as every call after the close is
                    }
                }
                ++finished;
            });
        }
        // Closed while the callers are busy (or once one gave up, which the check reports).
        while (finished == 0 && b.requests(3, VPDSP_GEN_TONE).size() < before + 2 * CALLERS)
            std::this_thread::yield();
        EXPECT_EQ(simdev_close(fd), 0);
        closed = true;
        for (auto &t : callers) t.join();
        ASSERT_EQ(other_errors, 0) << "last other errno: " << std::strerror(last_errno);
        EXPECT_FALSE(simdev_owns(fd));
    }
}

}  // namespace
