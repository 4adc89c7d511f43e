// The debug log: "%m", the threshold, standard error, the test hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/framework.h"
#include "test_env.h"

namespace {

// Collects what is written to file descriptor 2 while it lives.
class stderr_capture {
  public:
    // Puts a temporary file in the place of descriptor 2 and keeps a duplicate of the old one, so
    // standard error can be put back later.
    stderr_capture() {
        char tmpl[] = "/tmp/ataerr.XXXXXX";
        file_ = mkstemp(tmpl);
        // The name goes at once. The open descriptor keeps the file alive, and nothing is left in
        // /tmp when a test fails.
        unlink(tmpl);
        saved_ = dup(2);
        dup2(file_, 2);
    }
    ~stderr_capture() { restore(); }
    std::string text() {
        // Standard error is given back before reading, so text() ends the capture: anything logged
        // afterwards is not collected.
        restore();
        std::string s;
        char buf[4096];
        ssize_t n;
        // Descriptor 2 and file_ shared one file offset, which the writes have moved to the end.
        // Without the rewind the read would find nothing.
        lseek(file_, 0, SEEK_SET);
        while ((n = read(file_, buf, sizeof buf)) > 0) s.append(buf, std::size_t(n));
        return s;
    }

  private:
    void restore() {
        // Makes a second call harmless, since the destructor runs this again after text() already
        // did.
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int file_ = -1, saved_ = -1;
};

TEST(Log, PercentMIsTheErrorAsOnEntryAndErrnoSurvives) {
    test_env env;
    // Each row has its own function because the format must be a literal at the call. In the last
    // row "%%" yields a percent sign, so "%m" comes out as text and EINTR is not spelled out.
    struct {
        int err;
        void (*log)();
        const char *want;
    } cases[] = {
        {ENOENT, [] { ATA_LOG(1, "SYS ERROR: %m"); }, "SYS ERROR: No such file or directory"},
        {ETIMEDOUT, [] { ATA_LOG(4, "%s:%m", "/dev/vpdspctl1"); },
         "/dev/vpdspctl1:Connection timed out"},
        {EBADF, [] { ATA_LOG(4, "sock %d: %m", 7); }, "sock 7: Bad file descriptor"},
        {EINTR, [] { ATA_LOG(4, "100%% sure, %%m stays"); }, "100% sure, %m stays"},
    };
    for (auto &c : cases) {
        env.logs.clear();
        // Set right before the call, since clearing the records or any other library call in
        // between could change it.
        errno = c.err;
        c.log();
        EXPECT_EQ(errno, c.err) << "logging leaves errno alone";
        ASSERT_EQ(env.logs.size(), 1u);
        EXPECT_EQ(env.logs[0].text, c.want);
    }
}

TEST(Log, ControlBytesOfArgumentsAreEscapedOnceInTheRecord) {
    test_env env;
    // In the bad UTF-8 row, 0xe2 announces a three-byte character but 0x28 does not continue it.
    // Only the first byte is escaped, and the second is printed as the "(" it is.
    struct {
        const char *what;
        std::string arg;
        const char *want;
    } cases[] = {
        {"ESC of a terminal sequence", "\x1b[2J", "channel 0: \\x1b[2J"},
        {"BEL and CR", "a\ab\rc", "channel 0: a\\x07b\\x0dc"},
        {"a newline that would forge a record", "x\nata <1> forged",
         "channel 0: x\\x0aata <1> forged"},
        {"DEL and a tab", "\x7f\t", "channel 0: \\x7f\\x09"},
        {"a C1 control, raw and as UTF-8", "\x9b|\xc2\x9b", "channel 0: \\x9b|\\xc2\\x9b"},
        {"a bad UTF-8 sequence", "\xe2\x28", "channel 0: \\xe2("},
        {"whole UTF-8 passes", "Zo\xc3\xab \xe2\x82\xac", "channel 0: Zo\xc3\xab \xe2\x82\xac"},
        {"printable text and backslashes are as they were", "PDIAL 555\\1",
         "channel 0: PDIAL 555\\1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        env.logs.clear();
        // The untrusted text is passed as an argument of %s. That is what separates its newline,
        // which is escaped, from one written in the format.
        ATA_LOG(4, "channel %d: %s", 0, c.arg.c_str());
        ASSERT_EQ(env.logs.size(), 1u);
        EXPECT_EQ(env.logs[0].text, c.want);
    }
    // A newline that ends the format itself stays; the texts of the log keep their form.
    env.logs.clear();
    ATA_LOG(4, "bad length\n");
    ASSERT_EQ(env.logs.size(), 1u);
    EXPECT_EQ(env.logs[0].text, "bad length\n");

    // What is written is the escaped record.
    stderr_capture err;
    fw_set_log_stderr(true);
    ATA_LOG(2, "word %s", "\x1b]0;owned\x07");
    // Switched off before the assertions, so later records of this process do not reach the real
    // standard error.
    fw_set_log_stderr(false);
    std::string out = err.text();
    // The newline at the end belongs to the record itself. The search text includes it to show
    // that escaping leaves the record's own line end in place.
    EXPECT_NE(out.find("word \\x1b]0;owned\\x07\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

TEST(Log, HookSeesEveryRecordWithItsOrigin) {
    test_env env;
    // Both records lie above this threshold, so finding them in env.logs shows that the hook is
    // not filtered by level.
    fw_set_log_level(0);
    ATA_LOG(3, "CHECK POINT");
    ATA_LOG(9, "chatty %d", 42);
    ASSERT_EQ(env.logs.size(), 2u);
    EXPECT_EQ(env.logs[0].level, 3);
    // GoogleTest compiles the body of a test into a method called TestBody, so that is the
    // function name a record carries. The file appears without its directory.
    EXPECT_EQ(env.logs[0].func, "TestBody");
    EXPECT_EQ(env.logs[0].file, "test_platform_log.cpp");
    EXPECT_EQ(env.logs[1].text, "chatty 42");
}

TEST(Log, StderrGetsRecordsUpToTheThresholdOneLineEach) {
    test_env env;
    fw_set_log_stderr(true);
    fw_set_log_level(2);
    stderr_capture cap;
    // Gives the line of the first ATA_LOG, so that statement must stay directly below this one.
    int line = __LINE__ + 1;
    ATA_LOG(1, "SYS ERROR: %s", "boom");
    ATA_LOG(2, "FAILED");
    ATA_LOG(3, "CHECK POINT");
    ATA_LOG(4, "info");
    std::string out = cap.text();
    EXPECT_NE(out.find("<1> TestBody (test_platform_log.cpp:" + std::to_string(line) +
                       "): SYS ERROR: boom\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("<2> TestBody"), std::string::npos);
    EXPECT_EQ(out.find("CHECK POINT"), std::string::npos);
    EXPECT_EQ(out.find("info"), std::string::npos);
    // Levels 1 and 2 pass a threshold of 2, which makes two records and therefore two newlines. An
    // extra line of any kind would be noticed.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    EXPECT_EQ(env.logs.size(), 4u) << "the hook still sees all four";
}

TEST(Log, DefaultGoesToSyslogNotStderr) {
    test_env env;
    stderr_capture cap;
    ATA_LOG(1, "to syslog");
    EXPECT_EQ(cap.text(), "");
    EXPECT_TRUE(env.logged("to syslog"));
}

TEST(Log, OverlongRecordIsCutNotOverrun) {
    test_env env;
    // Far longer than a record may be. The two bounds below only ask that a good part survives and
    // that something was cut, without fixing the exact limit.
    std::string big(5000, 'x');
    errno = EIO;
    ATA_LOG(4, "%s %m", big.c_str());
    ASSERT_EQ(env.logs.size(), 1u);
    EXPECT_GT(env.logs[0].text.size(), 500u);
    EXPECT_LT(env.logs[0].text.size(), 5000u);
}

TEST(Log, AFloodFromOnePlaceIsCutToABurstAndOneCountPerWindow) {
    test_env env;
    fw_set_log_stderr(true);
    stderr_capture cap;
    // One lambda holds the only ATA_LOG of the flood, so all three rounds count as the same place
    // in the source.
    auto flood = [](int n) {
        for (int i = 0; i < n; ++i) ATA_LOG(4, "garbage datagram %d", i);
    };
    // Points back at the ATA_LOG inside the lambda. The distance has to be adjusted if lines are
    // added between them.
    int flood_line = __LINE__ - 2;
    flood(1000);
    ATA_LOG(2, "another place");  // not held back by the flood
    // Together with the later step of 1 this makes 10000, the 10 s window named in the summary
    // record. The second round therefore falls just before its end.
    fw_advance(9999);
    flood(5);  // still in the window: counted too
    fw_advance(1);
    flood(3);  // a new window: passes again
    std::string out = cap.text();
    std::string site = "(test_platform_log.cpp:" + std::to_string(flood_line) + "): ";
    std::vector<std::string> from_site;
    std::istringstream lines(out);
    // Keeps the lines logged from the flood's place and strips everything up to the text, so the
    // positions below count only those records.
    for (std::string l; std::getline(lines, l);)
        if (l.find(site) != std::string::npos)
            from_site.push_back(l.substr(l.find(site) + site.size()));
    // 20 records of the first burst, one summary and 3 records of the new window make 24.
    ASSERT_EQ(from_site.size(), 24u) << out;
    EXPECT_EQ(from_site[0], "garbage datagram 0");
    EXPECT_EQ(from_site[19], "garbage datagram 19");
    // Of the first 1000 records 20 were written and 980 held back. The 5 sent late in the window
    // bring the count to 985, and it is reported ahead of the next record that passes.
    EXPECT_EQ(from_site[20], "985 more records from here suppressed in 10 s");
    EXPECT_EQ(from_site[21], "garbage datagram 0");
    EXPECT_EQ(from_site[23], "garbage datagram 2");
    EXPECT_NE(out.find("another place"), std::string::npos);
    // 1000, 5 and 3 records were logged, and the limit applies to the output alone.
    EXPECT_EQ(env.count_logged("garbage datagram"), 1008) << "the test hook sees every record";
}

}  // namespace
