// The debug log: "%m", the threshold, standard error, the test hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/framework.h"
#include "test_env.h"

namespace {

// Collects what is written to file descriptor 2 while it lives.
class stderr_capture {
  public:
    stderr_capture() {
        char tmpl[] = "/tmp/ataerr.XXXXXX";
        file_ = mkstemp(tmpl);
        unlink(tmpl);
        saved_ = dup(2);
        dup2(file_, 2);
    }
    ~stderr_capture() { restore(); }
    std::string text() {
        restore();
        std::string s;
        char buf[4096];
        ssize_t n;
        lseek(file_, 0, SEEK_SET);
        while ((n = read(file_, buf, sizeof buf)) > 0) s.append(buf, std::size_t(n));
        return s;
    }

  private:
    void restore() {
        if (saved_ < 0) return;
        dup2(saved_, 2);
        close(saved_);
        saved_ = -1;
    }
    int file_ = -1, saved_ = -1;
};

TEST(log, percent_m_is_the_error_as_on_entry_and_errno_survives) {
    test_env env;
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
        errno = c.err;
        c.log();
        EXPECT_EQ(errno, c.err) << "logging leaves errno alone";
        ASSERT_EQ(env.logs.size(), 1u);
        EXPECT_EQ(env.logs[0].text, c.want);
    }
}

TEST(log, hook_sees_every_record_with_its_origin) {
    test_env env;
    fw_set_log_level(0);
    ATA_LOG(3, "CHECK POINT");
    ATA_LOG(9, "chatty %d", 42);
    ASSERT_EQ(env.logs.size(), 2u);
    EXPECT_EQ(env.logs[0].level, 3);
    EXPECT_EQ(env.logs[0].func, "TestBody");
    EXPECT_EQ(env.logs[0].file, "test_platform_log.cpp");
    EXPECT_EQ(env.logs[1].text, "chatty 42");
}

TEST(log, stderr_gets_records_up_to_the_threshold_one_line_each) {
    test_env env;
    fw_set_log_stderr(true);
    fw_set_log_level(2);
    stderr_capture cap;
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
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2);
    EXPECT_EQ(env.logs.size(), 4u) << "the hook still sees all four";
}

TEST(log, default_goes_to_syslog_not_stderr) {
    test_env env;
    stderr_capture cap;
    ATA_LOG(1, "to syslog");
    EXPECT_EQ(cap.text(), "");
    EXPECT_TRUE(env.logged("to syslog"));
}

TEST(log, overlong_record_is_cut_not_overrun) {
    test_env env;
    std::string big(5000, 'x');
    errno = EIO;
    ATA_LOG(4, "%s %m", big.c_str());
    ASSERT_EQ(env.logs.size(), 1u);
    EXPECT_GT(env.logs[0].text.size(), 500u);
    EXPECT_LT(env.logs[0].text.size(), 5000u);
}

}  // namespace
