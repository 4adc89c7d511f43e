// What the simulated DSP makes of caller-ID bit frames and tone descriptors: the daemon's
// generator writes its frames to a served data device, the line's audio goes to a WAV file,
// and a decoder written apart from the modulator reads the message back.
#include <fcntl.h>

#include <cmath>
#include <cstring>
#include <string>

#include "bell202_decoder.h"
#include "board_fsk.h"
#include "cid/cid_callwaiting.h"
#include "cid/cid_generate.h"
#include "platform/device.h"
#include "server.h"
#include "sim_helpers.h"
#include "test_env.h"

using namespace sim;

namespace {

class CidFskTest : public ::testing::Test {
  protected:
    test_env env;
    board b;
    board_server server{b, env.root()};

    void SetUp() override {
        std::string err;
        ASSERT_TRUE(server.start(&err)) << err;
    }

    // The line's audio as a WAV file, read back the way any other program reads it.
    bell202::wav heard(int line) {
        std::string path = env.path("/line.wav");
        EXPECT_TRUE(b.write_wav(line, path));
        auto w = bell202::read_wav(path);
        EXPECT_TRUE(w.has_value());
        return w ? *w : bell202::wav{};
    }

    static std::vector<uint8_t> expected(int type2, const char *date, const char *number,
                                         const char *name) {
        ::cid_message m{};
        EXPECT_EQ(vpCidInit(&m, 0, type2, date, number, name), 0);
        return std::vector<uint8_t>(m.msg_bytes, m.msg_bytes + m.msg_size);
    }
};

TEST_F(CidFskTest, AnMdmfMessageSentAsFramesIsReadBackFromTheLineAudio) {
    struct row {
        const char *what;
        int line;
        int type2;
        const char *date, *number, *name;
    } rows[] = {
        {.what = "type 1 with date, number and name",
         .line = 7,
         .type2 = 0,
         .date = "03141592",
         .number = "5551234",
         .name = "ALICE"},
        {.what = "type 2, number only",
         .line = 2,
         .type2 = 1,
         .date = "",
         .number = "0123456789",
         .name = ""},
        {.what = "type 1, a long name",
         .line = 4,
         .type2 = 0,
         .date = "12312359",
         .number = "P",
         .name = "A VERY LONG CALLER NAME"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        char path[32];
        std::snprintf(path, sizeof path, "/dev/vpdsp%d", r.line);
        int fd = dev_open(path, O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_EQ(sendCidData(fd, r.type2, 0, r.date, r.number, r.name), AUDIO_FRAME_SIZE);
        dev_close(fd);

        auto want = expected(r.type2, r.date, r.number, r.name);
        int bits = (r.type2 ? 300 : 480) + 10 * int(want.size()) + 30;
        EXPECT_EQ(b.cid_bits(r.line), bits);
        EXPECT_EQ(b.cid_frames(r.line), (bits + 35) / 36);
        bell202::wav w = heard(r.line);
        EXPECT_EQ(w.rate, 8000);
        // 1200 baud at 8 kHz: the samples of the whole transmission, to the sample.
        EXPECT_EQ(w.samples.size(), std::size_t(std::ceil(bits * 8000.0 / 1200.0)));

        auto got = bell202::bursts(w);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], want);
        bell202::mdmf m = bell202::parse_mdmf(got[0]);
        EXPECT_TRUE(m.valid) << "type, length or checksum wrong";
        EXPECT_EQ(m.date, r.date);
        EXPECT_EQ(m.number, r.number);
        EXPECT_EQ(m.name, r.name);
    }
}

TEST_F(CidFskTest, TheModulatorKeepsItsPhaseAcrossFrames) {
    int fd = dev_open("/dev/vpdsp1", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_GT(sendCidData(fd, 1, 0, "", "5551234", ""), 0);
    dev_close(fd);
    // A jump of phase shows as a step far larger than the steepest slope of a 2200 Hz sine
    // at the signal's level (plus the coarse mu-law steps near the peaks).
    bell202::wav w = heard(1);
    double peak = 0;
    for (int16_t s : w.samples) peak = std::max(peak, std::fabs(double(s)));
    double limit = peak * 2 * std::sin(3.14159265358979 * 2200 / 8000) * 1.1;
    for (std::size_t i = 1; i < w.samples.size(); ++i)
        ASSERT_LE(std::fabs(double(w.samples[i]) - w.samples[i - 1]), limit) << "sample " << i;
}

TEST(BoardFsk, MuLawEncodingIsTheInverseOfTheDecoder) {
    for (int code = 0; code < 256; ++code) {
        int16_t lin = mulaw_decode(uint8_t(code));
        uint8_t back = mulaw_encode(lin);
        // 0x7f and 0xff are both zero: either code is the encoding of 0.
        if (lin == 0) {
            EXPECT_EQ(mulaw_decode(back), 0);
        } else {
            EXPECT_EQ(back, code) << "linear " << lin;
        }
    }
    EXPECT_EQ(mulaw_decode(mulaw_encode(32767)), mulaw_decode(0x80));
    EXPECT_EQ(mulaw_decode(mulaw_encode(-32768)), mulaw_decode(0x00));
}

// The energy of one frequency in samples [from, to) of the audio, per sample.
double power(const std::vector<uint8_t> &audio, std::size_t from, std::size_t to, double hz) {
    double c = 0, s = 0;
    for (std::size_t k = from; k < to; ++k) {
        double x = mulaw_decode(audio[k]);
        c += x * std::cos(2 * 3.14159265358979 * hz * double(k) / 8000);
        s += x * std::sin(2 * 3.14159265358979 * hz * double(k) / 8000);
    }
    double n = double(to - from);
    return (c * c + s * s) / (n * n);
}

class CwBoardTest : public simtest::BoardTest {
  protected:
    void define(const tone_desc &d) {
        std::vector<uint8_t> arg(TONE_DESC_SIZE);
        tone_desc_bytes(d, arg.data());
        ASSERT_EQ(req(ctl(6), VPDSP_TONE_DESC, arg).result, 0);
    }
};

TEST_F(CwBoardTest, AlertTonesArePlayedAndTheTelephoneAcknowledges) {
    open_ctl(6);
    define(sas_tone_desc);
    define(cas_tone_desc);
    ASSERT_EQ(req32(6, VPDSP_GEN_TONE, 0x80000006).result, 0);
    std::vector<uint8_t> a = b.audio(6);
    ASSERT_EQ(a.size(), 3600u) << "150 ms quiet, 300 ms of 440 Hz";
    EXPECT_LT(power(a, 0, 1200, 440), 1.0);
    EXPECT_GT(power(a, 1200, 3600, 440), 1e6);
    EXPECT_LT(power(a, 1200, 3600, 2130), 1e4);

    ASSERT_EQ(req32(6, VPDSP_GEN_TONE, 0x80000007).result, 0);
    a = b.audio(6);
    ASSERT_EQ(a.size(), 3600u + 800u) << "100 ms of the dual tone";
    EXPECT_GT(power(a, 3600, 4400, 2130), 1e6);
    EXPECT_GT(power(a, 3600, 4400, 2750), 1e6);
    EXPECT_LT(power(a, 3600, 4400, 440), 1e4);

    auto keys = of_type(run(6, 400), DSP_EV_KEY);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].e.bytes[6], KEY_TE_ACK);
    EXPECT_EQ(keys[0].t, 200) << "100 ms of tone, then the telephone's key";

    // The DSP's own tones with bit 31 (0x80000000 ends a tone) play nothing into the audio.
    ASSERT_EQ(req32(6, VPDSP_GEN_TONE, 0x80000000).result, 0);
    EXPECT_EQ(b.audio(6).size(), 4400u);
}

TEST_F(CwBoardTest, ASilentTelephoneSendsNoAcknowledgement) {
    open_ctl(6);
    b.set_te_ack(6, false);
    define(cas_tone_desc);
    ASSERT_EQ(req32(6, VPDSP_GEN_TONE, 0x80000007).result, 0);
    EXPECT_TRUE(of_type(run(6, 1000), DSP_EV_KEY).empty());
    b.set_te_ack(6, true);
    ASSERT_EQ(req32(6, VPDSP_GEN_TONE, 0x80000007).result, 0);
    EXPECT_EQ(of_type(run(6, 1000), DSP_EV_KEY).size(), 1u);
}

TEST_F(CwBoardTest, ABadDescriptorOrFrameIsRefusedOrDropped) {
    std::vector<uint8_t> three_pairs(TONE_DESC_SIZE);
    three_pairs[0] = 6;
    three_pairs[2] = 3;
    EXPECT_EQ(req(ctl(6), VPDSP_TONE_DESC, three_pairs).result, -1);
    uint8_t frame[AUDIO_FRAME_SIZE] = {0xfe, 0, 4, 0, 0, 0, 37, 0};  // 37 bits: too many
    ASSERT_EQ(b.open(data(6)), 0);
    EXPECT_EQ(b.write(data(6), frame, sizeof frame).result, AUDIO_FRAME_SIZE);
    EXPECT_EQ(b.cid_frames(6), 1);
    EXPECT_EQ(b.cid_bits(6), 0);
    EXPECT_TRUE(b.audio(6).empty());
}

}  // namespace
