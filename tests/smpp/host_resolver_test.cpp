// Host names looked up off the session loop: a lookup stuck in the name servers never holds up the
// caller, a resolved name is answered at once while fresh, a name that stops resolving keeps its last
// address, and one that never resolved is reported once per failed lookup.
#include "smpp/host_resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include "support/wait_until.h"

namespace {

using Answer = HostResolver::Answer;
using namespace std::chrono_literals;

// Name servers played by the test: each name's answer (empty: does not resolve), given out only
// while the gate is open.
struct ScriptedNameServers {
  std::mutex lock;
  std::condition_variable opened;
  bool open = true;
  std::map<std::string, std::string> answers;
  std::atomic<int> lookups{0};

  HostResolver::Resolve resolver() {
    return [this](const std::string& host, in_addr& address) {
      std::unique_lock<std::mutex> guard(lock);
      opened.wait(guard, [this] { return open; });
      ++lookups;
      const std::string answer = answers[host];
      return !answer.empty() && inet_pton(AF_INET, answer.c_str(), &address) == 1;
    };
  }
  void set(bool isOpen) {
    {
      std::lock_guard<std::mutex> guard(lock);
      open = isOpen;
    }
    opened.notify_all();
  }
  void answer(const std::string& host, const std::string& address) {
    std::lock_guard<std::mutex> guard(lock);
    answers[host] = address;
  }
};

std::string text(const in_addr& address) {
  char buffer[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, buffer, sizeof buffer);
  return buffer;
}

constexpr uint64_t kFreshUs = 60000000;

TEST(HostResolverTest, AStuckLookupNeverHoldsTheCallerAndAnAnswerIsKeptWhileFresh) {
  ScriptedNameServers servers;
  std::atomic<uint64_t> nowUs{1000};
  HostResolver resolver(
      servers.resolver(), [&] { return nowUs.load(); }, kFreshUs);
  in_addr address{};

  EXPECT_EQ(resolver.lookup("192.0.2.7", address), Answer::kReady);
  EXPECT_EQ(text(address), "192.0.2.7");

  servers.answer("smsc.example", "192.0.2.10");
  servers.set(false);  // the name servers do not answer
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(resolver.lookup("smsc.example", address), Answer::kPending);
  EXPECT_EQ(resolver.lookup("smsc.example", address), Answer::kPending);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  servers.set(true);
  ASSERT_TRUE(waitUntil([&] { return resolver.lookup("smsc.example", address) == Answer::kReady; }, 5000ms));
  EXPECT_EQ(text(address), "192.0.2.10");
  EXPECT_EQ(servers.lookups.load(), 1);

  nowUs += kFreshUs - 1;
  EXPECT_EQ(resolver.lookup("smsc.example", address), Answer::kReady);
  EXPECT_EQ(servers.lookups.load(), 1) << "still fresh: not looked up again";
}

TEST(HostResolverTest, ANameThatStopsResolvingKeepsItsLastAddress) {
  ScriptedNameServers servers;
  std::atomic<uint64_t> nowUs{1000};
  HostResolver resolver(
      servers.resolver(), [&] { return nowUs.load(); }, kFreshUs);
  in_addr address{};
  servers.answer("smsc.example", "192.0.2.10");
  resolver.lookup("smsc.example", address);
  ASSERT_TRUE(waitUntil([&] { return resolver.lookup("smsc.example", address) == Answer::kReady; }, 5000ms));

  servers.answer("smsc.example", "");  // the name servers lose the name
  nowUs += kFreshUs;
  EXPECT_EQ(resolver.lookup("smsc.example", address), Answer::kReady);
  EXPECT_EQ(text(address), "192.0.2.10");
  ASSERT_TRUE(waitUntil([&] { return servers.lookups.load() == 2; }, 5000ms));
  EXPECT_EQ(resolver.lookup("smsc.example", address), Answer::kReady);
  EXPECT_EQ(text(address), "192.0.2.10");

  servers.answer("smsc.example", "192.0.2.11");  // and find it again, moved
  ASSERT_TRUE(waitUntil(
      [&] {
        return resolver.lookup("smsc.example", address) == Answer::kReady && text(address) == "192.0.2.11";
      },
      5000ms));
}

TEST(HostResolverTest, ANameThatNeverResolvedIsReportedOncePerFailedLookup) {
  ScriptedNameServers servers;
  HostResolver resolver(
      servers.resolver(), [] { return uint64_t{1000}; }, kFreshUs);
  in_addr address{};
  EXPECT_EQ(resolver.lookup("nowhere.invalid", address), Answer::kPending);
  ASSERT_TRUE(waitUntil([&] { return servers.lookups.load() == 1; }, 5000ms));
  ASSERT_TRUE(
      waitUntil([&] { return resolver.lookup("nowhere.invalid", address) == Answer::kUnknown; }, 5000ms));
  // Told once; the next call asks the name servers again.
  EXPECT_EQ(resolver.lookup("nowhere.invalid", address), Answer::kPending);
  // Through to its answer: the resolver's thread is done with the test's name servers then.
  ASSERT_TRUE(waitUntil([&] { return resolver.lookup("nowhere.invalid", address) == Answer::kUnknown; }, 5000ms));
  EXPECT_EQ(servers.lookups.load(), 2);
}

}  // namespace
