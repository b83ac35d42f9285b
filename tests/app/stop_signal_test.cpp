// The stop handler: its message for any signal number, and that only SIGINT and SIGTERM stop.
#include "app/stop_signal.h"

#include <gtest/gtest.h>

#include <csignal>

#include "config/stop_flags.h"

namespace {

TEST(StopSignalTest, OnlyInterruptAndTerminateRequestAStop) {
  const struct {
    int sig;
    const char* message;
    bool stops;
  } cases[] = {{SIGHUP, "SIGINT/SIGTERM (1)\n", false},   {SIGINT, "SIGINT/SIGTERM (2)\n", true},
               {SIGUSR1, "SIGINT/SIGTERM (10)\n", false}, {SIGTERM, "SIGINT/SIGTERM (15)\n", true},
               {0, "SIGINT/SIGTERM (0)\n", false},        {-7, "SIGINT/SIGTERM (-7)\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    stopRequested.store(false);
    testing::internal::CaptureStdout();
    onStopSignal(c.sig);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
    EXPECT_EQ(stopRequested.load(), c.stops);
  }
  stopRequested.store(false);
}

TEST(StopSignalTest, InstalledHandlerRunsOnARealSignal) {
  installStopSignalHandlers();
  stopRequested.store(false);
  testing::internal::CaptureStdout();
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SIGINT/SIGTERM (15)\n");
  EXPECT_TRUE(stopRequested.load());
  ASSERT_EQ(raise(SIGPIPE), 0) << "SIGPIPE is ignored rather than ending the process";
  stopRequested.store(false);
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

}  // namespace
