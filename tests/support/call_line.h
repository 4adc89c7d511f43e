// A line made by fxo_create on the fake driver, with the agent's end bound, for the tests of
// the hook actions and the line states: what the agent heard, the relay, tones, prompts,
// digits dialled and the state timer, all on the manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent_end.h"
#include "fake_driver.h"
#include "fxo/fxo_channel.h"
#include "test_env.h"

class call_line : public ::testing::Test {
  public:
    void SetUp() override;
    void TearDown() override;

    // Makes line `id` (config set before), logged in, with creation's words and requests
    // forgotten.
    fxo_channel *make_line(int id = 0);

    int emit(const char *event, const char *data = nullptr);
    // Keys as the key reader delivers them: one event per character.
    void keys(const std::string &keys);
    // A line of the agent, through the words table.
    void agent_says(const std::string &line);

    std::vector<std::string> words();  // what the agent got since the last call
    std::string state() const;
    const state_entry *table() const;
    int64_t timeout_left() const;  // ms until the state timer fires, -1: none
    std::string timeout_event() const;
    bool seized() const;            // the relay level last driven
    int relay_writes() const;       // relay requests since the last clear_requests
    std::vector<uint32_t> tones();  // gen_tone words since the last clear_requests
    std::string dialled();          // DTMF generated on the line since the last clear
    std::string prompt() const;     // the prompt playing ("enter", ...) or ""
    bool repeating() const;         // the prompt repeats (music)
    int decode_mode();              // last DTMF detection mode word, -1: none sent
    int tone_detect_requests();     // busy-tone detection requests since the last clear
    void clear_requests() { drv.requests.clear(); }
    // Plays the DTMF completion records the DSP sends, so queued digits go out.
    void finish_dtmf();
    // Failure reporting on or off ("TELPORT", "ENDPOINT_TYPE", "SIP_CONFIG_MODE").
    void report_failures(bool on);

    test_env env;
    fake_driver drv;
    std::unique_ptr<agent_end> agent;
    fxo_channel *ch = nullptr;
};
