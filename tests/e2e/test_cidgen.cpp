// ata-cidgen against the simulated board beside the running daemon: the daemon serves lines
// 1-7, ata-cidgen sends caller ID and the call-waiting alert on line 8, and what the line's
// telephone hears is read back from a WAV file by a caller-ID decoder.
#include <filesystem>
#include <fstream>
#include <sstream>

#include "../../sim/bell202_decoder.h"
#include "ata_bench.h"
#include "platform/vpdsp.h"
#include "programs.h"

namespace e2e {
namespace {

class Cidgen : public ata_bench {
  protected:
    void SetUp() override {
        ata_bench::SetUp();
        options.telport = 7;
        ASSERT_NO_FATAL_FAILURE(start_ready());
    }

    struct run_result {
        std::optional<int> status;
        std::string output;
    };
    // Runs ata-cidgen with these arguments after --root ROOT, and waits for it to end.
    run_result run(std::vector<std::string> args) {
        std::string out = root + "/cidgen.out";
        // Several tests call run() more than once with the same output path. Removing the file
        // first keeps one run's text from being read as the next one's, which matters most where a
        // test expects a message to be gone.
        std::remove(out.c_str());
        std::string prog = std::string(ATA_BIN_DIR) + "/ata-cidgen";
        // args is a copy, so inserting here leaves the caller's list, such as the const rows of a
        // table, as it was.
        args.insert(args.begin(), {prog, "--root", root});
        run_result r;
        r.status = run_tool(prog, args, out);
        r.output = read_file(out);
        return r;
    }

    // Takes the board's line number, from 0. ASSERT_* needs a function returning void, so failures
    // are added with ADD_FAILURE and an empty message goes back; the caller's own checks then run
    // on that. More than one burst fails as well as none.
    bell202::mdmf heard_message(int line) {
        std::string wav = root + "/cid.wav";
        EXPECT_TRUE(board.write_wav(line, wav));
        auto w = bell202::read_wav(wav);
        if (!w) {
            ADD_FAILURE() << "no WAV file";
            return {};
        }
        auto got = bell202::bursts(*w);
        if (got.size() != 1) {
            ADD_FAILURE() << got.size() << " caller-ID bursts in the audio";
            return {};
        }
        return bell202::parse_mdmf(got[0]);
    }
};

TEST_F(Cidgen, CallerIdOnTheFreeLineIsHeardWithNumberNameAndDate) {
    auto r = run({"--line", "8", "--number", "5551234", "--name", "ALICE", "--date", "07041230"});
    ASSERT_TRUE(exited_with(r.status, 0)) << describe(r.status) << "\n" << r.output;
    EXPECT_NE(r.output.find("line 8: sent type 1 caller ID"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("800 bits"), std::string::npos) << r.output;
    // The message has 29 bytes: type and length 2, date 2 + 8, number 2 + 7, name 2 + 5, checksum
    // 1. At 10 bits a byte, 300 + 180 + 290 + 30 gives the 800 bits printed by the tool.
    EXPECT_EQ(board.cid_bits(7), 300 + 180 + 10 * 29 + 30);
    bell202::mdmf m = heard_message(7);
    EXPECT_TRUE(m.valid);
    EXPECT_EQ(m.number, "5551234");
    EXPECT_EQ(m.name, "ALICE");
    EXPECT_EQ(m.date, "07041230");
    for (int line = 0; line < 7; ++line) EXPECT_EQ(board.cid_frames(line), 0) << line;
    EXPECT_TRUE(daemon.running()) << daemon.state();
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << "line 8 is free\n" << r.output;
}

TEST_F(Cidgen, WarnsWhenTheDaemonServesTheLine) {
    auto r = run({"--line", "1", "--number", "5551234"});
    EXPECT_NE(r.output.find("ata-cidgen: warning: line 1 is served by a running daemon (" + root +
                            "/tmp/.ippui0 is bound)"),
              std::string::npos)
        << r.output;
    // The daemon ended: its socket file is left, no longer bound, and the warning goes.
    ASSERT_TRUE(daemon.kill(SIGTERM));
    ASSERT_TRUE(wait_exit());
    // With the file still there, the second run shows that the warning depends on the socket being
    // bound and not on the file's existence.
    ASSERT_TRUE(std::filesystem::exists(root + "/tmp/.ippui0"));
    r = run({"--line", "1", "--number", "5551234"});
    EXPECT_EQ(r.output.find("served by a running daemon"), std::string::npos) << r.output;
}

TEST_F(Cidgen, TheDateDefaultsToNow) {
    auto r = run({"--line", "8", "--number", "5551234"});
    ASSERT_TRUE(exited_with(r.status, 0)) << describe(r.status) << "\n" << r.output;
    bell202::mdmf m = heard_message(7);
    EXPECT_EQ(m.number, "5551234");
    // An empty date would pass the digit search below, as it also finds no other character; the
    // length has to be checked first.
    ASSERT_EQ(m.date.size(), 8u);
    EXPECT_EQ(m.date.find_first_not_of("0123456789"), std::string::npos) << m.date;
}

TEST_F(Cidgen, CallWaitingAlertThenType2CallerIdOnceAcknowledged) {
    auto r = run({"--line", "8", "--callwaiting", "--number", "5551234", "--name", "BOB", "--date",
                  "01020304"});
    ASSERT_TRUE(exited_with(r.status, 0)) << describe(r.status) << "\n" << r.output;
    EXPECT_NE(r.output.find("readTEACK success!"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("line 8: the terminal acknowledged the alert"), std::string::npos)
        << r.output;
    auto tones = board.requests(7, VPDSP_GEN_TONE);
    // Stops the test before tones[0] and tones[1] are read from a shorter list.
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0].word(), 0x80000006u);
    EXPECT_EQ(tones[1].word(), 0x80000007u);
    EXPECT_GE(tones[1].time_ms - tones[0].time_ms, 500);
    // BOB is two letters shorter than ALICE, so the message has 27 bytes: 300 + 270 + 30 = 600
    // bits.
    EXPECT_EQ(board.cid_bits(7), 300 + 10 * 27 + 30) << "type 2: no channel seizure";
    bell202::mdmf m = heard_message(7);
    EXPECT_EQ(m.number, "5551234");
    EXPECT_EQ(m.name, "BOB");
}

TEST_F(Cidgen, ASilentTerminalGetsNoCallerId) {
    // Set before the run, so that the alert goes unanswered and the tool has to give up before the
    // caller ID.
    board.set_te_ack(7, false);
    auto r = run({"--line", "8", "--callwaiting", "--number", "5551234"});
    ASSERT_TRUE(exited_with(r.status, 1)) << describe(r.status) << "\n" << r.output;
    EXPECT_NE(r.output.find("cannot read TE-ACK"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("did not acknowledge"), std::string::npos) << r.output;
    EXPECT_EQ(board.cid_frames(7), 0);
}

TEST_F(Cidgen, BadRequestsAreRefusedAndSendNothing) {
    struct row {
        std::vector<std::string> args;
        int status;
        // Also names the row in a failure. Status 2 goes with arguments refused as given, 1 with
        // the last row, whose arguments are well formed but whose 94 digits make a message of 2 +
        // 96 + 1 = 99 bytes.
        const char *message;
    } rows[] = {
        {{"--line", "9", "--number", "1"}, 2, "--line takes 1-8, not '9'"},
        {{"--number", "1"}, 2, "give the line with --line N"},
        {{"--line", "8"}, 2, "nothing to send"},
        {{"--line", "8", "--date", "13010000", "--number", "1"}, 2, "--date takes MMDDHHMM"},
        {{"--line", "8", "--callwaiting", "--type", "1", "--number", "1"}, 2, "is type 2"},
        {{"--line", "8", "--no-date", "--number", std::string(94, '5')},
         1,
         "do not fit one caller-ID message"},
    };
    for (const auto &c : rows) {
        SCOPED_TRACE(c.message);
        auto r = run(c.args);
        EXPECT_TRUE(exited_with(r.status, c.status)) << describe(r.status) << "\n" << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
    // Checked once after the loop, since all rows run against the same board.
    EXPECT_EQ(board.frames(7), 0);
    EXPECT_TRUE(board.requests(7).empty());
}

TEST_F(Cidgen, AMissingDeviceIsNamed) {
    board.set_missing({sim::dev_kind::data, 7});
    auto r = run({"--line", "8", "--number", "5551234"});
    EXPECT_TRUE(exited_with(r.status, 1)) << describe(r.status);
    EXPECT_NE(r.output.find("cannot open " + root + "/dev/vpdsp7"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace e2e
