// Line audio into the simulated DSP: WAV files read, the call-progress band detector, the
// tone reports and key records the board makes from audio, and the console's wav commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include "audio/cadence_detect.h"
#include "busy_oracle.h"
#include "console.h"
#include "key_detector.h"
#include "line_audio_helpers.h"
#include "sim_helpers.h"
#include "test_env.h"
#include "tone_band_detector.h"
#include "wav_reader.h"

using namespace sim;
using namespace simtest;

namespace {

// The amplitude is the peak on the 16-bit scale and the phase starts at zero. Nothing clamps the
// value before the cast, so the amplitude must stay within 32767, and tones that are to be added
// must leave room for their sum.
std::vector<int16_t> sine(double hz, double amplitude, int rate, int samples) {
    std::vector<int16_t> out(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i)
        out[std::size_t(i)] = int16_t(std::lround(amplitude * std::sin(2 * M_PI * hz * i / rate)));
    return out;
}

// Amplitude of a frequency in audio, by correlation.
double amplitude_at(const std::vector<int16_t> &a, double hz, int rate) {
    // Correlating with both cosine and sine makes the phase irrelevant. A sine of peak A sums to A
    // * N / 2, so the factor 2 / N gives A back. The audio must not be empty, and the frequency
    // should fit a whole number of cycles: one second of samples, as the callers pass, suits every
    // whole Hz and keeps other whole-Hz tones out of the result.
    double re = 0, im = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        re += a[i] * std::cos(2 * M_PI * hz * double(i) / rate);
        im += a[i] * std::sin(2 * M_PI * hz * double(i) / rate);
    }
    return 2 * std::hypot(re, im) / double(a.size());
}

}  // namespace

// ---- WAV files ----------------------------------------------------------------------------------

TEST(WavReaderTest, ReadsEveryFormatTheLineTakesAsTheSameSound) {
    std::vector<int16_t> tone = sine(425, 8000, 8000, 800);
    std::vector<uint8_t> pcm8, pcm24, pcm32, alaw, ulaw;
    for (int16_t v : tone) {
        // 8-bit WAV samples are unsigned around 128. The shift drops the low byte: 1000 becomes 3
        // + 128 = 131, which stands for 768 when scaled back, 232 off. The loss stays below 256,
        // hence that row's tolerance.
        pcm8.push_back(uint8_t((v >> 8) + 128));
        // Samples are little-endian, so the extra low byte comes first. Its 0x7f is just under
        // half a 16-bit step: a reader that cuts it off and one that rounds to nearest both give
        // back exactly v, and the tolerance can be 0.
        pcm24.insert(pcm24.end(), {0x7f, uint8_t(v), uint8_t(v >> 8)});
        // The same idea with two filler bytes: 0x7f7f is 32639, just under the half step of 32768.
        pcm32.insert(pcm32.end(), {0x7f, 0x7f, uint8_t(v), uint8_t(v >> 8)});
        alaw.push_back(linear_to_alaw(v));
        ulaw.push_back(linear_to_ulaw(v));
    }
    struct row {
        const char *what;
        std::vector<uint8_t> file;
        double tolerance;  // largest sample difference from the tone
    };
    // The first number of each header is the WAVE format tag: 1 for PCM, 6 for A-law, 7 for
    // mu-law. Then come channels, rate and bits. At a peak of 8000 both companding laws have steps
    // of at most 256 on the 16-bit scale, so 260 allows about one step of error.
    const row rows[] = {
        {"pcm16", wav_bytes({1, 1, 8000, 16}, pcm16_bytes(tone)), 0},
        {"pcm8", wav_bytes({1, 1, 8000, 8}, pcm8), 256},
        {"pcm24", wav_bytes({1, 1, 8000, 24}, pcm24), 0},
        {"pcm32", wav_bytes({1, 1, 8000, 32}, pcm32), 0},
        {"alaw", wav_bytes({6, 1, 8000, 8}, alaw), 260},
        {"mulaw", wav_bytes({7, 1, 8000, 8}, ulaw), 260},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        wav_audio a;
        std::string err;
        ASSERT_TRUE(parse_wav(r.file, "t.wav", &a, &err)) << err;
        // This has to stop the test on failure, because the loop below indexes the parsed samples
        // by the tone's length. The input is already at 8000 Hz, so the count must not change.
        ASSERT_EQ(a.samples.size(), tone.size());
        double worst = 0;
        for (std::size_t i = 0; i < tone.size(); ++i)
            worst = std::max(worst, std::fabs(double(a.samples[i]) - tone[i]));
        EXPECT_LE(worst, r.tolerance);
    }
}

TEST(WavReaderTest, ResamplesToTheLineRateAndKeepsOnlyWhatTheLineCarries) {
    // 48 kHz: a 425 Hz tone stays as loud; a 6 kHz tone, above what 8 kHz carries, is filtered
    // out instead of folding down to 2 kHz.
    std::vector<int16_t> in = sine(425, 6000, 48000, 48000);
    std::vector<int16_t> high = sine(6000, 6000, 48000, 48000);
    // The two peaks of 6000 add up to at most 12000, so the sum cannot overflow 16 bits.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = int16_t(in[i] + high[i]);
    wav_audio a;
    std::string err;
    ASSERT_TRUE(parse_wav(wav_bytes({1, 1, 48000, 16}, pcm16_bytes(in)), "r.wav", &a, &err)) << err;
    EXPECT_EQ(a.source_rate, 48000);
    ASSERT_EQ(a.samples.size(), 8000u);
    // The 120 is 2 % of the amplitude, the ripple allowed to the resampling filter at 425 Hz.
    EXPECT_NEAR(amplitude_at(a.samples, 425, 8000), 6000, 120);
    // Without a filter, 6000 Hz sampled at 8000 Hz would appear at 8000 - 6000 = 2000 Hz with its
    // full 6000. Less than 60 means it is at least 40 dB down.
    EXPECT_LT(amplitude_at(a.samples, 2000, 8000), 60);
    // Upward too: 4 kHz to 8 kHz.
    ASSERT_TRUE(parse_wav(wav_bytes({1, 1, 4000, 16}, pcm16_bytes(sine(425, 6000, 4000, 4000))),
                          "u.wav", &a, &err));
    // The same result object is used again, so 8000 also proves that a second parse replaces the
    // old samples; appending to them would give 16000.
    ASSERT_EQ(a.samples.size(), 8000u);
    EXPECT_NEAR(amplitude_at(a.samples, 425, 8000), 6000, 120);
}

TEST(WavReaderTest, RefusesWhatIsNotALineRecordingWithTheReason) {
    test_env env;
    // 800 samples of 2 bytes make the 1600 data bytes named in the truncation message below;
    // cutting 100 bytes off the end leaves the 1500 it also names.
    std::vector<uint8_t> good = wav_bytes({}, pcm16_bytes(sine(425, 8000, 8000, 800)));
    std::vector<uint8_t> wrong_header = good;
    wrong_header[8] = 'X';  // "XAVE"
    std::vector<uint8_t> truncated(good.begin(), good.end() - 100);
    // 30 bytes hold the 12-byte RIFF header, the 8-byte chunk header and only 10 bytes of the
    // format fields, so the cut falls inside that chunk.
    std::vector<uint8_t> cut_in_fmt(good.begin(), good.begin() + 30);
    // 960 floats are 480 stereo frames. The file is well formed, so it can only be refused for its
    // format, and the message has to list both the float samples and the two channels.
    std::vector<float> f(960, 0.25f);
    std::vector<uint8_t> float_bytes(reinterpret_cast<uint8_t *>(f.data()),
                                     reinterpret_cast<uint8_t *>(f.data()) + f.size() * 4);
    struct row {
        const char *name;
        std::vector<uint8_t> bytes;
        const char *reason;
    };
    const row rows[] = {
        {"header.wav", wrong_header, "is not a WAV file (no RIFF/WAVE header)"},
        {"text.wav", {'h', 'e', 'l', 'l', 'o'}, "is not a WAV file"},
        {"truncated.wav", truncated,
         "is truncated: its data chunk says 1600 bytes, the file holds 1500"},
        {"cut.wav", cut_in_fmt, "is truncated inside its 'fmt ' chunk"},
        {"empty.wav", wav_bytes({}, {}), "holds no samples"},
        {"float.wav", wav_bytes({3, 2, 96000, 32}, float_bytes),
         "has 32-bit IEEE float samples (PCM of 8 to 32 bit, A-law or mu-law are read); 2 "
         "channels"},
        {"stereo.wav", wav_bytes({1, 2, 8000, 16}, pcm16_bytes(sine(425, 8000, 8000, 800))),
         "has 2 channels (the line hears one"},
        {"pcm12.wav", wav_bytes({1, 1, 8000, 12}, std::vector<uint8_t>(300)),
         "has 12-bit PCM samples"},
        {"slow.wav", wav_bytes({1, 1, 1000, 16}, pcm16_bytes(sine(100, 8000, 1000, 100))),
         "a rate of 1000 Hz"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = env.root() + "/" + r.name;
        write_file(path, r.bytes);
        wav_audio a;
        // A marker value no file in the table has as its rate. It must survive the call, which
        // shows that a failed read leaves the caller's result alone.
        a.source_rate = 77;
        std::string err;
        EXPECT_FALSE(read_wav(path, &a, &err));
        // A message names the full path, followed either by a colon, as in "none.wav: No such
        // file", or directly by the verb, as in "is a directory". The colon is required in the
        // search only when the message has one at that place.
        EXPECT_NE(err.find(path + (err.compare(path.size(), 1, ":") == 0 ? ":" : "")),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find(r.reason), std::string::npos) << err;
        EXPECT_EQ(a.source_rate, 77) << "a refused file changed the result";
    }
    std::string err;
    wav_audio a;
    EXPECT_FALSE(read_wav(env.root(), &a, &err));
    EXPECT_EQ(err, env.root() + " is a directory, not a WAV file");
    EXPECT_FALSE(read_wav(env.root() + "/none.wav", &a, &err));
    EXPECT_EQ(err, env.root() + "/none.wav: No such file or directory");
}

// ---- the call-progress band detector ----------------------------------------------------------

TEST(ToneBandTest, HearsSingleAndDualCallProgressTonesAndNothingElse) {
    struct row {
        const char *what;
        int f1, f2, level;
        double snr_db;  // 99: no noise
        bool present;
    };
    // The single tones mark the band's edges: 350 and 480 Hz are heard, 300 and 500 Hz are not.
    // 620 Hz counts only as the partner of 480, since 600 Hz alone is refused. The 413 + 438 pair
    // fades once every 40 ms, or 2.5 blocks of 16 ms, so some blocks fall in a fade and must still
    // count as tone.
    const row rows[] = {
        {.what = "425 Hz", .f1 = 425, .f2 = 0, .level = -20, .snr_db = 99, .present = true},
        {.what = "400 Hz", .f1 = 400, .f2 = 0, .level = -20, .snr_db = 99, .present = true},
        {.what = "350 + 440 dial tone",
         .f1 = 350,
         .f2 = 440,
         .level = -20,
         .snr_db = 99,
         .present = true},
        {.what = "480 + 620 busy",
         .f1 = 480,
         .f2 = 620,
         .level = -24,
         .snr_db = 99,
         .present = true},
        {.what = "450 Hz at -35 dBm0",
         .f1 = 450,
         .f2 = 0,
         .level = -35,
         .snr_db = 99,
         .present = true},
        {.what = "440 + 480 ring-back",
         .f1 = 440,
         .f2 = 480,
         .level = -20,
         .snr_db = 99,
         .present = true},
        {.what = "413 + 438, beating at 25 Hz",
         .f1 = 413,
         .f2 = 438,
         .level = -20,
         .snr_db = 99,
         .present = true},
        {.what = "600 Hz: not a call-progress tone",
         .f1 = 600,
         .f2 = 0,
         .level = -20,
         .snr_db = 99,
         .present = false},
        {.what = "500 Hz", .f1 = 500, .f2 = 0, .level = -20, .snr_db = 99, .present = false},
        {.what = "425 Hz at -45 dBm0: too quiet",
         .f1 = 425,
         .f2 = 0,
         .level = -45,
         .snr_db = 99,
         .present = false},
        {.what = "950 Hz (SIT)", .f1 = 950, .f2 = 0, .level = -20, .snr_db = 99, .present = false},
        {.what = "1400 Hz", .f1 = 1400, .f2 = 0, .level = -20, .snr_db = 99, .present = false},
        {.what = "250 Hz", .f1 = 250, .f2 = 0, .level = -20, .snr_db = 99, .present = false},
        {.what = "300 Hz", .f1 = 300, .f2 = 0, .level = -20, .snr_db = 99, .present = false},
        {.what = "350 Hz, the lowest single tone",
         .f1 = 350,
         .f2 = 0,
         .level = -20,
         .snr_db = 99,
         .present = true},
        {.what = "480 Hz, the highest",
         .f1 = 480,
         .f2 = 0,
         .level = -20,
         .snr_db = 99,
         .present = true},
        {.what = "700 Hz", .f1 = 700, .f2 = 0, .level = -20, .snr_db = 99, .present = false},
        {.what = "750 Hz", .f1 = 750, .f2 = 0, .level = -20, .snr_db = 99, .present = false},
        {.what = "697 + 1209 (DTMF 1)",
         .f1 = 697,
         .f2 = 1209,
         .level = -10,
         .snr_db = 99,
         .present = false},
        {.what = "425 Hz, noise 20 dB down",
         .f1 = 425,
         .f2 = 0,
         .level = -20,
         .snr_db = 20,
         .present = true},
        {.what = "425 Hz, noise 10 dB down",
         .f1 = 425,
         .f2 = 0,
         .level = -20,
         .snr_db = 10,
         .present = true},
        {.what = "480 + 620, noise 10 dB down",
         .f1 = 480,
         .f2 = 620,
         .level = -24,
         .snr_db = 10,
         .present = true},
        {.what = "425 Hz, noise 10 dB above it",
         .f1 = 425,
         .f2 = 0,
         .level = -20,
         .snr_db = -10,
         .present = false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<int16_t> a = tone_audio(r.f1, r.f2, r.level, 2000, 0, 2000);
        if (r.snr_db < 99) add_noise(&a, r.level, r.snr_db);
        std::vector<uint8_t> s = tone_band_samples(a);
        // 2000 ms at 8000 Hz are 16000 samples, and one result per block of 128 samples (16 ms)
        // gives 125.
        ASSERT_EQ(s.size(), 125u);
        std::size_t on = std::size_t(std::count(s.begin(), s.end(), 1));
        // All or nothing: a single wrong block fails the row, because stray bits would break up a
        // cadence later. The levels printed on failure are those of the first block only.
        EXPECT_EQ(on, r.present ? s.size() : 0u) << measure_tone_block(a.data()).tone_dbm0 << " "
                                                 << measure_tone_block(a.data()).rest_dbm0;
    }
    // Noise alone, at the level the tones above have, must not pass for a tone; nor must digital
    // silence, where there is no energy to compare.
    std::vector<int16_t> noise = silence_ms(2000);
    add_noise(&noise, -20, 0);
    for (const auto &quiet : {noise, silence_ms(100)}) {
        std::vector<uint8_t> s = tone_band_samples(quiet);
        EXPECT_EQ(std::count(s.begin(), s.end(), 1), 0);
    }
}

TEST(ToneBandTest, MeasuresLevelsOnTheCodecScale) {
    std::vector<int16_t> a = tone_audio(450, 0, -10, 100, 0, 100);
    // Measures the second block. At 450 Hz a block holds 7.2 cycles, so the level and the
    // frequency must come out right even though the tone does not fit the block evenly.
    tone_measure m = measure_tone_block(a.data() + 128);
    EXPECT_NEAR(m.tone_dbm0, -10, 0.7);
    EXPECT_EQ(m.tone_hz, 450);
    EXPECT_LT(m.rest_dbm0, -25);
}

// ---- the board hearing audio --------------------------------------------------------------------

class LineAudioTest : public BoardTest {
  protected:
    // The order matters: the line is seized, then answered so that the exchange's dial tone stops,
    // and only then is tone detection requested. Dropping the events at the end keeps those of the
    // setup out of the tests' counts.
    void SetUp() override {
        open_ctl(0);
        hook(0, 1);
        b.far_answer(0);  // connected: the line is quiet
        req32(0, VPDSP_TONE_DETECT, 0xcab8);
        b.take_events(0);
    }
    // Runs the board for the given time and returns one word per tone report. A report comes every
    // 256 ms and carries 16 bits of 16 ms each, so callers pass multiples of 256.
    std::vector<uint16_t> reports(int64_t ms) {
        std::vector<uint16_t> words;
        for (auto &e : of_type(run(0, ms, 16), DSP_EV_TONE)) words.push_back(rd16(e.e.bytes + 6));
        return words;
    }
};

TEST_F(LineAudioTest, ToneReportsFollowTheAudioNewestSampleInBitZero) {
    // Started with a report: 256 ms of silence (16 ms blocks 0-15), 384 ms of tone (blocks
    // 16-39), then silence.
    b.advance(256 - b.now() % 256);
    // The advance above ends on a multiple of 256 ms, going a full 256 when the clock is already
    // on one, so a report has just been made. Dropping it makes w[0] the first 256 ms of the
    // recording.
    b.take_events(0);
    std::vector<int16_t> a = silence_ms(256);
    append(&a, tone_audio(425, 0, -20, 384, 0, 384));
    append(&a, silence_ms(256));
    b.play_tone_audio(0, a, false);
    // The recording lasts 256 + 384 + 256 = 896 ms, so the fourth report sees its end and the
    // fifth lies wholly behind it.
    std::vector<uint16_t> w = reports(256 * 5);
    ASSERT_EQ(w.size(), 5u);
    // A sample is the last whole block before it: the report 256 ms in holds blocks 0-15
    // (bit 0 the newest, block 15), the next blocks 16-31, the third blocks 32-47, of which
    // only the oldest eight are tone.
    EXPECT_EQ(w[0], 0x0000);
    EXPECT_EQ(w[1], 0xffff);
    // This report spans 512 to 768 ms and the tone stops at 640 ms: the 8 older blocks sound and
    // sit in the high byte, the 8 newer ones are silent.
    EXPECT_EQ(w[2], 0xff00);
    EXPECT_EQ(w[3], 0x0000);
    EXPECT_EQ(w[4], 0x0000) << "without loop the recording ends in silence";
}

TEST_F(LineAudioTest, ALoopedRecordingRepeatsAndAReleaseSilencesIt) {
    // One pass is 256 ms of tone and 256 ms of silence. The twelve reports cover 3072 ms, six
    // passes, so half of the 192 bits should be set. The bits are counted rather than compared
    // because the start is not aligned to a report; the slack of 2 covers blocks cut at the edges.
    b.play_tone_audio(0, tone_audio(425, 0, -20, 256, 256, 512), true);
    std::vector<uint16_t> w = reports(256 * 12);
    int on = 0;
    for (uint16_t v : w) on += __builtin_popcount(v);
    EXPECT_NEAR(on, 12 * 16 / 2, 2);
    hook(0, 0);
    hook(0, 1);  // seized again: the exchange plays dial tone, not the recording
    // Answering ends the dial tone, so a bit set from here on could only come from the old
    // recording. Four reports cover two of its passes, and a surviving loop could not hide in a
    // pause.
    b.far_answer(0);
    for (uint16_t v : reports(256 * 4)) EXPECT_EQ(v, 0) << "the recording outlived the call";
}

TEST_F(LineAudioTest, ABusyToneMadeWithSoxIsRecognisedFromItsFile) {
    test_env env;
    std::string path = env.root() + "/busy.wav";
    std::string cmd =
        "sox -n -r 8000 -c 1 " + path + " synth 0.5 sine 480 sine mix 620 pad 0 0.5 repeat 9 2>&1";
    // The command makes half a second of 480 + 620 Hz and half a second of silence, played once
    // and repeated 9 times: 10 s in all. The status is 0 only if the shell found the program and
    // it succeeded.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "sox is needed (scripts/setup.sh installs it)";
    std::string err;
    ASSERT_TRUE(b.play_tone_wav(0, path, false, &err)) << err;
    busy_oracle oracle;
    int64_t at = -1;
    // Feeds one report at a time and stops at the first recognition. Forty reports are 10.24 s,
    // slightly more than the recording lasts.
    for (int i = 0; i < 40 && at < 0; ++i)
        for (uint16_t v : reports(256))
            if (oracle.feed(v)) at = b.now();
    EXPECT_GT(at, 0) << "the busy tone was never recognised";
    EXPECT_LT(at, 256 * 40);
}

TEST_F(LineAudioTest, ABadFileLeavesTheLineAsItWas) {
    test_env env;
    std::string path = env.root() + "/bad.wav";
    write_file(path, {'R', 'I', 'F', 'F'});
    // A steady tone makes the line's state visible: if a refused file cleared or replaced it, the
    // words below would no longer be all ones. The notes are emptied afterwards so that only the
    // refused calls could add one.
    b.set_tone(0, {line_tone::steady, {}});
    b.take_notes();
    std::string err;
    EXPECT_FALSE(b.play_tone_wav(0, path, true, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_FALSE(b.play_keys_wav(0, path, &err));
    EXPECT_TRUE(b.take_notes().empty());
    b.advance(256 - b.now() % 256);
    // The report just made may still hold blocks from before the tone was set, so it is dropped;
    // the next three cover the steady tone only.
    b.take_events(0);
    for (uint16_t v : reports(256 * 3)) EXPECT_EQ(v, 0xffff);
}

// ---- keys as sound ------------------------------------------------------------------------------

namespace {

// The generated keys lie between 100 ms of silence on each side, so key i starts at 100 + i *
// (on_ms + off_ms). The tests' timing checks rest on this.
std::vector<int16_t> dtmf_audio(const char *keys, int on_ms, int off_ms) {
    dtmf_tx_state_t *tx = dtmf_tx_init(nullptr);
    dtmf_tx_set_timing(tx, on_ms, off_ms);
    // A length of -1 makes the library take the string up to its terminating zero. The loop below
    // then draws 20 ms pieces until the generator returns 0, and the last piece may be shorter.
    dtmf_tx_put(tx, keys, -1);
    std::vector<int16_t> out = silence_ms(100);
    int16_t buf[160];
    int n;
    while ((n = dtmf_tx(tx, buf, 160)) > 0) out.insert(out.end(), buf, buf + n);
    dtmf_tx_free(tx);
    append(&out, silence_ms(100));
    return out;
}

}  // namespace

TEST(KeyDetectorTest, HearsEachToneWithItsTiming) {
    // These seven keys use each of the four row and four column frequencies of DTMF at least once.
    std::vector<int16_t> a = dtmf_audio("159*0#D", 80, 80);
    add_noise(&a, -10, 20);
    std::vector<heard_key> k = detect_keys(a);
    std::string heard;
    for (const auto &x : k) heard.push_back(x.key);
    // Stops here on a mismatch, since the loop below takes entry i to be the i-th tone sent.
    ASSERT_EQ(heard, "159*0#D");
    for (std::size_t i = 0; i < k.size(); ++i) {
        SCOPED_TRACE(i);
        // For example, the third key (i = 2) starts at 100 + 2 * 160 = 420 ms. Its reported start
        // may lie up to 40 ms later, but not earlier; its end is checked against the true start,
        // not the reported one.
        int64_t start = 100 + int64_t(i) * 160;  // the tone's own start
        EXPECT_GE(k[i].start_ms, start);
        EXPECT_LE(k[i].start_ms, start + 40) << "confirmed too late";
        EXPECT_NEAR(double(k[i].end_ms - start), 80, 30);
    }
    EXPECT_TRUE(detect_keys(tone_audio(480, 620, -10, 500, 500, 3000)).empty())
        << "a busy tone heard as keys";
}

TEST_F(BoardTest, KeysAsSoundReachTheDriverAsKeyRecordsRepeatedWhileATonesLasts) {
    open_ctl(0);
    hook(0, 1);
    req32(0, VPDSP_DTMF_DETECT, 3);
    b.take_events(0);
    // "1" short, "5" held for 450 ms, "#" short.
    std::vector<int16_t> a = dtmf_audio("1", 80, 200);
    append(&a, dtmf_audio("5", 450, 200));
    append(&a, dtmf_audio("#", 80, 80));
    struct row {
        int repeat_ms;
        std::vector<int> codes;
    };
    // With a repeat of 100 ms, the 450 ms tone gives its first record and four more at 100 ms
    // intervals, five in all, while the 80 ms tones end before a repeat is due. A repeat of 0
    // gives one record per tone. The code for '#' is 11.
    const row rows[] = {
        {100, {1, 5, 5, 5, 5, 5, 11}},
        {0, {1, 5, 11}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.repeat_ms);
        int64_t t0 = b.now();
        std::string heard;
        b.play_keys_audio(0, a, r.repeat_ms, &heard);
        // The keys are recognised when the audio is handed over, before the clock moves; the
        // records reach the driver only during the run that follows.
        EXPECT_EQ(heard, "15#");
        auto keys = of_type(run(0, 3000, 1), DSP_EV_KEY);
        std::vector<int> codes;
        // Byte 6 holds the key code and the word at byte 4 the time stamp. At 4 ticks per ms that
        // word wraps every 16384 ms, so the comparison below cuts the expected value to 16 bits
        // too.
        for (auto &k : keys) codes.push_back(k.e.bytes[6]);
        EXPECT_EQ(codes, r.codes);
        ASSERT_FALSE(keys.empty());
        // Time stamps are the DSP's time of each report: 4 ticks per ms.
        for (auto &k : keys) EXPECT_EQ(rd16(k.e.bytes + 4), uint16_t(k.t * 4));
        EXPECT_GT(keys.front().t - t0, 100) << "reported before the tone began";
        if (r.repeat_ms) {
            // Entries 1 and 2 are the first two records of the held key, entry 0 being the short
            // "1" before it.
            EXPECT_EQ(keys[2].t - keys[1].t, 100);
        }
    }
    // Detection off: nothing is reported.
    req32(0, VPDSP_DTMF_DETECT, 2);
    b.play_keys_audio(0, a);
    EXPECT_TRUE(of_type(run(0, 3000, 5), DSP_EV_KEY).empty());
}

// ---- the console --------------------------------------------------------------------------------

// The console on a board of its own, with no daemon and no agent.
class LineAudioConsoleTest : public ::testing::Test {
  protected:
    // Members are built in this order and destroyed in reverse. The server refers to the board,
    // and the console refers to the board, the server, the daemon and the output, so the console
    // has to stay last.
    test_env env;
    board b;
    board_server server{b, "/nonexistent"};
    daemon_child daemon;
    std::ostringstream out;
    console con{b, server, nullptr, daemon, daemon_launch{}, env.root(), NUM_LINES, out};
};

TEST_F(LineAudioConsoleTest, WavCommandsPlayFilesAndRefuseBadOnesWithAReason) {
    std::string good = env.root() + "/busy.wav";
    write_file(good, wav_bytes({}, pcm16_bytes(tone_audio(480, 620, -20, 500, 500, 3000))));
    std::string keys = env.root() + "/keys.wav";
    write_file(keys, wav_bytes({}, pcm16_bytes(dtmf_audio("42", 80, 80))));
    std::string bad = env.root() + "/bad.wav";
    write_file(bad, wav_bytes({3, 2, 96000, 32}, std::vector<uint8_t>(3840)));
    using R = console::result;

    struct row {
        std::string command;
        R result;
        std::string output;
    };
    const row rows[] = {
        {"tone 0 wav " + good + " loop", R::ok, "line 0 hears " + good + ", looped"},
        {"keys 1 wav " + keys, R::ok, "line 1 hears keys 42 from " + keys},
        {"keys 1 wav " + keys + " repeat 0", R::ok, "line 1 hears keys 42"},
        {"tone 2 wav " + bad, R::error, "error: " + bad + " has 32-bit IEEE float samples"},
        {"keys 2 wav " + bad, R::error, "error: " + bad + " has 32-bit IEEE float samples"},
        {"tone 2 wav " + env.root(), R::error, "error: " + env.root() + " is a directory"},
        {"tone 2 wav", R::error, "error: tone wav needs a file"},
        {"tone 2 wav " + good + " twice", R::error, "error: tone wav needs a file"},
        {"keys 2 wav " + keys + " repeat x", R::error, "error: keys: repeat 'x' is not"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        // Emptied before each command, or text left by an earlier row could satisfy the search.
        out.str("");
        EXPECT_EQ(con.execute(r.command), r.result);
        EXPECT_NE(out.str().find(r.output), std::string::npos) << out.str();
    }
    // The refused files left line 2 without any tone of theirs.
    b.take_notes();
    EXPECT_EQ(con.execute("tone 2 wav " + bad), R::error);
    EXPECT_TRUE(b.take_notes().empty());
}

TEST_F(LineAudioConsoleTest, BusyAndCongestionOfACountryPlayTheTableTones) {
    b.open({dev_kind::control, 0});
    set_hook(b, 0, 1);
    b.far_answer(0);
    std::vector<uint8_t> on = le32(0xcab8);
    b.request({dev_kind::control, 0}, VPDSP_TONE_DETECT, on.data(), on.size());
    // The setting is the expected cadence written as on/off times in ms, with a comma between
    // pairs. It is spelled out here so that the console's choice of tone is checked against fixed
    // numbers.
    struct row {
        std::string command, output, setting;
    };
    const row rows[] = {
        {"tone 0 busy es", "line 0 hears the Spain busy tone", "200/200"},
        {"tone 0 congestion uk", "line 0 hears the United Kingdom congestion tone",
         "400/350,225/525"},
        {"tone 0 busy in", "line 0 hears the India busy tone", "750/750"},
        {"tone 0 congestion us", "line 0 hears the United States congestion tone", "250/250"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.command);
        out.str("");
        ASSERT_EQ(con.execute(r.command), console::result::ok);
        EXPECT_NE(out.str().find(r.output), std::string::npos) << out.str();
        // The reports carry the tone's cadence, looped, for as long as it is left on.
        disconnect_setting s;
        ASSERT_EQ(parse_disconnect_tone(r.setting.c_str(), &s, nullptr), 0);
        cadence_detector d;
        cadence_detect_setup(&d, &s);
        // Each row has a fresh detector, and reports still waiting from the previous row's tone
        // are thrown away so that they cannot feed it.
        b.take_events(0);
        int first = -1, last = -1;
        // 80 reports are 20.48 s. The first and last indices at which the detector matched are
        // kept: the first shows how fast the cadence is found, the last that it still holds much
        // later.
        for (int i = 0; i < 80; ++i) {
            b.advance(256);
            for (auto &e : b.take_events(0))
                if (e.bytes[0] == DSP_EV_TONE && cadence_detect_feed(&d, rd16(e.bytes + 6))) {
                    if (first < 0) first = i;
                    last = i;
                }
        }
        EXPECT_GE(first, 0);
        // 6000 / 256 is 23 in whole numbers, so the match must come by the 24th report, 6144 ms
        // after the tone started.
        EXPECT_LE(first, 6000 / 256);
        // Index 70 is reached about 18 s in. A recording that had run out, or a loop whose seam
        // upset the cadence, would have stopped matching before.
        EXPECT_GE(last, 70) << "the loop stopped keeping the cadence";
    }
    for (const char *refused : {"tone 0 congestion", "tone 0 congestion zz", "tone 0 busy zz"}) {
        SCOPED_TRACE(refused);
        out.str("");
        EXPECT_EQ(con.execute(refused), console::result::error);
    }
    // The output is emptied for each command, so this sees only the message for the last one,
    // "tone 0 busy zz".
    EXPECT_NE(out.str().find("no busy cadence for 'zz'; known: ae ar"), std::string::npos)
        << out.str();
}
