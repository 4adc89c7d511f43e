// The board served on sockets, reached through the daemon's own device seam.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/device.h"
#include "platform/sim_wire.h"
#include "server.h"
#include "sim_helpers.h"
#include "test_env.h"

using namespace sim;
using simtest::halves;
using simtest::le32;
using namespace std::chrono_literals;

namespace {

// Drives a simulated board through the dev_ calls, so that requests, records, errors and reloads
// cross Unix sockets between the caller and the board server. A fixture test opens device paths,
// acts on the board directly or on the control socket, and then compares what the descriptor
// returns with what the board recorded. Records reach a descriptor on their own time: a test
// either polls up to DEADLINE_MS or calls sync() first, after which a poll with no wait is
// conclusive. The late-reply test at the end has no board and plays the server by hand in a
// thread.
constexpr int DEADLINE_MS = 5000;

// A timeout of 0 asks about this moment only. A failed poll, or an event without POLLIN such as a
// bare hang-up, counts as not readable.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

class TransportTest : public ::testing::Test {
  protected:
    test_env env;
    board b;
    // Built from the board and the root directory, so it is declared after both and destroyed
    // before them.
    board_server server{b, env.root()};
    // Descriptors still open, closed by TearDown while the server object still exists.
    std::vector<int> fds;

    void SetUp() override {
        std::string err;
        ASSERT_TRUE(server.start(&err)) << err;
    }
    void TearDown() override {
        for (int fd : fds) dev_close(fd);
    }

    int open_dev(const char *path, int flags = O_RDWR | O_NONBLOCK) {
        int fd = dev_open(path, flags);
        // A failed open is not registered, and nothing runs after it that could disturb errno,
        // which the tests check next.
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    void close_dev(int fd) {
        dev_close(fd);
        // The number is forgotten as well: a later open may get the same one, and TearDown would
        // then close it twice.
        fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
    }

    // One command on the control socket; the reply line, or "" when none came in time.
    std::string command(const std::string &cmd) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, server.control_path().c_str());
        std::string reply;
        // When the connection fails the reply stays empty, so sync() returns false and the test
        // stops there.
        if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            std::string line = cmd + "\n";
            ::send(s, line.data(), line.size(), MSG_NOSIGNAL);
            // Reading byte by byte stops exactly at the newline. The deadline holds for each byte,
            // not for the whole reply.
            char c;
            while (readable(s, DEADLINE_MS) && ::recv(s, &c, 1, 0) == 1 && c != '\n') reply += c;
        }
        ::close(s);
        return reply;
    }

    // Returns once the server has delivered everything the board queued so far.
    bool sync() { return command("ping") == "ok"; }

    uint8_t rec[128];
};

TEST_F(TransportTest, RequestRoundTripCarriesArgumentsBothWays) {
    int fd = open_dev("/dev/vpdspctl2");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    uint32_t tone = 0x80808006;
    ASSERT_EQ(dev_ioctl(fd, VPDSP_GEN_TONE, &tone), 0);
    auto r = b.requests(2, VPDSP_GEN_TONE);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].word(), tone);

    // The four fields of the GPIO write travel whole, though the code's size says 4 bytes.
    wiring w = b.get_wiring(2);
    // The pin number is split into a 16-bit group and a mask within it: pin 37 would give group 2
    // and mask 0x20. The same mask goes into the second and third fields.
    uint16_t wr[4] = {uint16_t(w.hook_pin >> 4), uint16_t(1 << (w.hook_pin & 15)),
                      uint16_t(1 << (w.hook_pin & 15)), 0};
    ASSERT_EQ(dev_ioctl(fd, VPDSP_GPIO_WRITE, wr), 0);
    EXPECT_TRUE(b.off_hook(2));
    // The state word comes back in the second field.
    uint16_t rd[2] = {0xa0, 0};
    ASSERT_EQ(dev_ioctl(fd, VPDSP_GPIO_READ, rd), 0);
    EXPECT_EQ(rd[1], b.gpio_word(1));
    EXPECT_EQ((rd[1] >> w.loop_n) & 1, 0);
    // So do the six bytes of the caller-ID receiver.
    uint8_t cid[6] = {1, 0, 0, 13, 1, 0};
    ASSERT_EQ(dev_ioctl(fd, VPDSP_CID_RX, cid), 0);
    EXPECT_TRUE(b.cid_rx(2));
    // A null argument is carried as such: the request succeeds and the board records null_arg
    // instead of a word.
    EXPECT_EQ(dev_ioctl(fd, VPDSP_GEN_DTMF, nullptr), 0);
    EXPECT_TRUE(b.requests(2, VPDSP_GEN_DTMF).at(0).null_arg);

    uint32_t zero = 0;
    EXPECT_EQ(dev_ioctl(fd, 0x40045699, &zero), -1);
    EXPECT_EQ(errno, EINVAL);

    int g = open_dev("/dev/gpio", O_RDWR);
    ASSERT_GE(g, 0);
    b.set_pin_level(40, 0);
    // Byte 0 is the pin and byte 4 the level. The level starts as 0xff, so a 0 afterwards must
    // have come from the board.
    uint8_t pin[8] = {40, 0, 0, 0, 0xff, 0, 0, 0};
    ASSERT_EQ(dev_ioctl(g, GPIO_REQ_READ, pin), 0);
    EXPECT_EQ(pin[4], 0);
    uint8_t led[8] = {w.led, 0, 0, 0, 1, 0, 0, 0};
    ASSERT_EQ(dev_ioctl(g, GPIO_REQ_WRITE, led), 0);
    EXPECT_EQ(b.led_level(w.led), 1);
}

TEST_F(TransportTest, DescriptorIsReadableExactlyWhileRecordsArePending) {
    int fd = open_dev("/dev/vpdspctl0");
    ASSERT_GE(fd, 0);
    // No record was pushed yet, so no wait is needed; the read must give EAGAIN instead of
    // blocking.
    EXPECT_FALSE(readable(fd, 0));
    EXPECT_EQ(dev_read(fd, rec, sizeof rec), -1);
    EXPECT_EQ(errno, EAGAIN);

    uint8_t key[8] = {DSP_EV_KEY, 0, 0, 0, 0x34, 0x12, 11, 0};
    // Longer than the key record, so a read that ran the two together or split them wrongly would
    // show in the lengths.
    uint8_t ring[12] = {DSP_EV_RING, 0, 0, 0, 0, 0, 0, 0, 1};
    b.push_record(0, key, sizeof key);
    b.push_record(0, ring, sizeof ring);
    ASSERT_TRUE(sync());  // both records delivered
    ASSERT_TRUE(readable(fd, 0));
    ASSERT_EQ(dev_read(fd, rec, sizeof rec), 8);  // one record per read
    EXPECT_EQ(std::memcmp(rec, key, 8), 0);
    ASSERT_TRUE(readable(fd, 0));
    // Only 4 of the 12 bytes are taken and the rest is discarded with the record, which is why the
    // descriptor is quiet right after.
    ASSERT_EQ(dev_read(fd, rec, 4), 4);  // a short read takes the start of the record
    EXPECT_EQ(rec[0], DSP_EV_RING);
    EXPECT_FALSE(readable(fd, 0));

    // Other lines' records do not reach this descriptor.
    int fd1 = open_dev("/dev/vpdspctl1");
    ASSERT_GE(fd1, 0);
    b.push_record(1, key, sizeof key);
    ASSERT_TRUE(readable(fd1, DEADLINE_MS));
    EXPECT_FALSE(readable(fd, 0));
}

TEST_F(TransportTest, RecordsAndRepliesKeepTheirOrder) {
    int fd = open_dev("/dev/vpdspctl3");
    ASSERT_GE(fd, 0);
    for (int i = 0; i < 100; ++i) {
        uint8_t r[8] = {DSP_EV_KEY, 0, 0, 0, uint8_t(i), 0, uint8_t(i % 12), 0};
        b.push_record(3, r, sizeof r);
    }
    // A record queued before a request is readable when the request returns.
    uint32_t v = 0;
    ASSERT_EQ(dev_ioctl(fd, VPDSP_MUTE, &v), 0);
    for (int i = 0; i < 100; ++i) {
        // No sync() and no wait: the return of the request alone must guarantee that all earlier
        // records are there.
        ASSERT_TRUE(readable(fd, 0)) << i;
        ASSERT_EQ(dev_read(fd, rec, sizeof rec), 8);
        EXPECT_EQ(rec[4], i);
    }
    EXPECT_FALSE(readable(fd, 0));
}

TEST_F(TransportTest, RecordsTheReaderHasNoRoomForYetWaitInOrder) {
    // More records than an event socket holds, while the daemon is busy elsewhere.
    int fd = open_dev("/dev/vpdspctl3");
    ASSERT_GE(fd, 0);
    constexpr int COUNT = 600;
    for (int i = 0; i < COUNT; ++i) {
        // The index needs two bytes here: 599 is 0x257, stored as 0x57 and 0x02. The key field
        // stays within 0 to 11.
        uint8_t r[8] = {DSP_EV_KEY, 0, 0, 0, uint8_t(i), uint8_t(i >> 8), uint8_t(i % 12), 0};
        b.push_record(3, r, sizeof r);
    }
    // Nothing has been read yet, so the server must still answer a ping while records wait for
    // room.
    ASSERT_TRUE(sync());
    for (int i = 0; i < COUNT; ++i) {
        // Waiting records can move on only as the reads make room, so each one gets the full
        // deadline.
        ASSERT_TRUE(readable(fd, DEADLINE_MS)) << "record " << i << " lost";
        ASSERT_EQ(dev_read(fd, rec, sizeof rec), 8);
        ASSERT_EQ(simtest::rd16(rec + 4), i);
    }
    // Flushes whatever might still be under way, so that a record delivered twice would be seen by
    // the next check.
    ASSERT_TRUE(sync());
    EXPECT_FALSE(readable(fd, 0));
}

TEST_F(TransportTest, BoardRunsInRealTimeBehindTheSockets) {
    int fd = open_dev("/dev/vpdspctl0");
    ASSERT_GE(fd, 0);
    uint32_t input = 0;
    ASSERT_EQ(dev_ioctl(fd, VPDSP_RING_INPUT, &input), 0);
    ASSERT_TRUE(b.ring(0));
    ASSERT_TRUE(readable(fd, DEADLINE_MS));
    // More than 8 bytes are needed, because byte 8 is examined below.
    ASSERT_GT(dev_read(fd, rec, sizeof rec), 8);
    EXPECT_EQ(rec[0], DSP_EV_RING);
    EXPECT_NE(rec[8], 0);
    // The DTMF completion follows the tone time on the real clock.
    b.set_dtmf_time(30);
    // The ring is stopped and its records are drained, so that the next record can only be the
    // DTMF completion.
    b.stop_ring(0);
    ASSERT_TRUE(sync());
    while (readable(fd, 0)) dev_read(fd, rec, sizeof rec);
    auto t0 = std::chrono::steady_clock::now();
    uint32_t digit = 0x8105;
    ASSERT_EQ(dev_ioctl(fd, VPDSP_GEN_DTMF, &digit), 0);
    ASSERT_TRUE(readable(fd, DEADLINE_MS));
    // The bound is a little below the 30 ms tone time to allow for timer rounding; a slow machine
    // only makes the wait longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
    ASSERT_GT(dev_read(fd, rec, sizeof rec), 0);
    EXPECT_EQ(rec[0], DSP_EV_DTMF_DONE);
}

TEST_F(TransportTest, FaultsReachTheCaller) {
    int fd = open_dev("/dev/vpdspctl1");
    ASSERT_GE(fd, 0);
    b.fail_next(1, ETIMEDOUT);
    uint32_t tone = 0;
    EXPECT_EQ(dev_ioctl(fd, VPDSP_GEN_TONE, &tone), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    // The injected failure is used up by one request, so the same call now succeeds.
    EXPECT_EQ(dev_ioctl(fd, VPDSP_GEN_TONE, &tone), 0);

    b.fail_reads(1, 2);
    uint8_t key[8] = {DSP_EV_KEY};
    b.push_record(1, key, sizeof key);
    // A failing read does not consume the record: the descriptor stays readable, and the third
    // read delivers it whole.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(readable(fd, DEADLINE_MS));
        EXPECT_EQ(dev_read(fd, rec, sizeof rec), -1);
        EXPECT_EQ(errno, EIO);
    }
    ASSERT_TRUE(readable(fd, DEADLINE_MS));
    EXPECT_EQ(dev_read(fd, rec, sizeof rec), 8);
}

TEST_F(TransportTest, MissingDeviceHasNoSocket) {
    b.set_missing({dev_kind::control, 2});
    // The ping's answer shows that the server has acted on the change before the file system is
    // looked at.
    ASSERT_TRUE(sync());
    struct stat st;
    EXPECT_NE(::stat(env.path("/dev/vpdspctl2").c_str(), &st), 0);
    EXPECT_EQ(open_dev("/dev/vpdspctl2"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_GE(open_dev("/dev/vpdspctl3"), 0);

    b.set_missing({dev_kind::control, 2}, false);
    ASSERT_TRUE(sync());
    EXPECT_GE(open_dev("/dev/vpdspctl2"), 0);
}

TEST_F(TransportTest, ReloadDropsTheGroupsOpeningsAndAnswersWhenItIsBack) {
    int old0 = open_dev("/dev/vpdspctl0");
    int data0 = open_dev("/dev/vpdsp0", O_RDWR);
    int fd5 = open_dev("/dev/vpdspctl5");
    ASSERT_GE(old0, 0);
    ASSERT_GE(data0, 0);
    ASSERT_GE(fd5, 0);
    ASSERT_EQ(server.connections(), 3);

    EXPECT_EQ(command("reload 3"), "error: reload needs group 1 or 2");
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(command("reload 1 200"), "ok");
    // Slightly less than the 200 ms asked for, to allow for clock rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);  // answered once it is back
    EXPECT_TRUE(b.group_up(1));
    EXPECT_EQ(server.connections(), 1);

    uint32_t v = 0;
    EXPECT_EQ(dev_ioctl(old0, VPDSP_MUTE, &v), -1);
    EXPECT_EQ(errno, ENODEV);
    uint8_t frame[128] = {1};
    EXPECT_EQ(dev_write(data0, frame, sizeof frame), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_FALSE(readable(old0, 0));  // the old descriptor stays quiet
    EXPECT_EQ(dev_ioctl(fd5, VPDSP_MUTE, &v), 0);

    close_dev(old0);
    int new0 = open_dev("/dev/vpdspctl0");
    ASSERT_GE(new0, 0);
    EXPECT_EQ(dev_ioctl(new0, VPDSP_MUTE, &v), 0);

    // While the group is away, openings are refused.
    b.reload(2, 60000);
    ASSERT_TRUE(sync());
    EXPECT_EQ(open_dev("/dev/vpdspctl4"), -1);
    EXPECT_EQ(errno, ENODEV);
    EXPECT_EQ(dev_ioctl(fd5, VPDSP_MUTE, &v), -1);
}

TEST_F(TransportTest, OpeningBegunJustBeforeAReloadServesTheReloadedGroup) {
    // Connected before the reload, hello after it: the opening belongs to the fresh DSP, so the
    // server must not drop it with the group's old openings.
    int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, env.path("/dev/vpdspctl1").c_str());
    // Connected by hand, because dev_open sends its hello and waits for the answer, leaving no gap
    // for a reload.
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_TRUE(sync());  // accepted
    b.reload(1);
    ASSERT_TRUE(sync());  // the server has seen the reload

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    simwire::request h{};
    h.magic = simwire::MAGIC;
    h.op = simwire::OP_HELLO;
    // The hello carries one end of the pair to the server. Sending duplicates the descriptor, so
    // the local copy can be closed at once.
    ASSERT_EQ(simwire::send_with_fd(s, &h, sizeof h, pair[1]), ssize_t(sizeof h));
    ::close(pair[1]);
    simwire::reply rep{};
    // A connection the server dropped also polls as readable; the length received below tells an
    // answer from an end of file.
    ASSERT_TRUE(readable(s, DEADLINE_MS));
    EXPECT_EQ(::recv(s, &rep, sizeof rep, 0), ssize_t(sizeof rep)) << "dropped, not answered";
    EXPECT_EQ(rep.result, 0);
    EXPECT_TRUE(b.ctl_open(1));
    ::close(s);
    ::close(pair[0]);
}

TEST_F(TransportTest, DataDeviceTakesWholeFrames) {
    int fd = open_dev("/dev/vpdsp4", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t start = PLAY_MODE_START;
    ASSERT_EQ(dev_ioctl(fd, VPDSP_PLAY_MODE, &start), 0);
    EXPECT_TRUE(b.playing(4));
    // The 80 bytes of audio start with this frame's 0x22 and 0x11 swapped, as the checks below
    // show.
    uint8_t frame[128] = {1, 0, 40, 0, 40, 0, 0x22, 0x11};
    EXPECT_EQ(dev_write(fd, frame, sizeof frame), 128);
    EXPECT_EQ(dev_write(fd, frame, 64), -1);
    EXPECT_EQ(errno, EINVAL);
    // The refused half frame was not counted.
    EXPECT_EQ(b.frames(4), 1);
    auto audio = b.audio(4);
    ASSERT_EQ(audio.size(), 80u);
    EXPECT_EQ(audio[0], 0x11);
    EXPECT_EQ(audio[1], 0x22);
    close_dev(fd);
    // The server learns of the close through its socket, so the playback state is checked only
    // after a ping.
    ASSERT_TRUE(sync());
    EXPECT_FALSE(b.playing(4));  // closing the data device ends playback
}

TEST_F(TransportTest, StoppedBoardFailsRequestsAndReads) {
    int fd = open_dev("/dev/vpdspctl0");
    ASSERT_GE(fd, 0);
    server.stop();
    uint32_t v = 0;
    EXPECT_EQ(dev_ioctl(fd, VPDSP_MUTE, &v), -1);
    EXPECT_EQ(errno, ENODEV);
    // Unlike after a group reload, the descriptor becomes readable, so a caller waiting in poll
    // wakes and gets EIO.
    ASSERT_TRUE(readable(fd, DEADLINE_MS));
    EXPECT_EQ(dev_read(fd, rec, sizeof rec), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(dev_open("/dev/vpdspctl1", O_RDWR), -1);
}

TEST_F(TransportTest, UnknownCommandsGoToTheHandler) {
    EXPECT_EQ(command("far 0 answer"), "error: unknown command far");
    // The handler receives the whole line, and what it returns is the reply.
    server.set_command_handler([&](const std::string &line) {
        b.far_answer(0);
        return "did " + line;
    });
    EXPECT_EQ(command("far 0 answer"), "did far 0 answer");
}

}  // namespace

namespace {

// A board that answers the first request twice: first with the late reply of a request that
// timed out before (an older sequence number), then with its own.
TEST(TransportLateReply, ReplyOfAnEarlierRequestIsNotTakenForTheCurrentOne) {
    test_env env;
    std::string path = env.path("/dev/vpdspctl0");
    int lst = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(lst, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Listening starts before the thread and before dev_open, so the client's connect cannot come
    // too early.
    ASSERT_EQ(::listen(lst, 1), 0);

    std::thread fake([lst] {
        int c = ::accept(lst, nullptr, nullptr);
        if (c < 0) return;
        // Builds a reply header followed by a 4-byte argument whose second field is the state
        // word, as a GPIO read expects.
        auto answer = [c](uint32_t seq, int result, int error, uint16_t state) {
            alignas(8) uint8_t out[sizeof(simwire::reply) + 4] = {};
            simwire::reply r{};
            r.result = result;
            r.error = error;
            r.seq = seq;
            r.len = 4;
            std::memcpy(out, &r, sizeof r);
            uint16_t arg[2] = {0xa0, state};
            std::memcpy(out + sizeof r, arg, sizeof arg);
            ::send(c, out, sizeof out, MSG_NOSIGNAL);
        };
        alignas(8) uint8_t in[sizeof(simwire::request) + simwire::MAX_DATA];
        int ev;
        if (simwire::recv_with_fd(c, in, sizeof in, &ev) < ssize_t(sizeof(simwire::request)))
            return;
        simwire::request q;
        std::memcpy(&q, in, sizeof q);
        answer(q.seq, 0, 0, 0);  // the hello
        if (::recv(c, in, sizeof in, 0) >= ssize_t(sizeof q)) {
            std::memcpy(&q, in, sizeof q);
            // Taking this one for the answer would make the call fail with EIO; only the sequence
            // number, one too low, tells them apart.
            answer(q.seq - 1, -1, EIO, 0xdead);
            answer(q.seq, 0, 0, 0x1234);
        }
        // Keeps the connection and the event descriptor open until dev_close, so the client never
        // sees them vanish during its request.
        char end;
        ::recv(c, &end, 1, 0);  // until the client closes
        ::close(c);
        if (ev >= 0) ::close(ev);
    });

    int fd = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
    // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
    // process.
    EXPECT_GE(fd, 0) << std::strerror(errno);
    if (fd >= 0) {
        uint16_t arg[2] = {0xa0, 0};
        EXPECT_EQ(dev_ioctl(fd, VPDSP_GPIO_READ, arg), 0) << std::strerror(errno);
        EXPECT_EQ(arg[1], 0x1234);
        dev_close(fd);
    }
    ::shutdown(lst, SHUT_RDWR);
    // The shutdown above wakes an accept still waiting when no client connected, so the join
    // cannot hang on it.
    fake.join();
    ::close(lst);
}

}  // namespace
