// ata-linesim's timeline of a call: the SVG holds the call's happenings in order and a Debian
// SVG renderer draws it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "programs.h"

namespace {

using e2e::on_path;
using e2e::read_file;
using e2e::run_program;

// Everything a test makes lies under dir: the script, the captured output, the drawings and, in
// "r", the root given to ata-linesim.
struct Timeline : ::testing::Test {
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/atatl.XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override {
        // Setting ATA_KEEP_ROOT to any value, even an empty one, keeps the directory, so that the
        // drawings and the run's output can be looked at afterwards.
        if (!std::getenv("ATA_KEEP_ROOT")) std::filesystem::remove_all(dir);
    }
};

TEST_F(Timeline, ACallIsDrawnInOrderAndRenders) {
    std::string svg = dir + "/call.svg";
    std::ofstream(dir + "/script") << "agent all SVRD\n"
                                      "wait-log channel 0: SVRD\n"
                                      "timeline 0 clear\n"
                                      "ring 0 cid 5551234 ALICE\n"
                                      "wait-agent 0 hd 20\n"
                                      "agent 0 dl\n"
                                      "wait-log channel 0: dl\n"
                                      "keys 0 5551000\n"
                                      "wait-agent 0 5551000 20\n"
                                      "agent 0 CONNECTED\n"
                                      "agent 0 idle\n"
                                      "timeline 0 " +
                                          svg +
                                          "\n"
                                          "timeline 1 " +
                                          dir + "/quiet.svg\nquit\n";
    std::string linesim = std::string(ATA_BIN_DIR) + "/ata-linesim";
    int st = run_program(
        {linesim, "--bin-dir", ATA_BIN_DIR, "--root", dir + "/r", "--script", dir + "/script"},
        dir + "/run.out");
    std::string out = read_file(dir + "/run.out");
    // A script step that fails has to show in ata-linesim's exit status, so the drawings are read
    // only after a 0; the captured output explains anything else.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    ASSERT_NE(out.find(svg + ": "), std::string::npos) << out;
    std::string text = read_file(svg);
    ASSERT_EQ(text.rfind("<?xml", 0), 0u) << text.substr(0, 200);
    // The call's happenings in the order they came (within a millisecond the order is the
    // drawing's), and the relay's moves.
    std::size_t at = 0;
    // The angle brackets make each label match a whole text element. The search goes on from the
    // last label found, so one that is drawn too early counts as missing. After a miss the
    // position stays: without ">hd<", ">dl<" is still looked for from ">ringing<" on.
    for (const char *what :
         {">ringing<", ">hd<", ">dl<", ">RPID 5551234<", ">5551000<", ">idle<"}) {
        std::size_t next = text.find(what, at);
        EXPECT_NE(next, std::string::npos) << what << " missing or out of order\n" << out;
        if (next != std::string::npos) at = next;
    }
    // These labels may stand anywhere in the drawing, so each search starts from the beginning.
    for (const char *what :
         {"hook relay closed (off hook)", "play start", "exchange (PSTN line)", "VoIP agent"})
        EXPECT_NE(text.find(what), std::string::npos) << what;
    std::string quiet = read_file(dir + "/quiet.svg");
    EXPECT_NE(quiet.find("line 1: "), std::string::npos);
    EXPECT_EQ(quiet.find(">ringing<"), std::string::npos) << "line 1 saw no call";

    // The skip leaves the test at once, so the checks that need no renderer come before it and
    // still count where the tool is not installed.
    if (!on_path("rsvg-convert")) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    std::string png = dir + "/call.png";
    // This is the raw wait status, and 0 in it means a normal exit with status 0.
    ASSERT_EQ(run_program({"rsvg-convert", svg, "-o", png}, dir + "/rsvg.out"), 0)
        << read_file(dir + "/rsvg.out");
    // Not empty: the drawn call takes more bytes than the same size left blank.
    std::string blank = dir + "/blank.svg";
    // The text before the first rectangle holds the opening svg element with the drawing's size.
    // With one white rectangle and a closing tag added, it becomes a blank picture of the same
    // dimensions.
    std::string head = text.substr(0, text.find("<rect"));
    std::ofstream(blank) << head << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/></svg>\n";
    ASSERT_EQ(run_program({"rsvg-convert", blank, "-o", dir + "/blank.png"}, dir + "/rsvg.out"), 0);
    struct stat drawn {
    }, empty{};
    ASSERT_EQ(::stat(png.c_str(), &drawn), 0);
    ASSERT_EQ(::stat((dir + "/blank.png").c_str(), &empty), 0);
    // A plain white picture compresses to very little, so a factor of four tells a drawing with
    // lines and text from one that came out nearly empty.
    EXPECT_GT(drawn.st_size, 4 * empty.st_size) << drawn.st_size << " vs " << empty.st_size;
}

// A VoIP caller keys the line's password: neither the words nor the timeline show the keys,
// as the daemon's log does not; an agent word full of '<' is escaped whole, and the drawing's
// elements all close.
TEST_F(Timeline, PasswordKeysAreMaskedAndEveryRowIsWellFormed) {
    std::string svg = dir + "/voip.svg";
    std::string angles(300, '<');
    std::ofstream(dir + "/script") << "agent all SVRD\n"
                                      "wait-log channel 0: SVRD\n"
                                      // A PSTN caller keys line 1's password (before any other
                                      // '#' is in the log).
                                      "ring 1\n"
                                      "wait-agent 1 hd 20\n"
                                      "agent 1 dl\n"
                                      "wait-log channel 1: dl\n"
                                      "keys 1 1357#\n"
                                      "wait-log key=#\n"
                                      "timeline 1 " +
                                          dir +
                                          "/pstn.svg\n"
                                          "timeline 0 clear\n"
                                          "agent 0 rg\n"
                                          "wait-agent 0 hd 20\n"
                                          "wait-log channel 0 gen tone: 80808006\n"
                                          "agent 0 DTMF 2\n"
                                          "agent 0 DTMF 4\n"
                                          "agent 0 DTMF 6\n"
                                          "agent 0 DTMF 8\n"
                                          "agent 0 DTMF #\n"
                                          "wait-agent 0 hd 20\n"
                                          "wait-log channel 0 , dial:5\n"
                                          "agent 0 " +
                                          angles +
                                          "\n"
                                          "wait-log " +
                                          angles.substr(0, 20) +
                                          "\n"
                                          "words 0 30\n"
                                          "timeline 0 " +
                                          svg +
                                          "\n"
                                          "quit\n";
    std::string linesim = std::string(ATA_BIN_DIR) + "/ata-linesim";
    int st = run_program({linesim, "--bin-dir", ATA_BIN_DIR, "--root", dir + "/r", "--set",
                          "L1_FW_TO_PSTN_PASSWD=2468", "--set", "L1_FW_NUM_TO_PSTN=5551234",
                          "--set", "L2_FW_TO_VOIP_PASSWD=1357", "--script", dir + "/script"},
                         dir + "/run.out");
    std::string out = read_file(dir + "/run.out");
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << out;
    std::string text = read_file(svg);
    // The words command's lines are the ones with "agent -> ata:".
    std::string words;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);)
        if (l.find("agent -> ata:") != std::string::npos) words += l + "\n";
    // Both outputs go through the same checks. The masked word must be present as well, since a
    // key that was left out altogether would also pass the search for clear digits.
    for (const std::string *where : {&words, &text}) {
        SCOPED_TRACE(where == &words ? "words" : "timeline");
        EXPECT_NE(where->find("DTMF *"), std::string::npos) << *where;
        for (const char *clear : {"DTMF 2", "DTMF 4", "DTMF 6", "DTMF 8", "DTMF #"})
            EXPECT_EQ(where->find(clear), std::string::npos) << clear << " in clear";
    }
    // The word of angles is one text element, escaped whole.
    std::string escaped;
    // Each '<' becomes four characters, so the element must hold 1200. The bracket before and the
    // closing tag after it make the match fail if the word is shortened or cut within an escape.
    for (int i = 0; i < 300; ++i) escaped += "&lt;";
    EXPECT_NE(text.find(">" + escaped + "</text>"), std::string::npos);
    auto count = [&](const std::string &what) {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // An opening tag does not match the closing pattern or the reverse, so equal counts mean that
    // no text element was left open.
    EXPECT_EQ(count("<text"), count("</text>"));
    std::string pstn = read_file(dir + "/pstn.svg");
    EXPECT_NE(pstn.find(">caller keys *<"), std::string::npos) << pstn;
    for (const char *clear : {">caller keys 1<", ">caller keys 3<", ">caller keys 5<",
                              ">caller keys 8<", ">caller keys #<"})
        EXPECT_EQ(pstn.find(clear), std::string::npos) << clear << " in clear";
    // This state shows that the caller's keys were taken while the daemon was asking for a
    // password.
    EXPECT_NE(pstn.find(">PSTN AUTH STATE<"), std::string::npos);
    // The daemon's states are on its lifeline.
    EXPECT_NE(text.find(">VOIP AUTH STATE<"), std::string::npos);
    EXPECT_NE(text.find(">FXO CALLING STATE<"), std::string::npos);
    // Masking ends with the password: 5 is the first digit of the configured number 5551234, and
    // it is drawn in clear.
    EXPECT_NE(text.find(">dial 5<"), std::string::npos);

    if (!on_path("rsvg-convert")) GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    ASSERT_EQ(run_program({"rsvg-convert", svg, "-o", dir + "/voip.png"}, dir + "/rsvg.out"), 0)
        << read_file(dir + "/rsvg.out");
}

}  // namespace
