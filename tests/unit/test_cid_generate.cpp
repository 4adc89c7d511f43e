// Caller-ID generation: the MDMF message and its room checks, the 10-bit characters of the
// bit stream, the bit frames on the data device, and the call-waiting alert with its
// acknowledgement.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cid/cid_callwaiting.h"
#include "cid/cid_generate.h"
#include "fake_driver.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

bytes message_of(const cid_message &m) {
    return bytes(m.msg_bytes, m.msg_bytes + m.msg_size);
}

bytes text(const std::string &s) {
    return bytes(s.begin(), s.end());
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

uint8_t checksum_of(const bytes &m) {
    unsigned sum = 0;
    for (uint8_t b : m) sum += b;
    return uint8_t(0x100 - (sum & 0xff));
}

// Every bit of a transmission, generated call by call, and the count of each call.
struct stream {
    std::vector<int> bits;
    std::vector<int> counts;
};

stream generate_all(cid_message *m) {
    stream s;
    for (int guard = 0; guard < 1000; ++guard) {
        uint8_t out[8] = {};
        int n = vpCidGenerate(m, out);
        if (n == 0) break;
        s.counts.push_back(n);
        EXPECT_EQ(out[0] | out[1] << 8, n);
        for (int i = 0; i < n; ++i) s.bits.push_back((out[2 + i / 8] >> (i % 8)) & 1);
        for (int i = n; i < 48; ++i) EXPECT_EQ((out[2 + i / 8] >> (i % 8)) & 1, 0) << "bit " << i;
    }
    return s;
}

// Reads the stream back as characters: start slot, 8 data bits least significant first, stop.
struct character {
    int start;
    uint8_t value;
    int stop;
};
std::vector<character> characters(const std::vector<int> &bits) {
    std::vector<character> out;
    for (std::size_t i = 0; i + 10 <= bits.size(); i += 10) {
        character c{bits[i], 0, bits[i + 9]};
        for (int b = 0; b < 8; ++b) c.value = uint8_t(c.value | bits[i + 1 + b] << b);
        out.push_back(c);
    }
    return out;
}

TEST(CidMessage, ParametersRoomChecksAndChecksum) {
    const std::string n93(93, '5'), n94(94, '5'), a95(95, 'A'), a96(96, 'A');
    struct row {
        const char *what;
        const char *date;
        const char *number;
        const char *name;
        int result;
        bytes body;  // the message without its checksum; empty when refused
    } rows[] = {
        {"date, number and name", "01020304", "5551234", "BOB", 0,
         cat({{0x80, 24, 0x01, 8},
              text("01020304"),
              {0x02, 7},
              text("5551234"),
              {0x07, 3},
              text("BOB")})},
        {"empty name leaves out 0x07", "01020304", "5551234", "", 0,
         cat({{0x80, 19, 0x01, 8}, text("01020304"), {0x02, 7}, text("5551234")})},
        {"null texts are empty", nullptr, "5551234", nullptr, 0,
         cat({{0x80, 9, 0x02, 7}, text("5551234")})},
        {"all empty", "", "", "", 0, {0x80, 0}},
        {"93-digit number fits", "", n93.c_str(), "", 0, cat({{0x80, 95, 0x02, 93}, text(n93)})},
        {"94 digits: the empty name has no room", "", n94.c_str(), "", -1, {}},
        {"a name alone fills all 100 bytes", "", "", a95.c_str(), 0,
         cat({{0x80, 97, 0x07, 95}, text(a95)})},
        {"a name of 96", "", "", a96.c_str(), -1, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        cid_message m{};
        m.frames_sent = 7;
        ASSERT_EQ(vpCidInit(&m, 1, 0, r.date, r.number, r.name), r.result);
        if (r.result != 0) {
            uint8_t out[8] = {};
            EXPECT_EQ(vpCidGenerate(&m, out), 0) << "a refused record generates nothing";
            continue;
        }
        bytes want = r.body;
        want.push_back(checksum_of(r.body));
        EXPECT_EQ(message_of(m), want);
        EXPECT_EQ(m.frames_sent, 0);
        unsigned sum = 0;
        for (uint8_t b : message_of(m)) sum += b;
        EXPECT_EQ(sum % 256, 0u);
    }
    // The all-empty message is exactly 0x80, 0, 0x80; the first row is 27 bytes long.
    cid_message m{};
    ASSERT_EQ(vpCidInit(&m, 0, 0, "", "", ""), 0);
    EXPECT_EQ(message_of(m), (bytes{0x80, 0, 0x80}));
    ASSERT_EQ(vpCidInit(&m, 0, 0, "01020304", "5551234", "BOB"), 0);
    EXPECT_EQ(m.msg_size, 27);
    EXPECT_EQ(vpCidInit(nullptr, 0, 0, "", "", ""), -1);
}

TEST(CidMessage, AnUnterminatedTextIsNotReadPastTheRoomLeft) {
    test_env env;
    // Exactly 100 bytes and no terminating zero: under the address sanitizer a read past the
    // buffer would end the test.
    std::unique_ptr<char[]> raw(new char[CID_MSG_MAX]);
    std::memset(raw.get(), '7', CID_MSG_MAX);
    cid_message m{};
    EXPECT_EQ(vpCidInit(&m, 0, 0, "", raw.get(), ""), -1);
    EXPECT_TRUE(env.logged("FSK format: 0"));
}

TEST(CidBits, EveryCharacterIsTenBitsAndATransmissionHasItsSegments) {
    const std::string n83(83, '9');  // with the date: a message of 98 bytes
    struct row {
        const char *what;
        int type2;
        const char *number;
        const char *name;
        int lead_chars;  // seizure + mark characters before the message
    } rows[] = {
        {"type 1, number and name", 0, "5551234", "ALICE", 30 + 18},
        {"type 1, empty message", 0, "", "", 30 + 18},
        {"type 1, 98-byte message", 0, n83.c_str(), "", 30 + 18},
        {"type 2, number and name", 1, "5551234", "ALICE", 30},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        cid_message m{};
        ASSERT_EQ(vpCidInit(&m, 0, r.type2, "12312359", r.number, r.name), 0);
        bytes msg = message_of(m);
        stream s = generate_all(&m);
        int total = (r.type2 ? 300 : 300 + 180) + 10 * int(msg.size()) + 30;
        ASSERT_EQ(int(s.bits.size()), total);
        for (std::size_t i = 0; i + 1 < s.counts.size(); ++i) EXPECT_EQ(s.counts[i], 36);
        EXPECT_EQ(s.counts.back(), total % 36 ? total % 36 : 36);

        auto chars = characters(s.bits);
        ASSERT_EQ(chars.size(), std::size_t(r.lead_chars) + msg.size() + 3);
        std::size_t c = 0;
        if (!r.type2) {
            // Channel seizure: continuous alternation, starting with 0.
            for (int i = 0; i < 300; ++i) ASSERT_EQ(s.bits[i], i % 2) << "seizure bit " << i;
            c = 30;
        }
        for (; c < std::size_t(r.lead_chars); ++c) {
            EXPECT_EQ(chars[c].start, 1);
            EXPECT_EQ(chars[c].value, 0xff);
            EXPECT_EQ(chars[c].stop, 1);
        }
        for (std::size_t k = 0; k < msg.size(); ++k, ++c) {
            SCOPED_TRACE("message byte " + std::to_string(k));
            EXPECT_EQ(chars[c].start, 0);
            EXPECT_EQ(chars[c].value, msg[k]);
            EXPECT_EQ(chars[c].stop, 1);
        }
        for (; c < chars.size(); ++c) {
            EXPECT_EQ(chars[c].start, 1);
            EXPECT_EQ(chars[c].value, 0xff);
        }
        // Finished: nothing more, and the caller's buffer is left as it was.
        uint8_t out[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
        EXPECT_EQ(vpCidGenerate(&m, out), 0);
        EXPECT_EQ(bytes(out, out + 8), bytes(8, 0xaa));
        EXPECT_EQ(m.gen_state, CID_DONE);
    }
}

TEST(CidBits, AFreshRecordStartsWithoutItsCallerClearingBitSeven) {
    cid_message a{}, b{};
    ASSERT_EQ(vpCidInit(&a, 0, 0, "", "5551234", ""), 0);
    ASSERT_EQ(vpCidInit(&b, 0, 0, "", "5551234", ""), 0);
    EXPECT_EQ(a.gen_state, CID_NOT_STARTED | CID_SEIZURE);
    b.gen_state &= uint8_t(~CID_NOT_STARTED);
    EXPECT_EQ(generate_all(&a).bits, generate_all(&b).bits);
}

// A driver that fails the data-device write of one frame.
class failing_write_driver : public fake_driver {
  public:
    ssize_t write(int fd, const void *buf, std::size_t n) override {
        if (++writes == fail_at) {
            errno = EIO;
            return -1;
        }
        return fake_driver::write(fd, buf, n);
    }
    int writes = 0;
    int fail_at = 0;  // 0: none fails
};

class CidFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        fd = dev_open("/dev/vpdsp3", O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { dev_close(fd); }
    const std::vector<bytes> &frames() { return drv.frames[3]; }

    test_env env;
    failing_write_driver drv;
    int fd = -1;
};

TEST_F(CidFrames, HeadersSequenceAndTimestampCarryTheBits) {
    EXPECT_EQ(sendCidData(fd, 0, 2, "01020304", "5551234", "BOB"), AUDIO_FRAME_SIZE);
    EXPECT_TRUE(env.logged("generating CID: 01020304 5551234 BOB"));
    EXPECT_TRUE(env.logged("FSK format: 2"));
    int total = 300 + 180 + 10 * 27 + 30;
    ASSERT_EQ(int(frames().size()), (total + 35) / 36);
    std::vector<int> bits;
    for (std::size_t i = 0; i < frames().size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const bytes &f = frames()[i];
        ASSERT_EQ(f.size(), std::size_t(AUDIO_FRAME_SIZE));
        int count = f[6] | f[7] << 8;
        EXPECT_EQ(f[0] | f[1] << 8, 0x00fe);
        EXPECT_EQ(f[2], 1 + (count + 15) / 16);
        EXPECT_EQ(f[3], uint8_t(i));
        EXPECT_EQ(f[4] | f[5] << 8, 240 * int(i));
        EXPECT_EQ(count, i + 1 < frames().size() ? 36 : total % 36);
        for (int b = 0; b < count; ++b) bits.push_back((f[8 + b / 8] >> (b % 8)) & 1);
        for (std::size_t k = 8 + std::size_t(count + 7) / 8; k < f.size(); ++k)
            ASSERT_EQ(f[k], 0) << "byte " << k;
    }
    cid_message m{};
    ASSERT_EQ(vpCidInit(&m, 0, 0, "01020304", "5551234", "BOB"), 0);
    EXPECT_EQ(bits, generate_all(&m).bits);
}

TEST_F(CidFrames, ARefusedMessageOrAFailedWriteSendsNoMore) {
    std::string too_long(94, '1');
    EXPECT_EQ(sendCidData(fd, 0, 0, "", too_long.c_str(), ""), -1);
    EXPECT_TRUE(frames().empty());

    drv.fail_at = 3;
    errno = 0;
    EXPECT_EQ(sendCidData(fd, 1, 0, "01020304", "5551234", "BOB"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(frames().size(), 2u) << "the frames after the failed one are not sent";
}

// A driver that notes the manual-clock time of every request.
class timed_driver : public fake_driver {
  public:
    int ioctl(int fd, unsigned long code, void *arg) override {
        times.push_back(fw_now_ms());
        return fake_driver::ioctl(fd, code, arg);
    }
    std::vector<int64_t> times;
};

class CallWaiting : public ::testing::Test {
  protected:
    void SetUp() override {
        fd = dev_open("/dev/vpdspctl5", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override { dev_close(fd); }
    static bytes key_record(uint8_t code) { return {DSP_EV_KEY, 0, 0, 0, 0x10, 0, code, 0}; }

    test_env env;
    timed_driver drv;
    int fd = -1;
};

TEST_F(CallWaiting, TheTwoDescriptorsAreLaidOutAsTheDriverReadsThem) {
    uint8_t sas[28], cas[28];
    tone_desc_bytes(sas_tone_desc, sas);
    tone_desc_bytes(cas_tone_desc, cas);
    EXPECT_EQ(bytes(sas, sas + 28), (bytes{6, 0, 2,   1, 0, 0, 150, 0, 44, 1, 0,  0, 0, 0,
                                           0, 0, 184, 1, 0, 0, 0,   0, 0,  0, 12, 0, 0, 0}));
    EXPECT_EQ(bytes(cas, cas + 28), (bytes{7, 0, 1,    1, 100,  0,    0, 0, 0, 0, 0,  0,  0, 0,
                                           0, 0, 0x52, 8, 0xbe, 0x0a, 0, 0, 0, 0, 12, 12, 0, 0}));
}

TEST_F(CallWaiting, AlertThenAcknowledgement) {
    ASSERT_TRUE(drv.push_event(5, key_record(KEY_TE_ACK)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(callwaiting(fd), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("read result:8 msg->type:0xea\n"), std::string::npos) << out;
    EXPECT_NE(out.find("readTEACK success!\n"), std::string::npos) << out;

    ASSERT_EQ(drv.requests.size(), 4u);
    EXPECT_EQ(drv.requests[0].code, VPDSP_TONE_DESC);
    EXPECT_EQ(drv.requests[0].half(0), 6);
    EXPECT_EQ(drv.requests[1].code, VPDSP_TONE_DESC);
    EXPECT_EQ(drv.requests[1].half(0), 7);
    EXPECT_EQ(drv.requests[2].code, VPDSP_GEN_TONE);
    EXPECT_EQ(drv.requests[2].word(), 0x80000006u);
    EXPECT_EQ(drv.requests[3].code, VPDSP_GEN_TONE);
    EXPECT_EQ(drv.requests[3].word(), 0x80000007u);
    EXPECT_EQ(drv.times[3] - drv.times[2], 500);
}

TEST_F(CallWaiting, ReadTeAckRefusesOtherRecordsAndGivesUpAfterFiveSeconds) {
    struct row {
        const char *what;
        bytes record;  // empty: nothing comes
        int result;
        int64_t waited_ms;
        const char *printed;
    } rows[] = {
        {"the acknowledgement key", key_record(14), 1, 0, "readTEACK success!"},
        {"another key", key_record(5), -1, 0, "msg->payload[0]: 0x5"},
        {"another record with 14 at byte 6",
         {DSP_EV_RING, 0, 0, 0, 0, 0, 14, 0},
         -1,
         0,
         "msg->type:0xef"},
        {"a short record", {DSP_EV_KEY, 0, 0}, -1, 0, "read result:3"},
        {"nothing at all", {}, -1, 5055, nullptr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (!r.record.empty()) {
            ASSERT_TRUE(drv.push_event(5, r.record));
        }
        uint8_t buf[128] = {};
        int64_t t0 = fw_now_ms();
        testing::internal::CaptureStdout();
        EXPECT_EQ(readTEACK(fd, buf, sizeof buf), r.result);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(fw_now_ms() - t0, r.waited_ms);
        if (r.printed) {
            EXPECT_NE(out.find(r.printed), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
}

TEST_F(CallWaiting, AFailedRequestOrNoAcknowledgementIsReported) {
    struct row {
        const char *what;
        unsigned long fail_code;  // 0: no request fails
        std::size_t requests;
        const char *message;
    } rows[] = {
        {"descriptor refused", VPDSP_TONE_DESC, 1, "cannot set tone descriptor #6: "},
        {"tone refused", VPDSP_GEN_TONE, 3, "cannot gen tone "},
        {"no acknowledgement", 0, 4, "cannot read TE-ACK \n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        drv.requests.clear();
        if (r.fail_code) drv.fail_next(EIO, r.fail_code);
        testing::internal::CaptureStderr();
        EXPECT_EQ(callwaiting(fd), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        EXPECT_EQ(drv.requests.size(), r.requests);
    }
}

}  // namespace
