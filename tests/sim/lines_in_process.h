// The daemon's eight lines in this process against the simulated board, on the manual clock:
// the board is the device backend, each line has an agent end, and every step runs the loop
// until it has nothing left to do. The storms and soaks build on it; base_t is the gtest
// fixture kind (::testing::Test, or TestWithParam for seeds).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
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
#include "platform/framework.h"
#include "root_setup.h"
#include "test_env.h"

namespace simtest {

template <class base_t = ::testing::Test>
class lines_in_process : public base_t {
  protected:
    static constexpr int LINES = 8;
    static constexpr int STEP_MS = 50;  // board records reach the daemon within one step

    test_env env;
    sim::board board;
    std::unique_ptr<board_backend> backend;
    std::unique_ptr<agent_end> agents[LINES];
    int64_t now = 0;

    // The board wired and the configuration both storms start from: the default of eight
    // lines without the automatic DSP reload; every line answers VoIP after 1 s and dials
    // 555xxxx; the odd lines dial a configured number (5550N), line 3 asks a VoIP caller's
    // password (12) and line 6 a PSTN caller's (34).
    void configure() {
        sim::wire_board(board);
        for (auto &[k, v] : sim::default_config(LINES)) env.set_cfg(k, v);
        env.unset_cfg("AUTO_RELOAD_COUNT");
        for (int i = 1; i <= LINES; ++i) {
            std::string n = std::to_string(i);
            env.set_cfg("O_L" + n + "_VOIP_ANSWER_T", "1");
            env.set_cfg("L" + n + "_V_DIGIT_MAP", "555xxxx");
            if (i % 2) env.set_cfg("L" + n + "_FW_NUM_TO_PSTN", "5550" + n);
            if (i == 3) env.set_cfg("L" + n + "_FW_TO_VOIP_PASSWD", "12");
            if (i == 6) env.set_cfg("L" + n + "_FW_TO_PSTN_PASSWD", "34");
        }
    }

    // The lines made as start-up makes them, on the board, each logged in with "SVRD".
    void start_lines() {
        backend = std::make_unique<board_backend>(board);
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

    // A word of the agent on line, as its socket hands it over.
    void say(int line, const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        process_ipp_info(get_channel_by_id(line), buf.data());
    }
    // A line of "/etc/ipin".
    void notice(const std::string &text) {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        process_ipin_info(buf.data());
    }

    // STEP_MS on both clocks; the board's records delivered and the loop run until idle.
    void advance() {
        fw_advance(STEP_MS);
        now += STEP_MS;
        board.advance_to(now);
        backend->pump();
        while (fw_poll_once(0) > 0) {
        }
    }
};

}  // namespace simtest
