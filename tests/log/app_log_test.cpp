// The application log: the line format on standard output and in the file, the threshold, the
// message cut, rotation at the size limit, and whole lines under concurrent writers.
#include "log/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "log/wall_clock.h"
#include "support/temp_dir.h"

namespace {

class AppLogTest : public TempWorkingDirTest {
 protected:
  void TearDown() override { setLogLevel(INFO); }

  // Runs `log` and returns what it wrote to standard output.
  template <typename Log>
  static std::string stdoutOf(Log log) {
    testing::internal::CaptureStdout();
    log();
    return testing::internal::GetCapturedStdout();
  }

  static long fileSize(const char* name) {
    struct stat info {};
    return stat(name, &info) == 0 ? static_cast<long>(info.st_size) : -1;
  }

  // Grows or shrinks a file to `bytes` without writing them (a sparse file costs nothing).
  static void makeFileOfSize(const char* name, long bytes) {
    const int fd = open(name, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, bytes), 0);
    close(fd);
  }
};

// Splits "<seconds>.<6-digit micros><rest>" into the time stamp and the rest; false for any other shape.
bool splitTimeStamp(const std::string& line, uint64_t& stampUs, std::string& rest) {
  const size_t dot = line.find('.');
  if (dot == 0 || dot == std::string::npos || line.size() < dot + 7) return false;
  for (size_t i = 0; i < dot + 7; ++i) {
    if (i != dot && (line[i] < '0' || line[i] > '9')) return false;
  }
  stampUs = std::stoull(line.substr(0, dot)) * 1000000ULL + std::stoull(line.substr(dot + 1, 6));
  rest = line.substr(dot + 7);
  return true;
}

struct FormatCase {
  LogLevel level;
  const void* object;
  const char* expectedAfterTime;  // everything after "<seconds>.<micros>"
};

TEST_F(AppLogTest, LineFormatPadsObjectAndLevelFields) {
  const void* object = reinterpret_cast<const void*>(0x1234);
  const FormatCase cases[] = {
      {DEBUG, nullptr, "        (nil)   DEBUG Comp::func value 42\n"},
      {FINEST, nullptr, "        (nil)  FINEST Comp::func value 42\n"},
      {FINE, object, "       0x1234    FINE Comp::func value 42\n"},
      {INFO, object, "       0x1234    INFO Comp::func value 42\n"},
      {WARNING, nullptr, "        (nil) WARNING Comp::func value 42\n"},
      {SEVERE, object, "       0x1234  SEVERE Comp::func value 42\n"},
  };
  setLogLevel(DEBUG);
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(logLevelName(c.level));
    std::remove(kLogFileName);
    const uint64_t beforeUs = wallClockUs();
    const std::string out = stdoutOf([&] { appLog(c.level, c.object, "Comp", "func", "value %d", 42); });
    const uint64_t afterUs = wallClockUs();

    uint64_t stampUs = 0;
    std::string rest;
    ASSERT_TRUE(splitTimeStamp(out, stampUs, rest)) << out;
    EXPECT_EQ(rest, c.expectedAfterTime);
    EXPECT_GE(stampUs, beforeUs);
    EXPECT_LE(stampUs, afterUs);
    EXPECT_EQ(readTextFile(kLogFileName), out) << "the file gets the same line as standard output";
  }
}

TEST_F(AppLogTest, ThresholdDecidesWhatIsWrittenAnywhere) {
  const struct {
    LogLevel threshold;
    LogLevel level;
    bool written;
  } cases[] = {
      {INFO, FINE, false},  {INFO, DEBUG, false},     {INFO, INFO, true},   {INFO, WARNING, true},
      {INFO, SEVERE, true}, {SEVERE, WARNING, false}, {DEBUG, DEBUG, true}, {FINE, FINEST, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(logLevelName(c.level)) + " at threshold " + logLevelName(c.threshold));
    std::remove(kLogFileName);
    setLogLevel(c.threshold);
    const std::string out = stdoutOf([&] { appLog(c.level, nullptr, "Comp", "func", "message"); });
    EXPECT_EQ(!out.empty(), c.written) << out;
    EXPECT_EQ(fileExists(kLogFileName), c.written);
  }
}

TEST_F(AppLogTest, MessageIsCutAfter1023BytesAndTheLineStillEnds) {
  for (const size_t length : {size_t{1022}, size_t{1023}, size_t{1024}, size_t{5000}}) {
    SCOPED_TRACE(length);
    std::remove(kLogFileName);
    const std::string message(length, 'm');
    const std::string out = stdoutOf([&] { appLog(INFO, nullptr, "C", "f", "%s", message.c_str()); });
    const std::string expectedTail = " C::f " + std::string(std::min<size_t>(length, 1023), 'm') + "\n";
    ASSERT_GE(out.size(), expectedTail.size());
    EXPECT_EQ(out.substr(out.size() - expectedTail.size()), expectedTail);
    EXPECT_EQ(readTextFile(kLogFileName), out);
  }
}

TEST_F(AppLogTest, FileOfExactlyTheLimitIsNotRotatedButTheNextCallRotates) {
  ASSERT_TRUE(writeTextFile(kLogRotatedFileName, "older generation\n"));
  makeFileOfSize(kLogFileName, kLogRotateBytes);

  const std::string first = stdoutOf([] { appLog(INFO, nullptr, "C", "f", "first"); });
  EXPECT_EQ(fileSize(kLogFileName), kLogRotateBytes + static_cast<long>(first.size()));
  EXPECT_EQ(readTextFile(kLogRotatedFileName), "older generation\n");

  const std::string second = stdoutOf([] { appLog(INFO, nullptr, "C", "f", "second"); });
  EXPECT_EQ(readTextFile(kLogFileName), second) << "the rotating line starts the new file";
  EXPECT_EQ(fileSize(kLogRotatedFileName), kLogRotateBytes + static_cast<long>(first.size()))
      << "the full file replaced the older generation";

  const std::string third = stdoutOf([] { appLog(INFO, nullptr, "C", "f", "third"); });
  EXPECT_EQ(readTextFile(kLogFileName), second + third);
}

TEST_F(AppLogTest, RotationWithoutAnOlderGeneration) {
  makeFileOfSize(kLogFileName, kLogRotateBytes + 1);
  const std::string line = stdoutOf([] { appLog(WARNING, nullptr, "C", "f", "after"); });
  EXPECT_EQ(readTextFile(kLogFileName), line);
  EXPECT_EQ(fileSize(kLogRotatedFileName), kLogRotateBytes + 1);
}

TEST_F(AppLogTest, UnwritableLogFileStillReachesStandardOutput) {
  ASSERT_EQ(mkdir(kLogFileName, 0755), 0);  // a directory cannot be opened for appending
  const std::string out = stdoutOf([] { appLog(SEVERE, nullptr, "C", "f", "still shown"); });
  EXPECT_NE(out.find("  SEVERE C::f still shown\n"), std::string::npos) << out;
}

TEST_F(AppLogTest, ConcurrentWritersNeverInterleaveLines) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 200;
  const std::string out = stdoutOf([] {
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        // Long messages make a torn write likely if the lock did not cover the whole line.
        const std::string payload(700, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesPerThread; ++i)
          appLog(INFO, nullptr, "C", "f", "%d %s", t, payload.c_str());
      });
    }
    for (std::thread& writer : writers) writer.join();
  });

  for (const std::string& text : {out, readTextFile(kLogFileName)}) {
    int counts[kThreads] = {};
    size_t start = 0;
    int lines = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      ASSERT_NE(end, std::string::npos);
      uint64_t stampUs = 0;
      std::string rest;
      ASSERT_TRUE(splitTimeStamp(text.substr(start, end - start), stampUs, rest));
      const std::string prefix = "        (nil)    INFO C::f ";
      ASSERT_GT(rest.size(), prefix.size() + 1);
      const int thread = rest[prefix.size()] - '0';
      ASSERT_TRUE(thread >= 0 && thread < kThreads) << rest.substr(0, 80);
      EXPECT_EQ(rest,
                prefix + std::to_string(thread) + " " + std::string(700, static_cast<char>('a' + thread)))
          << rest.substr(0, 80);
      ++counts[thread];
      ++lines;
      start = end + 1;
    }
    EXPECT_EQ(lines, kThreads * kLinesPerThread);
    for (int count : counts) EXPECT_EQ(count, kLinesPerThread);
  }
}

}  // namespace
