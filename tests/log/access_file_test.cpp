// The log writer's second file, the HTTP access log: its lines reach that file alone, it rotates
// at the same size as application.log with one older generation, and it can be switched off.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "log/app_log.h"
#include "log/log_writer.h"
#include "support/temp_dir.h"

namespace {

class AccessFileTest : public TempWorkingDirTest {
 protected:
  void TearDown() override {
    setAccessLogPath("");
    setLogWriterLimits(LogWriterLimits{});
  }

  static bool exists(const char* name) {
    struct stat info {};
    return stat(name, &info) == 0;
  }
};

TEST_F(AccessFileTest, LinesGoToTheAccessFileAlone) {
  setAccessLogPath("access.log");
  testing::internal::CaptureStdout();
  appendLogText("first access line\n", LogDestination::kAccessLog, false);
  appLog(INFO, nullptr, "C", "f", "an application line");
  appendLogText("second access line\n", LogDestination::kAccessLog, false);
  flushLog();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(readTextFile("access.log"), "first access line\nsecond access line\n");
  EXPECT_EQ(out.find("access line"), std::string::npos) << out;
  const std::string application = readTextFile(kLogFileName);
  EXPECT_NE(application.find("an application line"), std::string::npos);
  EXPECT_EQ(application.find("access line"), std::string::npos) << application;
}

// Twenty-byte lines against a 100-byte limit: the file passes the limit with its sixth line and is
// rotated before the seventh; a second rotation replaces the older generation.
TEST_F(AccessFileTest, RotatesAtTheLimitKeepingOneOlderGeneration) {
  setLogWriterLimits(LogWriterLimits{kLogQueueBytes, 100});
  setAccessLogPath("access.log");
  std::string lines[14];
  for (int i = 0; i < 14; ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "access line %06d\n", i);  // 20 bytes
    lines[i] = text;
    appendLogText(lines[i], LogDestination::kAccessLog, false);
    flushLog();  // one line per batch, as a quiet service writes them
  }
  std::string older, newer;
  for (int i = 6; i < 12; ++i) older += lines[i];
  for (int i = 12; i < 14; ++i) newer += lines[i];
  EXPECT_EQ(readTextFile("access.log.1"), older);
  EXPECT_EQ(readTextFile("access.log"), newer);
  EXPECT_FALSE(exists("access.log.2"));
}

TEST_F(AccessFileTest, SwitchedOffWritesNothing) {
  setAccessLogPath("access.log");
  setAccessLogPath("");
  appendLogText("lost line\n", LogDestination::kAccessLog, false);
  flushLog();
  EXPECT_FALSE(exists("access.log"));
  EXPECT_FALSE(exists(".1"));
}

// A path that cannot be opened loses the access lines and nothing else.
TEST_F(AccessFileTest, UnopenableFileLosesOnlyItsOwnLines) {
  setAccessLogPath("missing-directory/access.log");
  testing::internal::CaptureStdout();
  appendLogText("access line\n", LogDestination::kAccessLog, false);
  appLog(INFO, nullptr, "C", "f", "still logged");
  flushLog();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("still logged"), std::string::npos);
  EXPECT_NE(readTextFile(kLogFileName).find("still logged"), std::string::npos);
}

}  // namespace
