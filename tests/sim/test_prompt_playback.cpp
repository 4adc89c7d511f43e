// A prompt played by the daemon's pump into the simulated board's data device, in-process on
// the manual clock: what the line plays, written out as a WAV file, is the prompt itself.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "audio/audio_play.h"
#include "board.h"
#include "platform/byte_order.h"
#include "platform/device.h"
#include "platform/device_sim.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "server.h"
#include "test_env.h"

namespace {

constexpr int kTickMs = 40;
constexpr int kFrameBytes = 80;  // 40 words of file bytes per frame
constexpr int kSampleRate = 8000;

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A 2- or 4-byte little-endian field.
uint32_t le(const std::vector<uint8_t> &b, std::size_t at, int bytes) {
    return bytes == 2 ? get_le16(&b[at]) : get_le32(&b[at]);
}

struct wav {
    int format = 0, channels = 0, rate = 0, bits = 0;
    std::vector<int16_t> samples;
};

// A RIFF/WAVE file of 16-bit PCM, chunk by chunk.
bool parse_wav(const std::vector<uint8_t> &b, wav *out) {
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
        std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return false;
    bool have_data = false;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        uint32_t len = le(b, at + 4, 4);
        std::size_t body = at + 8;
        if (body + len > b.size()) return false;
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && len >= 16) {
            out->format = int(le(b, body, 2));
            out->channels = int(le(b, body + 2, 2));
            out->rate = int(le(b, body + 4, 4));
            out->bits = int(le(b, body + 14, 2));
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            for (std::size_t i = 0; i + 1 < len; i += 2)
                out->samples.push_back(int16_t(le(b, body + i, 2)));
            have_data = true;
        }
        at = body + len + (len & 1);
    }
    return have_data;
}

// Passes every data-device call to the simulated board's client unchanged and keeps a copy of
// each frame written, so the frame headers the board does not keep can be looked at.
class frame_tap : public dev_backend {
  public:
    std::vector<std::vector<uint8_t>> frames;

    int open(const char *path, int flags) override {
        dev_set_backend(nullptr);  // the real seam picks the simulated backend
        int fd = dev_open(path, flags);
        dev_set_backend(this);
        return fd;
    }
    int ioctl(int fd, unsigned long code, void *arg) override {
        return simdev_ioctl(fd, code, arg, dev_arg_size(code));
    }
    ssize_t read(int fd, void *buf, std::size_t n) override { return simdev_read(fd, buf, n); }
    ssize_t write(int fd, const void *buf, std::size_t n) override {
        auto *p = static_cast<const uint8_t *>(buf);
        frames.emplace_back(p, p + n);
        return simdev_write(fd, buf, n);
    }
    int close(int fd) override { return simdev_close(fd); }
};

class PromptPlayback : public ::testing::Test {
  protected:
    test_env env;
    sim::board board;
    sim::board_server server{board, env.root()};
    frame_tap tap;
    dsp_stream stream{};

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.start(&error)) << error;
        audio_dev_init();
        stream.ctl_fd = -1;  // no channel: only the data device is used
        register_audio(&stream, 0);
        dev_set_backend(&tap);
    }
    void TearDown() override {
        dsp_stop_music(&stream);
        dev_set_backend(nullptr);
    }
};

TEST_F(PromptPlayback, TheLinePlaysThePromptSampleForSample) {
    const std::string source = std::string(ATA_SOURCE_DIR) + "/share/au/enter.au";
    const std::vector<uint8_t> prompt = read_file(source);
    ASSERT_GT(prompt.size(), std::size_t(kFrameBytes * 8)) << source;
    std::filesystem::copy_file(source, env.path("/usr/au/enter.au"));
    // A wrong byte order would show: the prompt's byte pairs are not all alike.
    std::size_t unlike_pairs = 0;
    for (std::size_t i = 0; i + 1 < prompt.size(); i += 2)
        unlike_pairs += prompt[i] != prompt[i + 1];
    ASSERT_GT(unlike_pairs, prompt.size() / 4);

    ASSERT_EQ(ivr(&stream, "/usr/au/enter", 0), 0);
    EXPECT_TRUE(board.playing(0));
    int ticks = 0;
    while (stream.playing && ticks < 1000) {
        fw_advance(kTickMs);
        ++ticks;
    }
    ASSERT_EQ(stream.playing, 0) << "still playing after " << ticks << " ticks";

    const std::size_t frames = (prompt.size() + kFrameBytes - 1) / kFrameBytes;
    const int64_t prompt_ms = int64_t(prompt.size()) * 1000 / kSampleRate;
    // The pump plays in real time: four 10 ms frames per 40 ms tick.
    EXPECT_EQ(std::size_t(ticks), (frames + 3) / 4);
    EXPECT_GE(ticks * kTickMs, prompt_ms);
    EXPECT_LT(ticks * kTickMs, prompt_ms + kTickMs + 10);
    EXPECT_EQ(board.audio_frames(0), int64_t(frames));

    ASSERT_EQ(tap.frames.size(), frames);
    for (std::size_t i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const auto &f = tap.frames[i];
        ASSERT_EQ(f.size(), std::size_t(AUDIO_FRAME_SIZE));
        EXPECT_EQ(le(f, 0, 2), 1u);                               // audio
        EXPECT_EQ(f[2], 40);                                      // words of payload
        EXPECT_EQ(f[3], uint8_t(i));                              // sequence from 0
        EXPECT_EQ(le(f, 4, 2), uint32_t(40 * (i + 1)) & 0xffff);  // timestamp +40 per frame
        for (std::size_t b = 86; b < f.size(); ++b) ASSERT_EQ(f[b], 0) << "byte " << b;
    }

    const std::string wav_path = env.path("/enter.wav");
    ASSERT_TRUE(board.write_wav(0, wav_path));
    wav w;
    ASSERT_TRUE(parse_wav(read_file(wav_path), &w)) << wav_path;
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.channels, 1);
    EXPECT_EQ(w.rate, kSampleRate);
    EXPECT_EQ(w.bits, 16);
    // Whole frames: the prompt, then the last frame filled up with zero words.
    ASSERT_EQ(w.samples.size(), frames * kFrameBytes);
    std::size_t mismatches = 0, first_mismatch = 0;
    for (std::size_t n = 0; n < prompt.size(); ++n) {
        if (w.samples[n] != sim::mulaw_decode(prompt[n]) && mismatches++ == 0) first_mismatch = n;
    }
    EXPECT_EQ(mismatches, 0u) << "first at sample " << first_mismatch;
    for (std::size_t n = prompt.size(); n < w.samples.size(); ++n)
        EXPECT_EQ(w.samples[n], sim::mulaw_decode(0)) << "fill sample " << n;

    // An ended prompt keeps its device until stopped; the stop ends playback on the board.
    EXPECT_TRUE(board.playing(0));
    dsp_stop_music(&stream);
    EXPECT_FALSE(board.playing(0));
    auto modes = board.requests(0, VPDSP_PLAY_MODE);
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(modes[0].dev.kind, sim::dev_kind::data);
    EXPECT_EQ(modes[0].word(), PLAY_MODE_START);
    EXPECT_EQ(modes[1].word(), PLAY_MODE_STOP);
}

}  // namespace
