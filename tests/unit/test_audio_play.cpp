// Prompt, music and digit playback: prompt file lookup, the frames the pump writes each tick,
// spoken digit strings, and starting and stopping the pump.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_play.h"
#include "audio/dsp_control.h"
#include "fake_driver.h"
#include "platform/device.h"
#include "platform/framework.h"
#include "platform/vpdsp.h"
#include "test_env.h"

namespace {

// Also records the line of every data-device write, across lines, in order.
class ordered_driver : public fake_driver {
  public:
    // The base class does not say which line a write went to, so the frame counts are taken before
    // and after the call, and the line whose count changed is noted. A line seen for the first
    // time has a count of 0 before, so its first frame is noted too. A write that adds no frame
    // leaves the order alone.
    ssize_t write(int fd, const void *buf, std::size_t n) override {
        std::map<int, std::size_t> before;
        for (auto &[line, f] : frames) before[line] = f.size();
        ssize_t r = fake_driver::write(fd, buf, n);
        for (auto &[line, f] : frames)
            if (f.size() != before[line]) order.push_back(line);
        return r;
    }
    std::vector<int> order;
};

// Byte i is 7 * i + seed modulo 256, so seed 3 gives 3, 10, 17 and so on. As 7 is odd, 256
// neighbouring bytes all differ, and a lost, repeated or swapped byte shows up in a comparison.
std::string pattern(std::size_t n, int seed) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = char((i * 7 + std::size_t(seed)) & 0xff);
    return out;
}

// What the DSP plays for this data: whole frames, the last one filled with zeros.
std::string padded(const std::string &data) {
    // Rounds up to frames of 80 bytes: 80 gives 1, and 81 gives (81 + 79) / 80 = 2. Empty data
    // still counts as one frame, of zeros only.
    std::size_t frames = data.empty() ? 1 : (data.size() + 79) / 80;
    std::string out = data;
    out.resize(frames * 80, '\0');
    return out;
}

class AudioPlay : public ::testing::Test {
  protected:
    void SetUp() override {
        audio_dev_init();
        register_audio(&s0, 0);
        register_audio(&s1, 1);
        // Only the control devices are opened here. The data device belongs to playback, and
        // data_fd stays -1 until something is played.
        s0.ctl_fd = dev_open("/dev/vpdspctl0", O_RDWR | O_NONBLOCK);
        s1.ctl_fd = dev_open("/dev/vpdspctl1", O_RDWR | O_NONBLOCK);
    }
    void TearDown() override {
        // Stopping comes first because a test may end with music still running, which holds an
        // open data device and sample data. For a stream that is not open it does nothing.
        dsp_stop_music(&s0);
        dsp_stop_music(&s1);
        dev_close(s0.ctl_fd);
        dev_close(s1.ctl_fd);
        // register_audio creates a timer for each stream. The streams are members of the fixture,
        // so their timers must go with them.
        destroy_timer(s0.unmute_timer);
        destroy_timer(s1.unmute_timer);
    }

    // The sample bytes a line has been sent, in file order, checking each frame's layout.
    std::string played(int line) {
        // Rebuilds the sample bytes from the frames: 6 bytes of header, 80 of samples, then 42
        // that must be zero, 128 in all. A line without frames gives an empty string.
        std::string out;
        for (auto &f : drv.frames[line]) {
            EXPECT_EQ(f.size(), 128u);
            // A failed EXPECT does not leave the loop, so a frame of the wrong size is skipped
            // before the fixed offsets below can read past its end.
            if (f.size() != 128) continue;
            EXPECT_EQ(f[0], 1);  // audio, little-endian
            EXPECT_EQ(f[1], 0);
            // Matches the 40 byte pairs that are read back below.
            EXPECT_EQ(f[2], 40);
            for (int i = 86; i < 128; ++i) EXPECT_EQ(f[std::size_t(i)], 0) << "byte " << i;
            for (int k = 0; k < 40; ++k) {
                // Undoes the swap within each pair: for k = 0 byte 7 comes first, then byte 6.
                out += char(f[std::size_t(6 + 2 * k + 1)]);
                out += char(f[std::size_t(6 + 2 * k)]);
            }
        }
        return out;
    }
    std::size_t frame_count(int line) { return drv.frames[line].size(); }
    // The words of the line's play-mode requests, in order since the start of the test. Clearing
    // drv.frames does not clear them.
    std::vector<uint32_t> play_modes(int line) const {
        std::vector<uint32_t> out;
        for (auto &r : drv.requests_for(line, VPDSP_PLAY_MODE)) out.push_back(r.word());
        return out;
    }
    // Each prompt is 100 copies of its own character, so the played bytes tell which digit was
    // spoken. 100 bytes make two frames, the second with 20 bytes of data and 60 zeros.
    void write_digits() {
        for (char c : std::string("0123456789"))
            env.write_file(std::string("/usr/au/digit/") + c + ".au", std::string(100, c));
        env.write_file("/usr/au/digit/dot.au", std::string(100, '.'));
    }
    // Ticks until the line's data device is closed (at most 50).
    void run_until_stopped(const dsp_stream &s) {
        // The limit of 50 ticks, 2 s on the manual clock, keeps a stream that does not stop from
        // hanging the test. Nothing is reported when it is reached, so callers check the result
        // themselves.
        for (int i = 0; i < 50 && s.data_fd >= 0; ++i) fw_advance(40);
    }

    // Members are built in this order and destroyed in reverse, so the environment is there before
    // the driver and the streams and outlives them.
    test_env env;
    ordered_driver drv;
    dsp_stream s0{};
    dsp_stream s1{};
};

TEST_F(AudioPlay, PromptGoesOutFourFramesPerTickEndingWithAPaddedFrame) {
    struct frame_case {
        std::size_t size;
        std::size_t first_tick;
        std::size_t second_tick;
    };
    // A tick writes at most four frames. 320 bytes just fit into one tick, while 321 leave a fifth
    // frame, with one byte of data, for the second. An empty file still sends one frame of zeros.
    const frame_case cases[] = {
        {200, 3, 0}, {160, 2, 0}, {80, 1, 0},  {81, 2, 0},
        {1, 1, 0},   {320, 4, 0}, {321, 4, 1}, {0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        std::string prompt = pattern(c.size, int(c.size));
        env.write_file("/usr/au/enter.au", prompt);
        // The data device is still open from the case before, and ivr has to replace that
        // playback. Only the recorded frames are cleared, so the counts below belong to this
        // prompt.
        drv.frames.clear();
        ASSERT_EQ(ivr(&s0, "/usr/au/enter", 0), 0);
        EXPECT_EQ(s0.playing, 1);
        fw_advance(40);
        EXPECT_EQ(frame_count(0), c.first_tick);
        fw_advance(40);
        EXPECT_EQ(frame_count(0), c.first_tick + c.second_tick);
        // A third tick must add nothing: played() compares everything sent so far, so an extra
        // frame would fail here.
        fw_advance(40);
        EXPECT_EQ(played(0), padded(prompt));
        EXPECT_EQ(s0.playing, 0);
        EXPECT_TRUE(drv.is_open("/dev/vpdsp0"));  // kept until the next stop
    }
}

TEST_F(AudioPlay, FrameCountersStartAtCreationAndRunOnAcrossPrompts) {
    env.write_file("/usr/au/enter.au", pattern(200, 1));
    ivr(&s0, "/usr/au/enter", 0);
    fw_advance(40);
    // The first prompt's three frames all went out in the tick before, so this one adds frames 3
    // to 5.
    ivr(&s0, "/usr/au/enter", 0);
    fw_advance(40);
    // A reference, not a copy, so it also sees the frames written further down.
    auto &f = drv.frames[0];
    ASSERT_EQ(f.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        // Byte 3 is the sequence number and starts at 0. Bytes 4 and 5 hold the timestamp, low
        // byte first, which already includes the frame's own 40: frame 0 carries 40 and frame 5
        // carries 240.
        EXPECT_EQ(f[i][3], i);
        EXPECT_EQ(f[i][4] | (f[i][5] << 8), int(40 * (i + 1)));
    }

    // Sets both counters just below their limits. 65520 + 40 = 65560, which is 24 after the wrap,
    // and the next frame has 64. The sequence number goes from 255 to 0 in one byte.
    s0.frame_seq = 255;
    s0.frame_ts = 65520;
    ivr(&s0, "/usr/au/enter", 0);
    fw_advance(40);
    ASSERT_EQ(f.size(), 9u);
    EXPECT_EQ(f[6][3], 255);
    EXPECT_EQ(f[6][4] | (f[6][5] << 8), 24);  // wraps at 65536
    EXPECT_EQ(f[7][3], 0);
    EXPECT_EQ(f[7][4] | (f[7][5] << 8), 64);
}

TEST_F(AudioPlay, EachBytePairIsSwappedIntoTheFrame) {
    // Three bytes leave the last one without a partner. It is paired with a zero from the padding
    // and swapped like the others, so 0x33 lands behind a 0x00.
    env.write_file("/usr/au/enter.au", "\x11\x22\x33");
    ivr(&s0, "/usr/au/enter", 0);
    fw_advance(40);
    ASSERT_EQ(frame_count(0), 1u);
    const auto &f = drv.frames[0][0];
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 6, f.begin() + 11),
              (std::vector<uint8_t>{0x22, 0x11, 0x00, 0x33, 0x00}));
}

TEST_F(AudioPlay, MusicStartsAgainWithinTheTick) {
    // 100 bytes take two frames, so the four frames of one tick hold the music twice. Each round
    // begins in a new frame after the padding; the start is not joined to the 20 bytes left at the
    // end.
    std::string music = pattern(100, 3);
    env.write_file("/usr/au/music.au", music);
    ASSERT_EQ(ivr(&s0, "/usr/au/music", 1), 0);
    fw_advance(40);
    EXPECT_EQ(played(0), padded(music) + padded(music));
    fw_advance(40);
    EXPECT_EQ(frame_count(0), 8u);
    EXPECT_EQ(played(0), padded(music) + padded(music) + padded(music) + padded(music));
    EXPECT_EQ(s0.playing, 1);
}

TEST_F(AudioPlay, LinesAreServedInSlotOrderEachTick) {
    env.write_file("/usr/au/music.au", pattern(400, 5));
    ivr(&s1, "/usr/au/music", 1);  // started first, served second
    ivr(&s0, "/usr/au/music", 1);
    // Two ticks. A line sends its whole share of four frames before the next line has its turn.
    fw_advance(80);
    EXPECT_EQ(drv.order, (std::vector<int>{0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1, 1, 1}));
}

TEST_F(AudioPlay, PromptFileLookup) {
    // The names tried are the name, a dot and the language, then the name with .au. A row's files
    // can all exist together, so the row shows which one wins and not merely which can be found.
    struct lookup_case {
        const char *what;
        std::optional<std::string> lang;  // "LANG"
        const char *language;             // the stream's language
        const char *name;
        std::vector<std::string> files;  // each file holds its own name
        int expect;                      // index into files, -1: nothing loaded
    };
    // The rows with a refused language also create the file that plain joining would reach.
    // "/usr/au/enter." with "../../secret" gives /usr/au/enter.../../secret, which is
    // /usr/au/secret once the directory enter... exists; the file x is there to create it.
    const lookup_case cases[] = {
        {.what = "LANG file first",
         .lang = "en",
         .language = nullptr,
         .name = "/usr/au/enter",
         .files = {"/usr/au/enter.en", "/usr/au/enter.au"},
         .expect = 0},
        {.what = "LANG file missing",
         .lang = "en",
         .language = nullptr,
         .name = "/usr/au/enter",
         .files = {"/usr/au/enter.au"},
         .expect = 0},
        {.what = "no LANG",
         .lang = std::nullopt,
         .language = nullptr,
         .name = "/usr/au/enter",
         .files = {"/usr/au/enter.en", "/usr/au/enter.au"},
         .expect = 1},
        {.what = "empty LANG still forms a name",
         .lang = "",
         .language = nullptr,
         .name = "/usr/au/enter",
         .files = {"/usr/au/enter.", "/usr/au/enter.au"},
         .expect = 0},
        {.what = "dotted name gets .au only",
         .lang = "en",
         .language = nullptr,
         .name = "/usr/au/x.y",
         .files = {"/usr/au/x.y.en", "/usr/au/x.y.au"},
         .expect = 1},
        {.what = "stream language before LANG",
         .lang = "zh_CN",
         .language = "en_US",
         .name = "/usr/au/digit/1",
         .files = {"/usr/au/digit/1.zh_CN", "/usr/au/digit/1.en_US", "/usr/au/digit/1.au"},
         .expect = 1},
        {.what = "empty stream language follows LANG",
         .lang = "zh_CN",
         .language = "",
         .name = "/usr/au/digit/1",
         .files = {"/usr/au/digit/1.zh_CN", "/usr/au/digit/1.au"},
         .expect = 0},
        {.what = "stream language with .. not used",
         .lang = "zh_CN",
         .language = "../en",
         .name = "/usr/au/digit/1",
         .files = {"/usr/au/digit/1.../en", "/usr/au/digit/1.zh_CN"},
         .expect = 1},
        {.what = "LANG leaving the directory not used",
         .lang = "../../secret",
         .language = nullptr,
         .name = "/usr/au/enter",
         .files = {"/usr/au/enter.../x", "/usr/au/secret", "/usr/au/enter.au"},
         .expect = 2},
        {.what = "LANG with / not used",
         .lang = "a/b",
         .language = nullptr,
         .name = "/usr/au/enter",
         .files = {"/usr/au/enter.a/b", "/usr/au/enter.au"},
         .expect = 1},
        {.what = "nothing there",
         .lang = "en",
         .language = nullptr,
         .name = "/usr/au/enter",
         .files = {},
         .expect = -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Files left by the row before could satisfy this row's lookup.
        std::filesystem::remove_all(env.path("/usr/au"));
        for (auto &file : c.files) env.write_file(file, file);
        // An absent setting and an empty one are different cases: without LANG only .au is tried,
        // while an empty LANG gives the name "enter." with nothing after the dot.
        if (c.lang)
            env.set_cfg("LANG", *c.lang);
        else
            env.unset_cfg("LANG");
        // Starts as null in each round, so the failing row can show that load_file left it alone.
        uint8_t *buf = nullptr;
        int n = load_file(c.name, &buf, c.language);
        if (c.expect < 0) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(buf, nullptr);
            continue;
        }
        ASSERT_NE(buf, nullptr);
        const std::string &want = c.files[std::size_t(c.expect)];
        // A negative length would turn into a huge size, so it is raised to 0 and shows up as a
        // mismatch instead.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), std::size_t(std::max(n, 0))), want);
        // The buffer from load_file belongs to the caller and is released with free.
        std::free(buf);
    }
    EXPECT_TRUE(env.logged("language ../en not used"));
    EXPECT_TRUE(env.logged("language a/b not used"));
}

TEST_F(AudioPlay, OnlyARegularFileIsAPrompt) {
    // A pipe under a prompt's name must not hold the event loop waiting for a writer, and a
    // directory is no prompt: the next name is tried instead.
    alarm(10);  // a blocked open would otherwise stall the test for good
    // Makes enter.en the first name tried, so the lookup meets the pipe before the regular file.
    env.set_cfg("LANG", "en");
    ASSERT_EQ(mkfifo(env.path("/usr/au/enter.en").c_str(), 0644), 0);
    env.write_file("/usr/au/enter.au", "enter");
    std::filesystem::create_directories(env.path("/usr/au/passwd.au"));
    uint8_t *buf = nullptr;
    EXPECT_EQ(load_file("/usr/au/enter", &buf, nullptr), 5);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "enter");
    std::free(buf);
    // The old pointer has been freed and is not null, which would spoil the check after the next
    // call.
    buf = nullptr;
    EXPECT_EQ(load_file("/usr/au/passwd", &buf, nullptr), -1);
    EXPECT_EQ(buf, nullptr);
    EXPECT_TRUE(env.logged("file: /usr/au/passwd.au failed!"));
    // A pending alarm would kill the whole test process during a later test.
    alarm(0);
}

TEST_F(AudioPlay, MissingPromptLeavesTheLineIdle) {
    env.set_cfg("LANG", "en");
    // The file is loaded before the device is touched, so a failed lookup leaves no open device
    // and no play-mode request. The log names the last file tried, then the prompt as it was asked
    // for.
    EXPECT_EQ(ivr(&s0, "/usr/au/passwd", 0), -1);
    EXPECT_TRUE(env.logged("file: /usr/au/passwd.au failed!"));
    EXPECT_TRUE(env.logged("load file /usr/au/passwd failed!"));
    EXPECT_FALSE(drv.is_open("/dev/vpdsp0"));
    EXPECT_TRUE(play_modes(0).empty());
    EXPECT_EQ(s0.data_fd, -1);
}

TEST_F(AudioPlay, PromptsFollowLangWhileDigitsFollowTheStreamLanguage) {
    env.set_cfg("LANG", "zh_CN");
    env.write_file("/usr/au/enter.zh_CN", "enter-zh");
    env.write_file("/usr/au/digit/7.zh_CN", "7-zh");
    env.write_file("/usr/au/digit/7.en_US", "7-en");
    // There is no enter.en_US and no enter.au, so the prompt further down would fail to load if
    // ivr used the stream's language.
    std::snprintf(s0.language, sizeof s0.language, "%s", "en_US");

    ASSERT_EQ(dsp_play_digit(&s0, "7"), 0);
    // A digit string closes its data device by itself at the end, unlike a prompt started with
    // ivr.
    run_until_stopped(s0);
    EXPECT_EQ(played(0), padded("7-en"));

    drv.frames.clear();
    ASSERT_EQ(ivr(&s0, "/usr/au/enter", 0), 0);
    fw_advance(40);
    EXPECT_EQ(played(0), padded("enter-zh"));
}

TEST_F(AudioPlay, DigitStringIsSpokenDigitByDigit) {
    write_digits();
    ASSERT_EQ(dsp_play_digit(&s0, "10.2"), 0);
    auto tones = drv.requests_for(0, VPDSP_GEN_TONE);
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].word(), 0u);  // any tone ends before speaking
    run_until_stopped(s0);

    // Each character's prompt is padded to whole frames of its own before the next begins: four
    // characters give 4 * 160 = 640 bytes.
    auto spoken = [](char c) { return padded(std::string(100, c)); };
    EXPECT_EQ(played(0), spoken('1') + spoken('0') + spoken('.') + spoken('2'));
    // One start and one stop cover the whole string; the device is not restarted between digits.
    EXPECT_EQ(play_modes(0), (std::vector<uint32_t>{PLAY_MODE_START, PLAY_MODE_STOP}));
    EXPECT_FALSE(drv.is_open("/dev/vpdsp0"));
    EXPECT_EQ(audio_dev.pump_running, 0);
    EXPECT_EQ(fw_advance(400), 0);  // the interval timer is stopped
}

TEST_F(AudioPlay, DigitSpeakingEndsAtACharacterWithoutPrompt) {
    write_digits();
    // Succeeds because the first character has a prompt. A has none, so speaking ends there and
    // the 3 after it is not heard.
    ASSERT_EQ(dsp_play_digit(&s0, "12A3"), 0);
    run_until_stopped(s0);
    EXPECT_EQ(played(0), padded(std::string(100, '1')) + padded(std::string(100, '2')));
    EXPECT_FALSE(drv.is_open("/dev/vpdsp0"));

    // A digit whose file is gone ends the string in the same way: the 4 is spoken, the 5 fails to
    // load and the 6 is not tried.
    std::filesystem::remove(env.path("/usr/au/digit/5.au"));
    drv.frames.clear();
    ASSERT_EQ(dsp_play_digit(&s0, "456"), 0);
    run_until_stopped(s0);
    EXPECT_EQ(played(0), padded(std::string(100, '4')));
    EXPECT_TRUE(env.logged("load file /usr/au/digit/5 failed!"));

    drv.frames.clear();
    // When the first character already has no prompt, the call itself fails and neither the device
    // nor the pump is started.
    EXPECT_EQ(dsp_play_digit(&s0, "A1"), -1);
    EXPECT_TRUE(env.logged("load digit failed!"));
    EXPECT_FALSE(drv.is_open("/dev/vpdsp0"));
    EXPECT_EQ(fw_advance(400), 0);
    EXPECT_EQ(frame_count(0), 0u);
}

TEST_F(AudioPlay, StoppingANeverPlayedStreamDoesNothing) {
    EXPECT_EQ(s0.data_fd, -1);
    EXPECT_EQ(dsp_stop_music(&s0), 0);
    // Nothing has cleared the requests, so this also shows that SetUp sends none.
    EXPECT_TRUE(drv.requests.empty());
    EXPECT_FALSE(env.logged("stop music"));
}

TEST_F(AudioPlay, PumpRunsUntilNoLineIsPlaying) {
    env.write_file("/usr/au/music.au", pattern(400, 9));
    // 40 bytes fit into one frame, so this prompt is over after the first tick while the music
    // goes on.
    env.write_file("/usr/au/enter.au", pattern(40, 2));
    ivr(&s0, "/usr/au/music", 1);
    ivr(&s1, "/usr/au/enter", 0);
    fw_advance(40);
    EXPECT_EQ(s1.playing, 0);
    EXPECT_EQ(fw_advance(40), 1);  // still ticking for line 0

    // Read before the stop, which sets data_fd to -1; the log line carries the old number.
    int fd = s0.data_fd;
    EXPECT_EQ(dsp_stop_music(&s0), 0);
    EXPECT_TRUE(env.logged("!!!!!!!!!!!stop music fd=" + std::to_string(fd) + "!!!!!!!!!!!!!!!"));
    EXPECT_EQ(play_modes(0), (std::vector<uint32_t>{PLAY_MODE_START, PLAY_MODE_STOP}));
    EXPECT_FALSE(drv.is_open("/dev/vpdsp0"));
    EXPECT_EQ(s0.data_fd, -1);
    EXPECT_EQ(s0.audio_data, nullptr);
    EXPECT_EQ(audio_dev.pump_running, 0);
    EXPECT_EQ(fw_advance(400), 0);
    EXPECT_TRUE(drv.is_open("/dev/vpdsp1"));  // the ended prompt keeps its device until stopped
}

TEST_F(AudioPlay, NewPromptStopsTheMusicFirst) {
    env.write_file("/usr/au/music.au", pattern(400, 9));
    env.write_file("/usr/au/wrong_pw.au", "wrong");
    ivr(&s0, "/usr/au/music", 1);
    fw_advance(40);
    // Drops the music's frames, so anything played from here on must come from the new prompt. The
    // play-mode requests are kept, and the list below starts with the music's own start.
    drv.frames.clear();
    ivr(&s0, "/usr/au/wrong_pw", 0);
    EXPECT_EQ(play_modes(0),
              (std::vector<uint32_t>{PLAY_MODE_START, PLAY_MODE_STOP, PLAY_MODE_START}));
    fw_advance(40);
    EXPECT_EQ(played(0), padded("wrong"));
}

TEST_F(AudioPlay, DataDeviceFailuresGoThroughRecovery) {
    env.write_file("/usr/au/enter.au", "x");
    drv.set_missing("/dev/vpdsp0");
    EXPECT_EQ(ivr(&s0, "/usr/au/enter", 0), -1);
    EXPECT_EQ(err, ENOENT);
    EXPECT_TRUE(env.logged("SYS ERROR: "));
    EXPECT_EQ(audio_dev.pump_running, 0);

    // When playback cannot start, the buffer stays with the caller. Had the stream kept the
    // pointer, it would be left dangling by the free below.
    auto *own = static_cast<uint8_t *>(std::malloc(8));
    EXPECT_EQ(dsp_play_music(&s0, own, 8, 0), -1);
    EXPECT_EQ(s0.audio_data, nullptr);  // the caller still owns it
    std::free(own);
    // The device is back, so the next failure comes from the play-mode request and not from the
    // open.
    drv.set_missing("/dev/vpdsp0", false);

    write_digits();
    // By the time this request fails the data device is open, so the error path has to close it
    // again and reset data_fd.
    drv.fail_next(EIO, VPDSP_PLAY_MODE);
    EXPECT_EQ(dsp_play_digit(&s0, "1"), -1);
    EXPECT_EQ(err, EIO);
    EXPECT_EQ(s0.data_fd, -1);
    EXPECT_FALSE(drv.is_open("/dev/vpdsp0"));
    EXPECT_EQ(s0.playing, 0);
}

TEST_F(AudioPlay, DisabledPlaybackRefusesEverything) {
    env.write_file("/usr/au/music.au", pattern(400, 9));
    ivr(&s0, "/usr/au/music", 1);
    disable_audio_itimer();
    EXPECT_EQ(ivr(&s1, "/usr/au/music", 1), -1);
    EXPECT_EQ(dsp_play_digit(&s1, "1"), -1);
    EXPECT_FALSE(drv.is_open("/dev/vpdsp1"));
    EXPECT_EQ(dsp_stop_music(&s0), 0);
    EXPECT_TRUE(drv.is_open("/dev/vpdsp0"));  // stop does nothing either

    // Enabling does not resume the pump; the next start does. It is also needed for TearDown,
    // since dsp_stop_music leaves the device open while playback is disabled.
    audio_re_register_itimer();
    EXPECT_EQ(audio_dev.pump_running, 0);
    EXPECT_EQ(ivr(&s1, "/usr/au/music", 1), 0);
    EXPECT_EQ(audio_dev.pump_running, 1);
}

TEST_F(AudioPlay, DigitPromptTable) {
    // Only the low byte of the character counts: 0x100 + '3' is 0x133, whose low byte is '3'
    // again. Characters without a prompt, 0 among them, give null.
    const std::pair<int, const char *> cases[] = {
        {'0', "/usr/au/digit/0"},
        {'5', "/usr/au/digit/5"},
        {'9', "/usr/au/digit/9"},
        {'.', "/usr/au/digit/dot"},
        {0x100 + '3', "/usr/au/digit/3"},
        {'A', nullptr},
        {'*', nullptr},
        {0, nullptr},
    };
    for (auto [c, path] : cases) {
        SCOPED_TRACE(c);
        const char *got = get_file(c);
        if (path)
            EXPECT_STREQ(got, path);
        else
            EXPECT_EQ(got, nullptr);
    }
}

TEST_F(AudioPlay, RegistrationGivesEachLineItsSlot) {
    EXPECT_EQ(audio_dev.slot[0], &s0);
    EXPECT_EQ(audio_dev.slot[1], &s1);
    EXPECT_EQ(s1.line, 1);
    EXPECT_NE(s1.unmute_timer, nullptr);
    dsp_stream far{};
    // A line number without a slot still gets its fields and its timer set up, but the stream is
    // not entered in the table. The stream is local to this test, so an entry would outlive it.
    register_audio(&far, 8);
    EXPECT_EQ(far.line, 8);
    EXPECT_EQ(far.data_fd, -1);
    for (auto *slot : audio_dev.slot) EXPECT_NE(slot, &far);
    // TearDown only knows the timers of s0 and s1.
    destroy_timer(far.unmute_timer);
}

}  // namespace
