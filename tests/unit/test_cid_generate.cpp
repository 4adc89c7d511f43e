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
#include "platform/fw_internal.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes msg_size bytes, checksum included, and not the whole fixed array, whose remainder is not
// part of the message.
bytes message_of(const cid_message &m) {
    return bytes(m.msg_bytes, m.msg_bytes + m.msg_size);
}

// Copies the characters without a terminating zero, as they stand in a message parameter.
bytes text(const std::string &s) {
    return bytes(s.begin(), s.end());
}

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The checksum is the value that brings the sum of the whole message to a multiple of 256. For
// 0x80, 0 the sum is 0x80 and the checksum 0x80. If the sum is already a multiple, 0x100 is cut to
// 0 by the cast.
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

// Calls the generator until it returns 0, as a sender would, and checks the layout of each block
// on the way. The record is used up afterwards, so a message must be copied out before if it is
// needed.
stream generate_all(cid_message *m) {
    stream s;
    // The limit ends the loop if the generator never reports that it is finished. The
    // transmissions in these tests need far fewer calls.
    for (int guard = 0; guard < 1000; ++guard) {
        uint8_t out[8] = {};
        int n = vpCidGenerate(m, out);
        if (n == 0) break;
        s.counts.push_back(n);
        // The first two bytes repeat the returned count, low byte first. The remaining six have
        // room for 48 bits.
        EXPECT_EQ(out[0] | out[1] << 8, n);
        // Bits are packed least significant first: bit 10 of a block is bit 2 of out[3]. The loop
        // after this one requires the unused bits up to 48 to be zero.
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
// Cuts the stream into groups of ten slots and drops an incomplete group at the end, so callers
// check the total length separately.
std::vector<character> characters(const std::vector<int> &bits) {
    std::vector<character> out;
    for (std::size_t i = 0; i + 10 <= bits.size(); i += 10) {
        character c{bits[i], 0, bits[i + 9]};
        // Slot 1 + b carries bit b. The byte 0x80 is therefore sent as 0, then seven zeros and a
        // one, then the stop bit 1.
        for (int b = 0; b < 8; ++b) c.value = uint8_t(c.value | bits[i + 1 + b] << b);
        out.push_back(c);
    }
    return out;
}

TEST(CidMessage, ParametersRoomChecksAndChecksum) {
    // The lengths sit on both sides of the 100-byte limit. With 93 digits, 2 + 2 + 93 = 97 bytes
    // are used, leaving three for the empty name's type and length and the checksum; 94 digits
    // leave two. A name alone takes 2 + 2 + 95 + 1 = 100, so 96 characters are refused.
    const std::string n93(93, '5'), n94(94, '5'), a95(95, 'A'), a96(96, 'A');
    struct row {
        const char *what;
        const char *date;
        const char *number;
        const char *name;
        int result;
        // The second byte is the length of all parameters. In the first row it is 24: 2 + 8 for
        // the date, 2 + 7 for the number and 2 + 3 for the name.
        bytes body;  // the message without its checksum; empty when refused
    } rows[] = {
        {.what = "date, number and name",
         .date = "01020304",
         .number = "5551234",
         .name = "BOB",
         .result = 0,
         .body = cat({{0x80, 24, 0x01, 8},
                      text("01020304"),
                      {0x02, 7},
                      text("5551234"),
                      {0x07, 3},
                      text("BOB")})},
        {.what = "empty name leaves out 0x07",
         .date = "01020304",
         .number = "5551234",
         .name = "",
         .result = 0,
         .body = cat({{0x80, 19, 0x01, 8}, text("01020304"), {0x02, 7}, text("5551234")})},
        {.what = "null texts are empty",
         .date = nullptr,
         .number = "5551234",
         .name = nullptr,
         .result = 0,
         .body = cat({{0x80, 9, 0x02, 7}, text("5551234")})},
        {.what = "all empty", .date = "", .number = "", .name = "", .result = 0, .body = {0x80, 0}},
        {.what = "93-digit number fits",
         .date = "",
         .number = n93.c_str(),
         .name = "",
         .result = 0,
         .body = cat({{0x80, 95, 0x02, 93}, text(n93)})},
        {.what = "94 digits: the empty name has no room",
         .date = "",
         .number = n94.c_str(),
         .name = "",
         .result = -1,
         .body = {}},
        {.what = "a name alone fills all 100 bytes",
         .date = "",
         .number = "",
         .name = a95.c_str(),
         .result = 0,
         .body = cat({{0x80, 97, 0x07, 95}, text(a95)})},
        {.what = "a name of 96",
         .date = "",
         .number = "",
         .name = a96.c_str(),
         .result = -1,
         .body = {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        cid_message m{};
        // A leftover value, to show below that a successful initialisation resets the frame
        // counter.
        m.frames_sent = 7;
        ASSERT_EQ(vpCidInit(&m, 1, 0, r.date, r.number, r.name), r.result);
        if (r.result != 0) {
            uint8_t out[8] = {};
            // A caller that ignores the error and generates anyway must get no bits, since the
            // message is incomplete.
            EXPECT_EQ(vpCidGenerate(&m, out), 0) << "a refused record generates nothing";
            continue;
        }
        bytes want = r.body;
        want.push_back(checksum_of(r.body));
        EXPECT_EQ(message_of(m), want);
        EXPECT_EQ(m.frames_sent, 0);
        // Checks the sum directly, independently of the helper that computed the expected
        // checksum.
        unsigned sum = 0;
        for (uint8_t b : message_of(m)) sum += b;
        EXPECT_EQ(sum % 256, 0u);
    }
    // The all-empty message is exactly 0x80, 0, 0x80; the first row is 27 bytes long.
    cid_message m{};
    // The record still in use is initialised again without being cleared, so nothing of the
    // previous message may survive: the size goes from 3 to 27 with the next call, which is 2 + 24
    // + 1.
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
    // The text has no end within its 100 bytes, so the length must be judged by the room left in
    // the message and not by a search for the terminating zero.
    EXPECT_EQ(vpCidInit(&m, 0, 0, "", raw.get(), ""), -1);
    // The format is logged even for a message that is then refused.
    EXPECT_TRUE(env.logged("FSK format: 0"));
}

TEST(CidBits, EveryCharacterIsTenBitsAndATransmissionHasItsSegments) {
    // The count is 2 for the header, 10 for the date parameter, 2 + 83 for the number and 1 for
    // the checksum.
    const std::string n83(83, '9');  // with the date: a message of 98 bytes
    struct row {
        const char *what;
        int type2;
        const char *number;
        const char *name;
        // Type 1 has 300 seizure bits and 180 mark bits, that is 30 and 18 groups of ten. Type 2
        // leaves out the seizure and sends 300 mark bits, 30 groups.
        int lead_chars;  // seizure + mark characters before the message
    } rows[] = {
        {.what = "type 1, number and name",
         .type2 = 0,
         .number = "5551234",
         .name = "ALICE",
         .lead_chars = 30 + 18},
        {.what = "type 1, empty message",
         .type2 = 0,
         .number = "",
         .name = "",
         .lead_chars = 30 + 18},
        {.what = "type 1, 98-byte message",
         .type2 = 0,
         .number = n83.c_str(),
         .name = "",
         .lead_chars = 30 + 18},
        {.what = "type 2, number and name",
         .type2 = 1,
         .number = "5551234",
         .name = "ALICE",
         .lead_chars = 30},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        cid_message m{};
        ASSERT_EQ(vpCidInit(&m, 0, r.type2, "12312359", r.number, r.name), 0);
        // Copied before the stream is generated, so that it can be compared with the characters
        // read back from the bits.
        bytes msg = message_of(m);
        stream s = generate_all(&m);
        // Each message byte takes ten slots and 30 mark bits close the transmission. With empty
        // number and name the message is 13 bytes, so type 1 has 480 + 130 + 30 = 640 bits.
        int total = (r.type2 ? 300 : 300 + 180) + 10 * int(msg.size()) + 30;
        ASSERT_EQ(int(s.bits.size()), total);
        for (std::size_t i = 0; i + 1 < s.counts.size(); ++i) EXPECT_EQ(s.counts[i], 36);
        // All calls but the last deliver 36 bits. 640 bits make 17 full calls and a last one of
        // 28; a total divisible by 36 ends with a full call, not with an empty one.
        EXPECT_EQ(s.counts.back(), total % 36 ? total % 36 : 36);

        auto chars = characters(s.bits);
        // Three closing mark groups follow the message. The loops below index with these counts,
        // so a mismatch must stop the test here.
        ASSERT_EQ(chars.size(), std::size_t(r.lead_chars) + msg.size() + 3);
        std::size_t c = 0;
        if (!r.type2) {
            // Channel seizure: continuous alternation, starting with 0.
            for (int i = 0; i < 300; ++i) ASSERT_EQ(s.bits[i], i % 2) << "seizure bit " << i;
            // The seizure has been checked bit by bit. Read as characters it would not look like
            // mark groups, so the loop below has to start after it.
            c = 30;
        }
        for (; c < std::size_t(r.lead_chars); ++c) {
            // A mark group is ten ones. The start slot of 1 tells it apart from a message byte,
            // which begins with 0.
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
    // One record keeps the not-started bit that initialisation set, and the other has it cleared
    // by hand as a caller might do. Both must produce the same stream.
    b.gen_state &= uint8_t(~CID_NOT_STARTED);
    EXPECT_EQ(generate_all(&a).bits, generate_all(&b).bits);
}

// A driver that fails the data-device write of one frame.
class failing_write_driver : public fake_driver {
  public:
    ssize_t write(int fd, const void *buf, std::size_t n) override {
        // The count covers all writes since the driver was created, starting at 1. The failing
        // write never reaches the fake driver, so the frame is missing from its list, as it would
        // be on the line.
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
    // The index is the number in the device name opened in SetUp; the two must be changed
    // together.
    const std::vector<bytes> &frames() { return drv.frames[3]; }

    test_env env;
    failing_write_driver drv;
    int fd = -1;
};

TEST_F(CidFrames, HeadersSequenceAndTimestampCarryTheBits) {
    // The two functions order their arguments differently: sendCidData takes the type flag before
    // the format, while vpCidInit takes the flag third. Here the type is 1 and the format 2.
    // Success is reported as the size of a frame.
    EXPECT_EQ(sendCidData(fd, 0, 2, "01020304", "5551234", "BOB"), AUDIO_FRAME_SIZE);
    EXPECT_TRUE(env.logged("generating CID: 01020304 5551234 BOB"));
    EXPECT_TRUE(env.logged("FSK format: 2"));
    int total = 300 + 180 + 10 * 27 + 30;
    // 480 + 270 + 30 = 780 bits, so 22 frames: 21 with 36 bits and a last one with 24.
    ASSERT_EQ(int(frames().size()), (total + 35) / 36);
    std::vector<int> bits;
    for (std::size_t i = 0; i < frames().size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const bytes &f = frames()[i];
        ASSERT_EQ(f.size(), std::size_t(AUDIO_FRAME_SIZE));
        int count = f[6] | f[7] << 8;
        EXPECT_EQ(f[0] | f[1] << 8, 0x00fe);
        // Byte 2 counts 16-bit words: one for the bit count and as many as the bits need. 36 bits
        // give 1 + 3 = 4, and the last frame's 24 bits give 1 + 2 = 3.
        EXPECT_EQ(f[2], 1 + (count + 15) / 16);
        EXPECT_EQ(f[3], uint8_t(i));
        // The timestamp advances by 240 a frame whatever the frame carries, so the last frame,
        // number 21, has 5040.
        EXPECT_EQ(f[4] | f[5] << 8, 240 * int(i));
        EXPECT_EQ(count, i + 1 < frames().size() ? 36 : total % 36);
        for (int b = 0; b < count; ++b) bits.push_back((f[8 + b / 8] >> (b % 8)) & 1);
        // What the bits do not fill must be zero up to the frame's end. 36 bits take five bytes, 8
        // to 12, so the padding begins at 13.
        for (std::size_t k = 8 + std::size_t(count + 7) / 8; k < f.size(); ++k)
            ASSERT_EQ(f[k], 0) << "byte " << k;
    }
    cid_message m{};
    ASSERT_EQ(vpCidInit(&m, 0, 0, "01020304", "5551234", "BOB"), 0);
    // The frames must carry the generator's bits unchanged and in order. The comparison record
    // uses format 0, so the format makes no difference to the bits.
    EXPECT_EQ(bits, generate_all(&m).bits);
}

TEST_F(CidFrames, ARefusedMessageOrAFailedWriteSendsNoMore) {
    // One digit more than fits when the name is empty. The refusal has to come before the first
    // write, so no frame may have been sent.
    std::string too_long(94, '1');
    EXPECT_EQ(sendCidData(fd, 0, 0, "", too_long.c_str(), ""), -1);
    EXPECT_TRUE(frames().empty());

    drv.fail_at = 3;
    // Cleared first so that the EIO seen afterwards is known to come from this call. It also shows
    // that the error code survives until sendCidData returns.
    errno = 0;
    EXPECT_EQ(sendCidData(fd, 1, 0, "01020304", "5551234", "BOB"), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(frames().size(), 2u) << "the frames after the failed one are not sent";
}

// A driver that notes the manual-clock time of every request, and can refuse one of them.
class timed_driver : public fake_driver {
  public:
    int ioctl(int fd, unsigned long code, void *arg) override {
        times.push_back(fw_now_ms());
        if (int(times.size()) - 1 == fail_at) {
            // A refused request is listed here because the fake driver never sees it. This keeps
            // times and requests in step, so the same index means the same request in both.
            requests.push_back(fake_request{"/dev/vpdspctl5", 5, code, arg == nullptr, {}});
            errno = EIO;
            return -1;
        }
        return fake_driver::ioctl(fd, code, arg);
    }
    std::vector<int64_t> times;
    int fail_at = -1;  // index of the request refused, -1: none
};

// What the alert's done callback saw.
struct alert_outcome {
    int calls = 0;
    // Neither of the results the alert can give, 0 and -1, so an unset result cannot be mistaken
    // for one.
    int result = 99;
    bool in_loop = false;
};

void note_done(void *arg, int result) {
    auto *o = static_cast<alert_outcome *>(arg);
    ++o->calls;
    o->result = result;
    // Tells whether the callback was run by the event loop or directly from a call into the job.
    o->in_loop = fw_in_callback();
}

class CallWaiting : public ::testing::Test {
  protected:
    void SetUp() override {
        // Non-blocking, so that reading an empty queue returns at once. drain() and the empty-read
        // test depend on it.
        fd = dev_open("/dev/vpdspctl5", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override {
        // A test that stops early may leave the job in flight. It is cancelled before the
        // descriptor is closed, so the loop keeps no timer or watch that refers to this fixture.
        callwaiting_cancel(&job);
        dev_close(fd);
    }
    // Byte 0 is the record type and byte 6 the key code. A full record has eight bytes.
    static bytes key_record(uint8_t code) { return {DSP_EV_KEY, 0, 0, 0, 0x10, 0, code, 0}; }

    int start() { return callwaiting(&job, fd, note_done, &outcome); }
    // Nothing of the job is left on the loop: no timer armed, the descriptor not watched (a
    // record now pending runs no callback and stays to be read).
    void expect_released() {
        EXPECT_EQ(job.phase, callwaiting_phase::idle);
        EXPECT_EQ(job.timer, nullptr);
        EXPECT_EQ(fw_loop_stats().timers_armed, 0);
        ASSERT_TRUE(drv.push_event(5, key_record(KEY_TE_ACK)));
        // Zero means that no callback ran although a record is waiting. The read below then gets
        // all eight bytes and empties the queue for the next round.
        EXPECT_EQ(fw_poll_once(0), 0) << "a callback still watches the descriptor";
        uint8_t buf[DSP_EVENT_SIZE];
        EXPECT_EQ(dev_read(fd, buf, sizeof buf), 8) << "the record was read by someone";
        // Removing the registration must fail, which shows that the job has already removed it.
        EXPECT_EQ(unregister_sock(fd, nullptr, nullptr), -1) << "still registered";
    }
    // Needed before expect_released() when a row leaves records unread, since that function
    // expects the record it pushes itself to be the first one.
    void drain() {
        uint8_t buf[DSP_EVENT_SIZE];
        while (dev_read(fd, buf, sizeof buf) > 0) {
        }
    }

    test_env env;
    timed_driver drv;
    int fd = -1;
    callwaiting_job job;
    alert_outcome outcome;
};

TEST_F(CallWaiting, TheTwoDescriptorsAreLaidOutAsTheDriverReadsThem) {
    uint8_t sas[28], cas[28];
    tone_desc_bytes(sas_tone_desc, sas);
    tone_desc_bytes(cas_tone_desc, cas);
    // The whole 28 bytes are compared, so a field of the wrong width or in another order fails
    // even where its value is right. The descriptor number comes first, and the tone requests
    // below refer to it.
    EXPECT_EQ(bytes(sas, sas + 28), (bytes{6, 0, 2,   1, 0, 0, 150, 0, 44, 1, 0,  0, 0, 0,
                                           0, 0, 184, 1, 0, 0, 0,   0, 0,  0, 12, 0, 0, 0}));
    EXPECT_EQ(bytes(cas, cas + 28), (bytes{7, 0, 1,    1, 100,  0,    0, 0, 0, 0, 0,  0,  0, 0,
                                           0, 0, 0x52, 8, 0xbe, 0x0a, 0, 0, 0, 0, 12, 12, 0, 0}));
}

TEST_F(CallWaiting, TheTonesAre500MsApartThenTheAcknowledgementEndsTheAlert) {
    ASSERT_EQ(start(), 0);
    // Starting makes three requests at once: both descriptors, then the first tone. Setting the
    // second descriptor early leaves just the tone itself for the timer.
    ASSERT_EQ(drv.requests.size(), 3u) << "the first tone plays before callwaiting returns";
    EXPECT_EQ(drv.requests[0].code, VPDSP_TONE_DESC);
    EXPECT_EQ(drv.requests[0].half(0), 6);
    EXPECT_EQ(drv.requests[1].code, VPDSP_TONE_DESC);
    EXPECT_EQ(drv.requests[1].half(0), 7);
    EXPECT_EQ(drv.requests[2].code, VPDSP_GEN_TONE);
    // The tone request is the descriptor number with the top bit set.
    EXPECT_EQ(drv.requests[2].word(), 0x80000006u);
    EXPECT_EQ(job.phase, callwaiting_phase::gap);

    // One millisecond short of the gap nothing may happen; the next one brings the second tone.
    fw_advance(499);
    EXPECT_EQ(drv.requests.size(), 3u) << "the second tone came early";
    fw_advance(1);
    ASSERT_EQ(drv.requests.size(), 4u);
    EXPECT_EQ(drv.requests[3].code, VPDSP_GEN_TONE);
    EXPECT_EQ(drv.requests[3].word(), 0x80000007u);
    EXPECT_EQ(drv.times[3] - drv.times[2], 500);
    EXPECT_EQ(job.phase, callwaiting_phase::ack);
    // The same timer field now holds the time limit for the answer, counted from the second tone.
    EXPECT_EQ(fw_timer_remaining_ms(job.timer), 5055);
    // The descriptor is watched by now, but with no record waiting the poll has no callback to
    // run.
    EXPECT_EQ(fw_poll_once(0), 0) << "nothing to read yet";
    EXPECT_EQ(outcome.calls, 0);

    ASSERT_TRUE(drv.push_event(5, key_record(KEY_TE_ACK)));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(fw_poll_once(0), 1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "read result:8 msg->type:0xea\nreadTEACK success!\n");
    EXPECT_EQ(err, "");
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_TRUE(outcome.in_loop) << "done runs from a loop callback";
    EXPECT_EQ(drv.requests.size(), 4u);
    expect_released();
    // Goes well past the 5055 ms limit. A timer left armed after the acknowledgement would call
    // done again here.
    fw_advance(10000);
    EXPECT_EQ(outcome.calls, 1) << "done is called once";
}

TEST_F(CallWaiting, TheFirstRecordAfterTheSecondToneDecides) {
    struct row {
        const char *what;
        std::vector<bytes> records;
        bool fail_read;
        int result;
        const char *printed;  // on standard output
    } rows[] = {
        {.what = "the acknowledgement key",
         .records = {key_record(KEY_TE_ACK)},
         .fail_read = false,
         .result = 0,
         .printed = "readTEACK success!\n"},
        {.what = "another key",
         .records = {key_record(5)},
         .fail_read = false,
         .result = -1,
         .printed = "msg->payload[0]: 0x5\n"},
        {.what = "another record with 14 at byte 6",
         .records = {{DSP_EV_RING, 0, 0, 0, 0, 0, 14, 0}},
         .fail_read = false,
         .result = -1,
         .printed = "read result:8 msg->type:0xef\n"},
        {.what = "a short record",
         .records = {{DSP_EV_KEY, 0, 0}},
         .fail_read = false,
         .result = -1,
         .printed = "read result:3 msg->type:0xea\n"},
        {.what = "another key, then the acknowledgement",
         .records = {key_record(5), key_record(KEY_TE_ACK)},
         .fail_read = false,
         .result = -1,
         .printed = "msg->payload[0]: 0x5\n"},
        {.what = "a failed read",
         .records = {key_record(KEY_TE_ACK)},
         .fail_read = true,
         .result = -1,
         .printed = "read result:-1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // The job, the driver and the descriptor are shared by all rows, so the outcome is reset
        // and the job must have returned to idle before the next start.
        outcome = alert_outcome{};
        ASSERT_EQ(start(), 0);
        // Brings the job to the answer phase before the records are queued. Those of a row are
        // then all waiting together, and one poll shows that just the first is judged.
        fw_advance(500);
        for (const auto &rec : r.records) ASSERT_TRUE(drv.push_event(5, rec));
        // One read on channel 5 fails. The record itself stays in the queue, so an acknowledgement
        // that cannot be read counts as none.
        if (r.fail_read) drv.fail_reads(5, 1);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        fw_poll_once(0);
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(outcome.result, r.result);
        EXPECT_NE(out.find(r.printed), std::string::npos) << out;
        // The success message must appear exactly when the result is 0, so a printed success with
        // a failed result is caught as well.
        EXPECT_EQ(out.find("readTEACK success!") != std::string::npos, r.result == 0) << out;
        EXPECT_EQ(err, r.result == 0 ? "" : "cannot read TE-ACK \n");
        // Two rows leave something unread: the acknowledgement behind another key, and the record
        // whose read failed.
        drain();
        expect_released();
    }
}

TEST_F(CallWaiting, ARecordDuringTheGapIsReadOnlyAfterTheSecondTone) {
    ASSERT_EQ(start(), 0);
    // The record waits in the driver's queue through the gap and is not lost. Once the second tone
    // has been played it is read as the answer, and the alert succeeds.
    ASSERT_TRUE(drv.push_event(5, key_record(KEY_TE_ACK)));
    EXPECT_EQ(fw_poll_once(0), 0) << "the descriptor is watched only after the second tone";
    fw_advance(499);
    EXPECT_EQ(outcome.calls, 0);
    // The capture begins before the last millisecond, since the answer may be read and printed
    // from then on.
    testing::internal::CaptureStdout();
    fw_advance(1);
    fw_poll_once(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(drv.requests.size(), 4u);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result, 0) << out;
}

TEST_F(CallWaiting, WithoutAnyRecordTheAlertEnds5055MsAfterTheSecondTone) {
    ASSERT_EQ(start(), 0);
    fw_advance(500);
    ASSERT_EQ(drv.requests.size(), 4u);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Together with the gap this is 5554 ms after the start. The extra poll shows that an idle
    // descriptor does not end the wait early.
    fw_advance(5054);
    fw_poll_once(0);
    EXPECT_EQ(outcome.calls, 0) << "gave up before 5055 ms";
    EXPECT_EQ(fw_timer_remaining_ms(job.timer), 1);
    fw_advance(1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(err, "cannot read TE-ACK \n");
    EXPECT_EQ(out, "") << "nothing was read";
    EXPECT_EQ(drv.requests.size(), 4u);
    expect_released();
}

TEST_F(CallWaiting, ARefusedRequestEndsTheAlert) {
    struct row {
        const char *what;
        // Counts from 0 in the order the requests are made: the two descriptors, the first tone,
        // the second tone.
        int fail_at;       // the request refused
        int start_result;  // of callwaiting
        const char *message;
    } rows[] = {
        {"descriptor 6 refused", 0, -1, "cannot set tone descriptor #6: Input/output error\n"},
        {"descriptor 7 refused", 1, -1, "cannot set tone descriptor #7: Input/output error\n"},
        {"the first tone refused", 2, -1, "cannot gen tone Input/output error\n"},
        {"the second tone refused", 3, 0, "cannot gen tone Input/output error\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        drv.requests.clear();
        // The driver finds the request to refuse by the length of this list, so it has to be
        // emptied for each row. Otherwise the index would be passed before the row begins.
        drv.times.clear();
        drv.fail_at = r.fail_at;
        outcome = alert_outcome{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(start(), r.start_result);
        // A failed start stops at the refused request: with descriptor 7 refused, two requests
        // have been made. In the last row the start succeeds with its usual three, and the refusal
        // comes 500 ms later.
        EXPECT_EQ(drv.requests.size(), std::size_t(r.start_result < 0 ? r.fail_at + 1 : 3));
        fw_advance(10000);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, r.message) << "exactly the refusal, no TE-ACK message";
        EXPECT_EQ(drv.requests.size(), std::size_t(r.fail_at + 1)) << "nothing after the refusal";
        // A failure during the start is reported by the return value alone, and a later one
        // through done alone. The caller hears of it exactly once either way.
        if (r.start_result < 0) {
            EXPECT_EQ(outcome.calls, 0) << "done is not called when callwaiting fails";
        } else {
            EXPECT_EQ(outcome.calls, 1);
            EXPECT_EQ(outcome.result, -1);
        }
        expect_released();
    }
}

TEST_F(CallWaiting, CancelLeavesNothingOnTheLoopAndDoneIsNeverCalled) {
    struct row {
        const char *what;
        // The times fall in the two phases: 200 ms is within the gap, and 3500 ms is after the
        // second tone but before the 5055 ms limit, with the descriptor being watched.
        int64_t cancel_at_ms;  // after the start
        std::size_t requests;  // made by then
    } rows[] = {
        {"in the gap", 200, 3},
        {"waiting for the answer", 500 + 3000, 4},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        drv.requests.clear();
        outcome = alert_outcome{};
        ASSERT_EQ(start(), 0);
        EXPECT_EQ(fw_loop_stats().timers_armed, 1);
        errno = 0;
        // The refused start must leave the running alert untouched. The request counts below
        // confirm it, as a restart would have added three more.
        EXPECT_EQ(start(), -1) << "a job in flight cannot be started again";
        EXPECT_EQ(errno, EBUSY);
        fw_advance(r.cancel_at_ms);
        EXPECT_EQ(drv.requests.size(), r.requests);
        callwaiting_cancel(&job);
        expect_released();
        fw_advance(10000);
        EXPECT_EQ(drv.requests.size(), r.requests) << "no request after the cancel";
        EXPECT_EQ(outcome.calls, 0);
        callwaiting_cancel(&job);  // an idle job: nothing to do
        EXPECT_EQ(fw_loop_stats().timers_armed, 0);
    }
}

// A done callback that plays the alert once more.
struct replay {
    callwaiting_job *job;
    int fd;
    alert_outcome outcome;
    // A value callwaiting does not return in these tests, so it stays visible if the restart never
    // ran.
    int restarted = -2;
};

void replay_done(void *arg, int result) {
    auto *r = static_cast<replay *>(arg);
    note_done(&r->outcome, result);
    // Restarts after the first result alone, otherwise the alert would repeat forever. The job
    // must already be idle when done is called, or this start would be refused with EBUSY.
    if (r->outcome.calls == 1) r->restarted = callwaiting(r->job, r->fd, replay_done, r);
}

TEST_F(CallWaiting, DoneMayStartTheSameJobAgain) {
    replay rp{&job, fd, {}};
    ASSERT_EQ(callwaiting(&job, fd, replay_done, &rp), 0);
    fw_advance(500);
    ASSERT_TRUE(drv.push_event(5, key_record(KEY_TE_ACK)));
    testing::internal::CaptureStdout();
    fw_poll_once(0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(rp.outcome.result, 0);
    EXPECT_EQ(rp.restarted, 0);
    // Four requests for the first alert and three for the new start, made from inside the
    // callback. The second tone of the repeat then brings the count to eight.
    EXPECT_EQ(drv.requests.size(), 7u);
    EXPECT_EQ(job.phase, callwaiting_phase::gap);
    fw_advance(500);
    EXPECT_EQ(drv.requests.size(), 8u);
    testing::internal::CaptureStderr();
    // The repeat gets no acknowledgement, so it runs into its own full time limit and reports -1.
    // This shows that the restarted job has a timer of its own and is not cut short by the first
    // one.
    fw_advance(5055);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rp.outcome.calls, 2);
    EXPECT_EQ(rp.outcome.result, -1);
    expect_released();
}

TEST_F(CallWaiting, ReadTeAckReadsOneRecordAndAnEmptyReadKeepsWaiting) {
    uint8_t buf[DSP_EVENT_SIZE] = {};
    testing::internal::CaptureStdout();
    // The results are 1 for the acknowledgement, 0 for nothing read yet and -1 for anything else.
    // Zero must differ from -1 because the alert goes on waiting in that case. Neither of these
    // two calls prints anything.
    EXPECT_EQ(readTEACK(fd, buf, sizeof buf), 0) << "an empty read is no answer";
    EXPECT_EQ(readTEACK(fd, nullptr, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(drv.push_event(5, key_record(KEY_TE_ACK)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(readTEACK(fd, buf, sizeof buf), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "read result:8 msg->type:0xea\nreadTEACK success!\n");

    // A short record in a buffer that still holds the acknowledgement from before: only the
    // bytes this read delivered count.
    ASSERT_TRUE(drv.push_event(5, {DSP_EV_KEY, 0, 0}));
    testing::internal::CaptureStdout();
    // The printed 0xe is the old acknowledgement code still lying in the buffer. The result is -1
    // all the same, because three bytes do not reach the key code at byte 6.
    EXPECT_EQ(readTEACK(fd, buf, sizeof buf), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "read result:3 msg->type:0xea\nmsg->payload[0]: 0xe\n");
}

}  // namespace
