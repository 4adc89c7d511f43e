// A storm of valid but wrong words, in-process against the simulated board on the manual clock:
// the agent's vocabulary at the wrong time, over-long dial strings, many words per datagram,
// NULs, and wrong notices on "/etc/ipin". Afterwards every line must carry a call from VoIP
// (seized, the number dialled) and a call from the PSTN (answered, the keyed number sent to the
// agent). The seeds are fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "agent_end.h"
#include "app/startup.h"
#include "audio/audio_play.h"
#include "board.h"
#include "board_backend.h"
#include "callback/ipp_messages.h"
#include "fxo/fxo_channel.h"
#include "fxo/gpio.h"
#include "fxo/registry.h"
#include "fxo_state/line_states.h"
#include "link/line_framing.h"
#include "platform/framework.h"
#include "root_setup.h"
#include "test_env.h"

namespace {

constexpr int LINES = 8;
constexpr int STEP_MS = 50;
constexpr int DATAGRAMS = 3000;  // per seed; 2 to 60 words each
constexpr int NOTICES = 3000;    // per seed

const char *const VOCABULARY[] = {
    "dl",     "wt",     "bz",        "rg",   "ss",   "hd",       "hu",
    "ci",     "SCRI",   "callstate", "idle", "FAIL", "music",    "CONNECTED",
    "dial",   "PDIAL",  "PDIAL ",    "SVRD", "RSIP", "DTMF 5",   "DTMF #",
    "DTMF *", "DTMF A", "DTMF",      "rgrg", "ssx",  "PDIAL 1#", "PDIAL 5551234",
};
const char *const NOTICES_SAID[] = {"NETDOWN", "UNPLUG", "PLUG",       "DSP1START",  "DSP2START",
                                    "PLUGX",   "DSP1",   "DSP2START ", "NETDOWNNOW", ""};

class WordStorm : public ::testing::TestWithParam<uint32_t> {
  protected:
    test_env env;
    sim::board board;
    std::unique_ptr<simtest::board_backend> backend;
    std::unique_ptr<agent_end> agents[LINES];
    std::vector<std::string> heard[LINES];  // words the agent got since the last clear
    std::mt19937 rng;
    int64_t now = 0;

    int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); }

    void SetUp() override {
        sim::wire_board(board);
        for (auto &[k, v] : sim::default_config(LINES)) env.set_cfg(k, v);
        env.unset_cfg("AUTO_RELOAD_COUNT");
        for (int i = 1; i <= LINES; ++i) {
            std::string n = std::to_string(i);
            env.set_cfg("O_L" + n + "_VOIP_ANSWER_T", "1");
            env.set_cfg("L" + n + "_V_DIGIT_MAP", "555xxxx");
            // Half the lines dial a configured number, the others the agent's; two ask
            // passwords, one of each kind.
            if (i % 2) env.set_cfg("L" + n + "_FW_NUM_TO_PSTN", "5550" + n);
            if (i == 3) env.set_cfg("L" + n + "_FW_TO_VOIP_PASSWD", "12");
            if (i == 6) env.set_cfg("L" + n + "_FW_TO_PSTN_PASSWD", "34");
        }
        backend = std::make_unique<simtest::board_backend>(board);
        for (int i = 0; i < LINES; ++i) agents[i] = std::make_unique<agent_end>(env.root(), i);
        coordinator_init();
        audio_dev_init();
        ASSERT_GE(gpio_init(), 0);
        telport = LINES;
        create_channels();
        gpio_monitor_create();
        for (int i = 0; i < LINES; ++i) {
            ASSERT_NE(get_channel_by_id(i), nullptr) << i;
            say(i, "SVRD");
        }
    }
    void TearDown() override {
        for (int i = 0; i < LINES; ++i)
            if (fxo_channel *ch = get_channel_by_id(i)) dsp_stop_music(&ch->dsp);
        coordinator_init();
    }

    void say(int line, const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        process_ipp_info(get_channel_by_id(line), buf.data());
    }
    void notice(const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        process_ipin_info(buf.data());
    }
    // One datagram of the agent, framed as the line socket frames it.
    void datagram(int line, const std::string &bytes) {
        split_lines(
            bytes.data(), bytes.size(),
            [](void *ch, char *text) { process_ipp_info(static_cast<fxo_channel *>(ch), text); },
            get_channel_by_id(line));
    }

    void step() {
        fw_advance(STEP_MS);
        now += STEP_MS;
        board.advance_to(now);
        backend->pump();
        while (fw_poll_once(0) > 0) {
        }
        for (int i = 0; i < LINES; ++i)
            for (auto &w : agents[i]->take()) heard[i].push_back(w);
    }
    void steps(int ms) {
        for (int t = 0; t < ms; t += STEP_MS) step();
    }
    template <class done_t>
    bool wait_for(int ms, done_t done) {
        for (int t = 0; t < ms; t += STEP_MS) {
            if (done()) return true;
            step();
        }
        return done();
    }

    std::string wrong_word() {
        switch (pick(12)) {
            case 0:  // a dial string far beyond a line: framing cuts it into pieces
                return "PDIAL " +
                       std::string(std::size_t(200 + pick(10000)), "0123456789*#"[pick(12)]);
            case 1:
                return std::string(
                    "PDIAL 55\0"
                    "51234",
                    14);
            case 2:
                return std::string("DTMF \0", 6);
            default:
                return VOCABULARY[pick(int(std::size(VOCABULARY)))];
        }
    }

    void storm() {
        for (int d = 0, n = 0; d < DATAGRAMS || n < NOTICES;) {
            if (d < DATAGRAMS) {
                std::string bytes;
                for (int w = 2 + pick(59); w > 0; --w) bytes += wrong_word() + "\n";
                datagram(pick(LINES), bytes.substr(0, 1024));
                ++d;
            }
            if (n < NOTICES) {
                notice(NOTICES_SAID[pick(int(std::size(NOTICES_SAID)))]);
                ++n;
            }
            // Now and then the far ends and the lines act too, and time passes.
            if (pick(4) == 0) {
                int line = pick(LINES);
                switch (pick(6)) {
                    case 0:
                        board.ring(line, sim::ring_spec{{2000, 4000}, {}, 1});
                        break;
                    case 1:
                        board.far_answer(line);
                        break;
                    case 2:
                        board.far_hangup(line, sim::hangup_mode::busy);
                        break;
                    case 3:
                        board.far_keys(line, "5551000");
                        break;
                    default:
                        break;
                }
            }
            if (pick(3) == 0) step();
        }
    }

    // Keys relayed by the agent, each followed by a word that empties the line's DTMF queue
    // while the DSP still generates the key: a DSP given the next key at once falls one key
    // further behind with every pair, and later calls are dialled only after all of them.
    void relayed_keys_and_clears() {
        for (int i = 0; i < 2000; ++i) {
            for (int line = 0; line < LINES; ++line)
                datagram(line, "DTMF 5\nss\nDTMF 6\nidle\nDTMF 7\nCONNECTED\n");
            if (i % 10 == 0) step();
        }
    }

    // Ends the storm's calls and brings the lines back as an agent and a device would.
    void settle() {
        notice("PLUG");
        notice("DSP1START");
        notice("DSP2START");
        for (int line = 0; line < LINES; ++line) {
            board.set_plugged(line, true);
            board.stop_ring(line);
            board.far_hangup(line, sim::hangup_mode::busy);
            say(line, "idle");
            say(line, "SVRD");
        }
        steps(30000);
        for (int line = 0; line < LINES; ++line) {
            say(line, "idle");
            forget_heard(line);
        }
        steps(1000);
    }

    std::string log_tail() {
        std::string tail;
        for (std::size_t i = env.logs.size() > 60 ? env.logs.size() - 60 : 0; i < env.logs.size();
             ++i)
            tail += env.logs[i].func + ": " + env.logs[i].text + "\n";
        return tail;
    }
    // Also what is still on its way in the agent's socket.
    void forget_heard(int line) {
        agents[line]->take();
        heard[line].clear();
    }
    std::string words(int line) {
        std::string all;
        for (auto &w : heard[line]) all += "[" + w + "]";
        return all;
    }
    bool idle(int line) { return get_channel_by_id(line)->machine.table == fxo_idle_state; }
    bool heard_word(int line, const std::string &w) {
        for (auto &h : heard[line])
            if (h == w) return true;
        return false;
    }

    void voip_call(int line) {
        SCOPED_TRACE("VoIP call on line " + std::to_string(line));
        fxo_channel *ch = get_channel_by_id(line);
        ASSERT_TRUE(idle(line)) << ch->machine.state_name;
        std::string n = std::to_string(line + 1);
        bool configured = line % 2 == 0;
        std::string number = configured ? "5550" + n : "5551234";
        board.clear_dialled(line);
        forget_heard(line);
        say(line, "rg");
        if (ch->pstn_passwd) {
            steps(1000);
            for (const char *k : {"DTMF 3", "DTMF 4", "DTMF #"}) say(line, k);
        }
        if (!configured) say(line, "PDIAL " + number);
        ASSERT_TRUE(wait_for(10000, [&] { return board.dialled(line) == number; }))
            << "dialled '" << board.dialled(line) << "' in " << ch->machine.state_name << "\n"
            << log_tail();
        EXPECT_TRUE(board.off_hook(line));
        // The far end answers and talks a while: the line is not found disconnected.
        board.far_answer(line);
        steps(3000);
        EXPECT_EQ(ch->machine.table, fxo_calling_state) << ch->machine.state_name;
        EXPECT_FALSE(heard_word(line, "hu")) << words(line);
        say(line, "idle");
        ASSERT_TRUE(wait_for(2000, [&] { return idle(line) && !board.off_hook(line); }));
        steps(1000);
    }

    void pstn_call(int line) {
        SCOPED_TRACE("PSTN call on line " + std::to_string(line));
        fxo_channel *ch = get_channel_by_id(line);
        ASSERT_TRUE(idle(line)) << ch->machine.state_name;
        forget_heard(line);
        board.ring(line);
        ASSERT_TRUE(wait_for(15000, [&] { return heard_word(line, "hd"); }))
            << "not answered, in " << ch->machine.state_name;
        say(line, "dl");
        steps(500);
        if (ch->voip_passwd) {
            board.far_keys(line, "12#");
            steps(2000);
            say(line, "dl");
            steps(500);
        }
        board.far_keys(line, "5551000");
        ASSERT_TRUE(wait_for(10000, [&] { return heard_word(line, "5551000"); }))
            << "no number for the agent, in " << ch->machine.state_name;
        say(line, "CONNECTED");
        steps(3000);
        EXPECT_EQ(ch->machine.table, fxo_calling_state) << ch->machine.state_name;
        say(line, "idle");
        board.far_hangup(line, sim::hangup_mode::busy);
        ASSERT_TRUE(wait_for(2000, [&] { return idle(line) && !board.off_hook(line); }));
        steps(1000);
    }
};

TEST_P(WordStorm, AfterTheStormEveryLineCarriesAVoipAndAPstnCall) {
    rng.seed(GetParam());
    // Before the storm the calls work, so a failure afterwards is the storm's doing.
    voip_call(0);
    relayed_keys_and_clears();
    storm();
    settle();
    for (int line = 0; line < LINES; ++line) {
        ASSERT_NO_FATAL_FAILURE(voip_call(line));
        ASSERT_NO_FATAL_FAILURE(pstn_call(line));
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WordStorm, ::testing::Values(1u, 2u, 3u));

}  // namespace
