#include "thread/thread_name.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace {

// What the kernel shows for the calling thread, the way ps and top read it.
std::string kernelName() {
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadName, TheKernelShowsTheNameCutToFifteenBytes) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"log-writer", "log-writer"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"message-worker-and-more", "message-worker-"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string shown, read;
    std::thread([&] {
      nameThisThread(c.given);
      shown = kernelName();
      read = thisThreadName();
    }).join();
    EXPECT_EQ(shown, c.shown) << c.given;
    EXPECT_EQ(read, c.shown) << c.given;
  }
}

TEST(ThreadName, NamingOneThreadLeavesTheOthersAlone) {
  const std::string before = thisThreadName();
  std::thread([] { nameThisThread("other"); }).join();
  EXPECT_EQ(thisThreadName(), before);
}

}  // namespace
