// The wrong-word storm against the real daemon on the simulated board: valid but wrong agent
// words (the vocabulary at the wrong time, over-long dial strings, many words per datagram,
// NULs, datagrams over 1024 bytes) over the real line sockets and wrong notices on
// "/etc/ipin". Afterwards every line carries a VoIP call (seized, the number dialled) and a
// PSTN call (answered, the keyed number sent to the agent). The seed is fixed.
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ata_bench.h"
#include "platform/vpdsp.h"

namespace e2e {
namespace {

constexpr int DATAGRAMS = 2000;
constexpr int NOTICES = 200;
constexpr uint32_t INPUT_MUTED = 0x100;  // the input-control word while a key sounds

const char *const VOCABULARY[] = {
    "dl",        "wt",
    "bz",        "rg",
    "ss",        "hd",
    "hu",        "ci",
    "SCRI",      "idle",
    "FAIL",      "music",
    "CONNECTED", "dial",
    "PDIAL",     "PDIAL 1#",
    "SVRD",      "RSIP",
    "DTMF 5",    "DTMF #",
    "DTMF A",    "PDIAL 5551234",
    "rgrg",      "callstate",
};
const char *const NOTICES_SAID[] = {"NETDOWN",    "UNPLUG", "PLUG",
                                    "DSP1START ", "PLUGX",  "DSP9START"};

class Storm : public ata_bench {
  protected:
    std::mt19937 rng{7};
    int pick(int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); }

    std::string wrong_word() {
        switch (pick(10)) {
            case 0:
                return "PDIAL " + std::string(std::size_t(100 + pick(10000)), '5');
            case 1:
                return std::string(
                    "PDIAL 55\0"
                    "51234",
                    14);
            case 2:
                return "DTMF 7\nss";  // a relayed key, then its queue emptied at once
            default:
                return VOCABULARY[pick(int(std::size(VOCABULARY)))];
        }
    }
    // The line's input is open: the last input-control word sent is not the muting one. A key
    // relayed on the line mutes it; a second after the last key it opens again.
    bool input_open(int line) const {
        auto sent = board.requests(line, VPDSP_INPUT_CTRL);
        return sent.empty() || sent.back().word() != INPUT_MUTED;
    }
    // ata-ctl status has every line in "FXO IDLE STATE", none in a call; its answer in status.
    bool every_line_idle(std::string *status) {
        if (ctl({"status"}, status) != 0) return false;
        for (int line = 0; line < sim::NUM_LINES; ++line)
            if (status->find("line " + std::to_string(line) + ": FXO IDLE STATE, ") ==
                std::string::npos)
                return false;
        return true;
    }
    // Sends as the agent; a full socket buffer is waited out, not a failure.
    void send_raw(int line, const std::string &bytes) {
        for (int tries = 0; tries < 2000; ++tries) {
            int e = agent->send(line, bytes);
            if (e == 0) return;
            ASSERT_TRUE(e == EAGAIN || e == ENOBUFS) << std::strerror(e);
            std::this_thread::sleep_for(1ms);
        }
        FAIL() << "the daemon stopped reading line " << line;
    }
};

TEST_F(Storm, AfterWrongWordsAndNoticesEveryLineCarriesAVoipAndAPstnCall) {
    for (int line = 1; line <= sim::NUM_LINES; ++line) {
        options.config.push_back({"O_L" + std::to_string(line) + "_VOIP_ANSWER_T", "1"});
        options.config.push_back({"L" + std::to_string(line) + "_V_DIGIT_MAP", "555xxxx"});
    }
    // No automatic DSP reload: a reload would hide what the storm leaves in the DSPs.
    options.unset.push_back("AUTO_RELOAD_COUNT");
    ASSERT_NO_FATAL_FAILURE(start_ready());

    // Keys relayed by the agent, each followed by a word that empties the line's DTMF queue
    // while the DSP still generates the key.
    std::string pairs;
    for (int i = 0; i < 10; ++i) pairs += "DTMF 5\nss\nDTMF 6\nidle\nDTMF 7\nCONNECTED\n";
    for (int d = 0; d < 100; ++d)
        for (int line = 0; line < sim::NUM_LINES; ++line)
            ASSERT_NO_FATAL_FAILURE(send_raw(line, pairs.substr(0, pairs.size() - 1)));
    for (int d = 0; d < DATAGRAMS; ++d) {
        std::string bytes;
        for (int w = 2 + pick(59); w > 0; --w) bytes += wrong_word() + "\n";
        if (pick(20) != 0) bytes = bytes.substr(0, 1023);  // else over 1024: dropped whole
        ASSERT_NO_FATAL_FAILURE(send_raw(pick(sim::NUM_LINES), bytes));
        if (d % (DATAGRAMS / NOTICES) == 0)
            notify(NOTICES_SAID[pick(int(std::size(NOTICES_SAID)))]);
    }
    // The agent and the device bring the lines back; the daemon has read everything once it
    // answers a last word on every line.
    notify("PLUG");
    for (int line = 0; line < sim::NUM_LINES; ++line) {
        board.set_plugged(line, true);
        board.stop_ring(line);
        ASSERT_NO_FATAL_FAILURE(send_raw(line, "idle"));
        ASSERT_NO_FATAL_FAILURE(send_raw(line, "SVRD"));
    }
    for (int line = 0; line < sim::NUM_LINES; ++line)
        ASSERT_TRUE(
            wait_until([&] { return cfg("STATUS_LINE" + std::to_string(line)) == "LOGIN"; }, 60s))
            << "line " << line;
    ASSERT_TRUE(wait_until(
        [&] {
            for (int line = 0; line < sim::NUM_LINES; ++line)
                if (board.off_hook(line)) return false;
            return true;
        },
        60s));
    // No timer of the storm's calls is left to interfere: no relayed key still holds a line's
    // input muted, and the control socket has every line idle, out of a call.
    ASSERT_TRUE(wait_until(
        [&] {
            for (int line = 0; line < sim::NUM_LINES; ++line)
                if (!input_open(line)) return false;
            return true;
        },
        60s));
    std::string status;
    ASSERT_TRUE(wait_until([&] { return every_line_idle(&status); })) << status;

    // All lines at once, as the gateway carries them. From VoIP: seized, the agent's number
    // dialled.
    std::size_t at = agent->received_count();
    for (int line = 0; line < sim::NUM_LINES; ++line) {
        board.clear_dialled(line);
        agent_says(line, "rg");
    }
    for (int line = 0; line < sim::NUM_LINES; ++line) {
        ASSERT_GE(wait_agent(line, "hd", kDeadline, at), 0) << "line " << line;
        agent_says(line, "PDIAL 5551234");
    }
    for (int line = 0; line < sim::NUM_LINES; ++line)
        ASSERT_TRUE(wait_until([&] { return board.dialled(line) == "5551234"; }))
            << "line " << line << " dialled '" << board.dialled(line) << "'";
    for (int line = 0; line < sim::NUM_LINES; ++line) agent_says(line, "idle");
    for (int line = 0; line < sim::NUM_LINES; ++line)
        ASSERT_TRUE(wait_until([&] { return !board.off_hook(line); })) << "line " << line;

    // From the PSTN: answered, the keyed number goes to the agent.
    at = agent->received_count();
    std::size_t requests_at = board.request_count();
    for (int line = 0; line < sim::NUM_LINES; ++line) ASSERT_TRUE(board.ring(line)) << line;
    for (int line = 0; line < sim::NUM_LINES; ++line) {
        ASSERT_GE(wait_agent(line, "hd", kDeadline, at), 0) << "line " << line;
        agent_says(line, "dl");
    }
    // The caller keys once the daemon has taken the agent's "dl" on the line: the answer plays
    // nothing, "dl" starts the prompt that asks for the number. (Not the log line of the word:
    // within ten seconds of the storm's flood its call site is still held back.)
    for (int line = 0; line < sim::NUM_LINES; ++line)
        ASSERT_TRUE(
            wait_request(line, VPDSP_PLAY_MODE, kDeadline, requests_at,
                         [](const sim::request_record &r) { return r.word() == PLAY_MODE_START; }))
            << "line " << line << " plays no prompt after dl";
    for (int line = 0; line < sim::NUM_LINES; ++line) board.far_keys(line, "5551000");
    for (int line = 0; line < sim::NUM_LINES; ++line)
        ASSERT_GE(wait_agent(line, "5551000", kDeadline, at), 0) << "line " << line;
    for (int line = 0; line < sim::NUM_LINES; ++line) agent_says(line, "idle");
    for (int line = 0; line < sim::NUM_LINES; ++line)
        ASSERT_TRUE(wait_until([&] { return !board.off_hook(line); })) << "line " << line;
    auto st = stop_daemon();
    EXPECT_TRUE(exited_with(st, 0)) << describe(st);
}

}  // namespace
}  // namespace e2e
