// Caller ID in each standard through the real daemon on the simulated board: the exchange
// sends it as line audio with its alerts and timing, the simulated DSP's receivers hear it,
// and the agent gets the caller in "RPID"; recordings made by sox, before the first ring; a
// caller ID whose ring never came is not given to the next call.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ata_bench.h"
#include "cid_signals.h"
#include "key_detector.h"
#include "platform/vpdsp.h"

namespace e2e {
namespace {

constexpr const char *FORWARD = "5550100";

// A simulator built without spandsp reads no WAV file and hears no DTMF in line audio.
bool sim_hears_audio() {
    return !sim::detect_keys(sim::dtmf_audio("5")).empty();
}

class CallerId : public ata_bench {
  protected:
    // Every line forwards to FORWARD, so that the caller goes to the agent at once.
    void start(const std::vector<std::pair<int, std::string>> &standards) {
        for (int line = 1; line <= 8; ++line)
            options.config.push_back({"L" + std::to_string(line) + "_FW_NUM_TO_VOIP", FORWARD});
        for (const auto &[line, standard] : standards)
            options.config.push_back(
                {"O_L" + std::to_string(line + 1) + "_CID_STANDARD", standard});
        ASSERT_NO_FATAL_FAILURE(start_ready());
        for (int line = 0; line < 8; ++line) {
            std::size_t at = log_size();
            agent_says(line, "SVRD");
            ASSERT_TRUE(wait_log("channel " + std::to_string(line) + ": SVRD", kDeadline, at));
        }
    }
    static sim::ring_spec calling(const std::string &number, const std::string &name,
                                  sim::cid_standard standard) {
        sim::ring_spec spec;
        spec.cid = sim::caller_id{};
        spec.cid->number = number;
        spec.cid->name = name;
        spec.cid->standard = standard;
        if (number == "private") spec.cid->absent = sim::cid_absence::withheld;
        if (number == "unavailable") spec.cid->absent = sim::cid_absence::unavailable;
        if (spec.cid->absent != sim::cid_absence::none) spec.cid->number.clear();
        return spec;
    }
    // The words the daemon sent on the line, in order.
    std::vector<std::string> words(int line) const {
        std::vector<std::string> out;
        for (const auto &w : agent->history())
            if (w.line == line) out.push_back(w.text);
        return out;
    }
    // Runs a shell command (sox) and fails the test when it does not succeed.
    void shell(const std::string &cmd) {
        ASSERT_EQ(std::system((cmd + " 2>&1").c_str()), 0)
            << "sox is needed (scripts/setup.sh installs it): " << cmd;
    }
    // An on-hook FSK transmission recorded by sox: 1200 baud at 48 kHz (40 samples a bit),
    // channel seizure, 180 bits of mark, the message in 8N1 characters and a few marks. Each
    // run of equal bits is one tone (its phase starts afresh at every change of tone).
    // With alert, the dual-tone alert (100 ms of 2130 + 2750 Hz) and 100 ms of silence first.
    std::string fsk_recording(int mark_hz, int space_hz, const std::vector<uint8_t> &message,
                              bool alert = false) {
        std::string dir = root + "/rec";
        shell("mkdir -p " + dir);
        std::string parts;
        if (alert) {
            std::string f = dir + "/dtas.wav";
            shell("sox -n -r 48000 -c 1 -b 16 " + f +
                  " synth 0.1 sine 2130 sine mix 2750 vol 0.3 pad 0 0.1");
            parts += " " + f;
        }
        std::vector<bool> bits;
        for (int i = 0; i < 300; ++i) bits.push_back(i % 2);
        bits.insert(bits.end(), 180, true);
        for (uint8_t b : message) {
            bits.push_back(false);
            for (int k = 0; k < 8; ++k) bits.push_back((b >> k) & 1);
            bits.push_back(true);
        }
        bits.insert(bits.end(), 30, true);
        for (std::size_t i = 0; i < bits.size();) {
            std::size_t run = 1;
            while (i + run < bits.size() && bits[i + run] == bits[i]) ++run;
            int hz = bits[i] ? mark_hz : space_hz;
            std::string f = dir + "/" + std::to_string(hz) + "x" + std::to_string(run) + ".wav";
            shell("test -f " + f + " || sox -n -r 48000 -c 1 -b 16 " + f + " synth " +
                  std::to_string(run * 40) + "s sine " + std::to_string(hz) + " vol 0.3");
            parts += " " + f;
            i += run;
        }
        std::string out = dir + "/fsk" + std::to_string(mark_hz) + (alert ? "a" : "") + ".wav";
        shell("sox" + parts + " " + out);
        return out;
    }
    // DTMF keys recorded by sox: 70 ms of each key's two tones, 70 ms of silence after it.
    std::string dtmf_recording(const std::string &keys) {
        static const char *rows[4] = {"123A", "456B", "789C", "*0#D"};
        static const int lows[4] = {697, 770, 852, 941}, highs[4] = {1209, 1336, 1477, 1633};
        std::string dir = root + "/rec";
        shell("mkdir -p " + dir);
        std::string parts;
        for (std::size_t i = 0; i < keys.size(); ++i) {
            int lo = 0, hi = 0;
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    if (rows[r][c] == keys[i]) lo = lows[r], hi = highs[c];
            std::string f = dir + "/k" + std::to_string(i) + ".wav";
            shell("sox -n -r 8000 -c 1 -b 16 " + f + " synth 0.07 sine " + std::to_string(lo) +
                  " sine mix " + std::to_string(hi) + " vol 0.3 pad 0 0.07");
            parts += " " + f;
        }
        std::string out = dir + "/dtmf.wav";
        shell("sox" + parts + " " + out);
        return out;
    }
};

std::vector<uint8_t> etsi_call_setup(const std::string &number, const std::string &name) {
    std::vector<uint8_t> m = {0x80, 0};
    auto param = [&](uint8_t type, const std::string &text) {
        m.push_back(type);
        m.push_back(uint8_t(text.size()));
        m.insert(m.end(), text.begin(), text.end());
    };
    param(0x01, "12250930");
    param(0x02, number);
    param(0x07, name);
    m[1] = uint8_t(m.size() - 2);
    unsigned sum = 0;
    for (uint8_t b : m) sum += b;
    m.push_back(uint8_t(-int(sum)));
    return m;
}

TEST_F(CallerId, EachStandardBringsItsCallerOnLinesRingingAtOnce) {
    using S = sim::cid_standard;
    struct row {
        int line;
        const char *key;  // "" leaves the key out
        S standard;
        const char *number, *name;
        const char *rpid;
        bool name_logged;
    } rows[] = {
        {.line = 0,
         .key = "",
         .standard = S::bell,
         .number = "5551230",
         .name = "ALICE",
         .rpid = "RPID 5551230",
         .name_logged = true},
        {.line = 1,
         .key = "etsi",
         .standard = S::etsi,
         .number = "5551231",
         .name = "ALICE",
         .rpid = "RPID 5551231 \"ALICE\"",
         .name_logged = true},
        {.line = 2,
         .key = "etsi-dtas",
         .standard = S::etsi_dtas,
         .number = "5551232",
         .name = "ALICE",
         .rpid = "RPID 5551232 \"ALICE\"",
         .name_logged = true},
        {.line = 3,
         .key = "etsi-rpas",
         .standard = S::etsi_rpas,
         .number = "5551233",
         .name = "ALICE",
         .rpid = "RPID 5551233 \"ALICE\"",
         .name_logged = true},
        {.line = 4,
         .key = "dtmf",
         .standard = S::dtmf,
         .number = "5551234",
         .name = "ALICE",
         .rpid = "RPID 5551234",
         .name_logged = false},
        {.line = 5,
         .key = "etsi-dtas",
         .standard = S::etsi_dtas,
         .number = "private",
         .name = "",
         .rpid = "RPID private",
         .name_logged = false},
        {.line = 6,
         .key = "dtmf",
         .standard = S::dtmf,
         .number = "unavailable",
         .name = "",
         .rpid = "RPID unavailable",
         .name_logged = false},
        {.line = 7,
         .key = "bell",
         .standard = S::bell,
         .number = "private",
         .name = "",
         .rpid = "RPID private",
         .name_logged = false},
    };
    std::vector<std::pair<int, std::string>> keys;
    for (const auto &r : rows)
        if (*r.key) keys.push_back({r.line, r.key});
    ASSERT_NO_FATAL_FAILURE(start(keys));
    // DTMF caller ID reaches the DSP's key receiver as audio, which needs spandsp.
    const bool dtmf_heard = sim_hears_audio();
    auto skipped = [&](const row &r) { return r.standard == S::dtmf && !dtmf_heard; };
    for (const auto &r : rows)
        if (!skipped(r)) {
            ASSERT_TRUE(board.ring(r.line, calling(r.number, r.name, r.standard)));
        }
    for (const auto &r : rows) {
        if (skipped(r)) continue;
        SCOPED_TRACE(r.key);
        SCOPED_TRACE(r.line);
        long at = wait_agent(r.line, r.rpid);
        ASSERT_GE(at, 0) << daemon_log();
        EXPECT_GT(wait_agent(r.line, FORWARD, kDeadline, std::size_t(at)), at);
        // Its own caller only: no other line's number.
        int rpids = 0;
        for (const auto &w : words(r.line)) rpids += w.rfind("RPID", 0) == 0;
        EXPECT_EQ(rpids, 1);
        if (r.name_logged) {
            EXPECT_TRUE(wait_log("channel" + std::to_string(r.line) + " CIDReceived number " +
                                 r.number + " name ALICE"));
        }
    }
    // The modulation went to the DSP with the receiver's settings: V.23 for ETSI only.
    for (int line : {0, 1, 2, 3}) {
        auto rx = board.requests(line, VPDSP_CID_RX);
        ASSERT_FALSE(rx.empty()) << line;
        EXPECT_EQ(rx.back().arg.at(5), line == 0 ? 0 : 1) << line;
    }
}

TEST_F(CallerId, ACallerIdWhoseRingNeverCameIsNotGivenToTheNextCall) {
    ASSERT_NO_FATAL_FAILURE(start({{0, "etsi-dtas"}}));
    std::size_t at = log_size();
    // The first ring would come a minute after the caller ID: the caller gives up before it,
    // however slow this machine is to see the caller ID kept.
    sim::ring_spec spec = calling("5551234", "ALICE", sim::cid_standard::etsi_dtas);
    spec.cid_to_ring_ms = 60000;
    ASSERT_TRUE(board.ring(0, spec));
    ASSERT_TRUE(wait_log("channel0 caller ID kept for the next ring", kDeadline, at))
        << daemon_log();
    board.stop_ring(0);
    ASSERT_TRUE(wait_log("channel0 caller ID dropped: no ring followed", kDeadline, at))
        << daemon_log();
    std::size_t before = agent->received_count();
    ASSERT_TRUE(board.ring(0));
    ASSERT_GE(wait_agent(0, FORWARD, kDeadline, before), 0) << daemon_log();
    for (const auto &w : words(0)) EXPECT_NE(w.rfind("RPID", 0), 0u) << w;
}

TEST_F(CallerId, RecordingsMadeBySoxBringTheirNumber) {
    if (!sim_hears_audio()) GTEST_SKIP() << "this simulator was built without spandsp";
    ASSERT_NO_FATAL_FAILURE(start({{0, "etsi-dtas"}, {1, "dtmf"}}));
    std::string fsk = fsk_recording(1300, 2100, etsi_call_setup("5557001", "BOB"), true);
    std::string dtmf = dtmf_recording("A5557002C");
    std::string bell = fsk_recording(1200, 2200, etsi_call_setup("5557003", "CAROL"));
    ASSERT_FALSE(HasFatalFailure());
    std::string err;
    ASSERT_TRUE(board.ring_cid_wav(0, fsk, true, {}, &err)) << err;
    ASSERT_TRUE(board.ring_cid_wav(1, dtmf, true, {}, &err)) << err;
    // A line without the key: Bell 202 recorded, in the first silence.
    ASSERT_TRUE(board.ring_cid_wav(2, bell, false, {}, &err)) << err;
    EXPECT_GE(wait_agent(0, "RPID 5557001 \"BOB\""), 0) << daemon_log();
    EXPECT_GE(wait_agent(1, "RPID 5557002"), 0) << daemon_log();
    EXPECT_GE(wait_agent(2, "RPID 5557003"), 0) << daemon_log();
    EXPECT_TRUE(wait_log("channel0 CIDReceived number 5557001 name BOB"));
    // The exchange's reversal, then the alert in the recording, both heard by the DSP.
    EXPECT_EQ(board.records_sent(0, DSP_EV_LINE_ALERT), 2);
    // The V.23 recording on a Bell 202 receiver is not heard: a line set to bell gets none.
    std::size_t before = agent->received_count();
    ASSERT_TRUE(board.ring_cid_wav(3, fsk, false, {}, &err)) << err;
    ASSERT_GE(wait_agent(3, FORWARD, kDeadline, before), 0) << daemon_log();
    for (const auto &w : words(3)) EXPECT_NE(w.rfind("RPID", 0), 0u) << w;
}

TEST_F(CallerId, TheConsoleRingsInEachStandard) {
    if (!sim_hears_audio()) GTEST_SKIP() << "this simulator was built without spandsp";
    std::string dtmf = dtmf_recording("D5557004C");
    ASSERT_FALSE(HasFatalFailure());
    std::string script = root + "/script";
    std::ofstream(script) << "watch off\n"
                             "agent all SVRD\n"
                             "wait-log channel 3: SVRD\n"
                             "ring 0 cid 5551234 ALICE etsi-dtas\n"
                             "ring 1 cid private etsi-rpas\n"
                             "ring 2 cidwav "
                          << dtmf
                          << " before\n"
                             "ring 3 cid unavailable dtmf\n"
                             "wait-agent 0 RPID 5551234 \"ALICE\"\n"
                             "wait-agent 1 RPID private\n"
                             "wait-agent 2 RPID 5557004\n"
                             "wait-agent 3 RPID unavailable\n"
                             "wait-log channel0 CIDReceived number 5551234 name ALICE\n"
                             "quit\n";
    std::string cmd = std::string(ATA_BIN_DIR) + "/ata-linesim --bin-dir " + ATA_BIN_DIR +
                      " --root " + root + "/con --lines 4";
    const char *sets[] = {"O_L1_CID_STANDARD=etsi-dtas", "O_L2_CID_STANDARD=etsi-rpas",
                          "O_L3_CID_STANDARD=dtmf", "O_L4_CID_STANDARD=dtmf"};
    for (const char *set : sets) cmd += std::string(" --set ") + set;
    for (int line = 1; line <= 4; ++line)
        cmd += " --set L" + std::to_string(line) + "_FW_NUM_TO_VOIP=" + FORWARD;
    std::string out = root + "/con.out";
    int st = std::system((cmd + " --script " + script + " > " + out + " 2>&1").c_str());
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(st, 0) << text;
    EXPECT_EQ(text.find("error:"), std::string::npos) << text;
}

}  // namespace
}  // namespace e2e
