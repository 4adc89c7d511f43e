// The metrics file: the Prometheus text written at start and every 15 s through a temporary
// file renamed over the target; nothing for an empty key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "diag/diag_events.h"
#include "diag/metrics_file.h"
#include "platform/framework.h"
#include "test_env.h"

namespace {

// A file that cannot be opened reads as an empty string, so a missing metrics file fails the
// caller's text checks instead of raising an error here.
std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool exists(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class MetricsFile : public ::testing::Test {
  protected:
    // Runs even when an ASSERT ends a test early, and before env is destroyed, so no periodic
    // write outlasts the test's environment.
    void TearDown() override { metrics_file_stop(); }
    test_env env;
};

TEST_F(MetricsFile, WrittenAtStartAndEveryFifteenSeconds) {
    static const char idle[] = "FXO IDLE STATE", dial[] = "FXO DIAL STATE";
    diag_state(0, nullptr, idle, nullptr);
    std::string file = env.path("/tmp/ata.prom");
    ASSERT_EQ(metrics_file_start("/tmp/ata.prom"), 0);
    metrics_file_drain();
    std::string first = read_file(file);
    EXPECT_NE(first.find("# TYPE ata_calls_total counter"), std::string::npos) << first;
    // The series is already there at 0 before any call has ended.
    EXPECT_NE(first.find("ata_calls_total{line=\"0\",direction=\"pstn\",cause=\"agent_ended\"} 0"),
              std::string::npos);
    EXPECT_FALSE(exists(file + ".ata-tmp")) << "the temporary file was left";

    // One whole call, idle to dial and back on "IPPINFO_IDLE", moves the pstn/agent_ended counter
    // from 0 to 1.
    diag_state(0, idle, dial, "PSTNIncoming");
    diag_state(0, dial, idle, "IPPINFO_IDLE");
    // One millisecond short of the period the file must still equal the first text, though the
    // counter has moved; the next millisecond brings the write.
    fw_advance(METRICS_PERIOD_MS - 1);
    metrics_file_drain();
    EXPECT_EQ(read_file(file), first) << "written before its time";
    fw_advance(1);
    metrics_file_drain();
    EXPECT_NE(read_file(file).find(
                  "ata_calls_total{line=\"0\",direction=\"pstn\",cause=\"agent_ended\"} 1"),
              std::string::npos);
    fw_advance(METRICS_PERIOD_MS);
    metrics_file_drain();
    EXPECT_FALSE(exists(file + ".ata-tmp"));
}

TEST_F(MetricsFile, NoPathNoFile) {
    EXPECT_EQ(metrics_file_start(""), 0);
    EXPECT_EQ(metrics_file_start(nullptr), 0);
    // A full period passes, so a periodic write would show up as well as one at start.
    fw_advance(METRICS_PERIOD_MS);
    metrics_file_drain();
    EXPECT_FALSE(exists(env.path("/tmp/ata.prom")));
}

TEST_F(MetricsFile, AFailingWriteIsLoggedOnce) {
    // Start still returns 0 with a missing directory; the failure shows only in the log.
    ASSERT_EQ(metrics_file_start("/no/such/dir/ata.prom"), 0);
    metrics_file_drain();
    fw_advance(METRICS_PERIOD_MS);
    metrics_file_drain();
    // Two writes were due, at start and one period later, yet one line is logged.
    EXPECT_EQ(env.count_logged("METRICS_FILE"), 1);
}

}  // namespace
