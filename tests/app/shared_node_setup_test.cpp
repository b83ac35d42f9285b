// The account list digest (what changes it and what does not) and its comparison in a real
// redis-server: recorded when missing, quiet when equal, a WARNING naming both when different.
#include "app/shared_node_setup.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/account_digest.h"
#include "log/app_log.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace {

std::vector<SMSCAccount> sampleAccounts() {
  SMSCAccount first;
  first.smscId = 1;
  first.systemId = "relvane";
  first.password = "secret";
  first.host = "smsc-a.example";
  first.port = 2775;
  first.systemType = "VMA";
  SMSCAccount second = first;
  second.smscId = 2;
  second.systemId = "backup";
  second.host = "smsc-b.example";
  return {first, second};
}

const std::vector<std::string> kHosts = {"10.0.0.1", "10.0.0.2"};

TEST(AccountDigestTest, ChangesWithEachIdentityFieldButNotWithOrderOrBindCounts) {
  const std::string base = accountListDigest(sampleAccounts(), kHosts);
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::vector<SMSCAccount> reversed = sampleAccounts();
  std::swap(reversed[0], reversed[1]);
  EXPECT_EQ(accountListDigest(reversed, {"10.0.0.2", "10.0.0.1"}), base);
  std::vector<SMSCAccount> otherShare = sampleAccounts();
  otherShare[0].bindQuantityRxMin = 2;
  otherShare[0].bindQuantityTxMin = -1;
  EXPECT_EQ(accountListDigest(otherShare, kHosts), base);

  const struct {
    const char* change;
    std::function<void(std::vector<SMSCAccount>&)> apply;
  } cases[] = {
      {"system_id", [](auto& a) { a[0].systemId = "other"; }},
      {"password", [](auto& a) { a[1].password = "secret2"; }},
      {"host", [](auto& a) { a[0].host = "smsc-c.example"; }},
      {"port", [](auto& a) { a[1].port = 2776; }},
      {"system_type", [](auto& a) { a[0].systemType = ""; }},
      {"TLS", [](auto& a) { a[1].useTls = true; }},
      {"one account fewer", [](auto& a) { a.pop_back(); }},
      // Values that would read alike if the fields were only joined by a separator.
      {"text moved between fields",
       [](auto& a) {
         a[0].systemId = "relvane|VMA";
         a[0].systemType = "";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    std::vector<SMSCAccount> changed = sampleAccounts();
    c.apply(changed);
    EXPECT_NE(accountListDigest(changed, kHosts), base);
  }
  EXPECT_NE(accountListDigest(sampleAccounts(), {"10.0.0.1"}), base);
}

class AccountsDigestInRedisTest : public TempWorkingDirTest {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << kRedisServerProgram << " is not installed";
    std::string error;
    ASSERT_TRUE(server_.start(error)) << error;
  }
  std::string logText() {
    flushLog();
    return dir_.read(kLogFileName);
  }

  RedisServer server_;
};

TEST_F(AccountsDigestInRedisTest, RecordsMissingDigestAndWarnsAboutADifferentOne) {
  RedisConnectionOptions options;
  std::string error;
  ASSERT_TRUE(parseRedisUrl(server_.url(), options.endpoint, error)) << error;
  RedisConnection connection(options);
  ASSERT_TRUE(connection.connect(error)) << error;
  const std::string mine(64, 'a');
  const std::string theirs(64, 'b');

  ASSERT_TRUE(compareAccountsDigest(connection, mine));
  RedisReply stored;
  ASSERT_TRUE(connection.command({"GET", kAccountsDigestKey}, stored));
  EXPECT_EQ(stored.text, mine);
  ASSERT_TRUE(compareAccountsDigest(connection, mine));
  EXPECT_EQ(logText().find("different account list"), std::string::npos);

  ASSERT_TRUE(compareAccountsDigest(connection, theirs));
  EXPECT_NE(logText().find(
                " WARNING Application::main Shared store is used with a different account list (this node " +
                theirs + ", shared " + mine + ")"),
            std::string::npos)
      << logText();
  // The first node's digest stays: a later node does not overwrite it.
  ASSERT_TRUE(connection.command({"GET", kAccountsDigestKey}, stored));
  EXPECT_EQ(stored.text, mine);

  server_.stop();
  EXPECT_FALSE(compareAccountsDigest(connection, mine));
}

}  // namespace
