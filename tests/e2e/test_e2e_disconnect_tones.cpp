// Disconnect tones through the real daemon on the simulated board: VoIP calls dialled out and
// answered, then the far end's national busy or congestion tone played into the call with the
// console's `tone LINE wav FILE` ends each call with "hu" to the agent under the line's
// "O_L%d_DISCONNECT_TONE"; music, speech and ring-back played for 30 s end none.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../sim/call_audio.h"
#include "ata_bench.h"
#include "console.h"

namespace e2e {
namespace {

// 16-bit mono PCM at 8 kHz.
void write_wav(const std::string &path, const std::vector<int16_t> &a) {
    auto le = [](std::ofstream &f, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) f.put(char(v >> (8 * i)));
    };
    std::ofstream f(path, std::ios::binary);
    uint32_t data = uint32_t(a.size() * 2);
    f << "RIFF";
    le(f, 36 + data, 4);
    f << "WAVEfmt ";
    le(f, 16, 4);
    le(f, 1, 2);
    le(f, 1, 2);
    le(f, 8000, 4);
    le(f, 16000, 4);
    le(f, 2, 2);
    le(f, 16, 2);
    f << "data";
    le(f, data, 4);
    f.write(reinterpret_cast<const char *>(a.data()), std::streamsize(data));
}

struct line_case {
    const char *setting;  // the line's key; null: absent
    std::string what;     // for messages
    std::vector<int16_t> audio;
};

class DisconnectTones : public ata_bench {
  protected:
    void TearDown() override {
        con.reset();
        ata_bench::TearDown();
    }
    // Every line gets its key, then a VoIP call that the far end answers; then each line hears
    // its audio (looped) through the console.
    void connect_and_play(const std::vector<line_case> &cases) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            std::string n = std::to_string(i + 1);
            options.config.push_back({"L" + n + "_FW_NUM_TO_PSTN", "55512" + n});
            if (cases[i].setting)
                options.config.push_back({"O_L" + n + "_DISCONNECT_TONE", cases[i].setting});
        }
        ASSERT_NO_FATAL_FAILURE(start_ready());
        con = std::make_unique<sim::console>(board, *server, agent.get(), daemon,
                                             sim::daemon_launch{}, root, options.telport, out);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            int line = int(i);
            agent_says(line, "SVRD");
            agent_says(line, "rg");
            ASSERT_GE(wait_agent(line, "hd"), 0) << cases[i].what << "\n" << daemon_log();
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            int line = int(i);
            std::string number = "55512" + std::to_string(i + 1);
            ASSERT_TRUE(wait_until([&] { return board.dialled(line) == number; }, 20s))
                << cases[i].what << ": dialled " << board.dialled(line);
            board.far_answer(line);
        }
        played_at = agent->received_count();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            std::string file = root + "/line" + std::to_string(i) + ".wav";
            write_wav(file, cases[i].audio);
            ASSERT_EQ(con->execute("tone " + std::to_string(i) + " wav " + file + " loop"),
                      sim::console::result::ok)
                << out.str();
        }
    }

    std::ostringstream out;
    std::unique_ptr<sim::console> con;
    std::size_t played_at = 0;
};

// A country's tone, with white noise snr_db below it (0: clean), as the exchange plays it.
std::vector<int16_t> tone_of(const char *code, bool congestion, double snr_db) {
    const national_tones *t = find_national_tones(code);
    const national_tone &tone = congestion ? t->congestion : t->busy;
    std::vector<int16_t> a = simtest::national_tone_audio(tone, sim::national_tone_loop_ms(tone));
    if (snr_db > 0) simtest::add_noise_at_snr(&a, snr_db);
    return a;
}

TEST_F(DisconnectTones, NationalTonesEndCallsUnderTheLinesSetting) {
    std::vector<line_case> cases = {
        {"es", "Spain busy 200/200", tone_of("es", false, 0)},
        {"in", "India busy 750/750", tone_of("in", false, 0)},
        {"uk", "UK congestion 400/350,225/525", tone_of("uk", true, 0)},
        {"de", "Germany congestion 240/240, 20 dB", tone_of("de", true, 20)},
        {"cn", "China congestion 700/700, 20 dB", tone_of("cn", true, 20)},
        {"auto", "auto: Brazil congestion 250/250,750/250", tone_of("br", true, 0)},
        {"auto", "auto: Russia congestion 175/175, 20 dB", tone_of("ru", true, 20)},
        {nullptr, "no key: US busy 500/500", tone_of("us", false, 0)},
    };
    ASSERT_NO_FATAL_FAILURE(connect_and_play(cases));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        int line = int(i);
        EXPECT_GE(wait_agent(line, "hu", kDeadline, played_at), 0) << cases[i].what;
        EXPECT_TRUE(wait_until([&] { return !board.off_hook(line); })) << cases[i].what;
    }
}

TEST_F(DisconnectTones, MusicSpeechAndRingBackForThirtySecondsEndNoCall) {
    constexpr int LOOP_MS = 30000;
    std::vector<line_case> cases = {
        {"auto", "staccato beat, auto", simtest::staccato_audio(LOOP_MS, 120)},
        {nullptr, "staccato beat, no key", simtest::staccato_audio(LOOP_MS, 120)},
        {"ar", "staccato beat, Argentina", simtest::staccato_audio(LOOP_MS, 120)},
        {"auto", "speech, auto", simtest::speech_audio(LOOP_MS, 120)},
        {nullptr, "melody, no key", simtest::melody_audio(LOOP_MS)},
        {"auto", "drums at 120 bpm, auto", simtest::drums_audio(LOOP_MS, 120)},
        {"uk", "UK ring-back, uk",
         simtest::national_tone_audio(find_national_tones("uk")->ringback, LOOP_MS)},
        {"auto", "Italy's dial tone, auto",
         simtest::national_tone_audio(find_national_tones("it")->dial, LOOP_MS)},
    };
    ASSERT_NO_FATAL_FAILURE(connect_and_play(cases));
    // 30 s of it, then every call is still up: no "hu" and every line seized.
    std::size_t at = log_size();
    EXPECT_FALSE(wait_log("Busy tones is detected", 30s, at)) << daemon_log();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        int line = int(i);
        EXPECT_EQ(wait_agent(line, "hu", 0ms, played_at), -1) << cases[i].what;
        EXPECT_TRUE(board.off_hook(line)) << cases[i].what;
    }
}

}  // namespace
}  // namespace e2e
