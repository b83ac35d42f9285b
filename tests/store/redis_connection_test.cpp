// RedisConnection: the redis:// URL rules, and commands, pipelines, authentication and reconnection
// against a real redis-server.
#include "store/redis_connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http_stub.h"
#include "support/redis_server.h"
#include "support/wait_until.h"

namespace {

struct UrlCase {
  const char* url;
  bool valid;
  const char* host;
  int port;
  const char* user;
  const char* password;
  int database;
};

const UrlCase kUrlCases[] = {
    {"redis://localhost", true, "localhost", 6379, "", "", 0},
    {"redis://10.0.0.5:7000", true, "10.0.0.5", 7000, "", "", 0},
    {"redis://:s3cret@host:6380/2", true, "host", 6380, "", "s3cret", 2},
    {"redis://relvane:pa%3Ass%40@host/15", true, "host", 6379, "relvane", "pa:ss@", 15},
    {"redis://[::1]:6390/1", true, "::1", 6390, "", "", 1},
    {"redis://host/", true, "host", 6379, "", "", 0},
    {"rediss://host", false, "", 0, "", "", 0},
    {"http://host", false, "", 0, "", "", 0},
    {"redis://", false, "", 0, "", "", 0},
    {"redis://host:0", false, "", 0, "", "", 0},
    {"redis://host:65536", false, "", 0, "", "", 0},
    {"redis://host:", false, "", 0, "", "", 0},
    {"redis://host:12a", false, "", 0, "", "", 0},
    {"redis://host/x", false, "", 0, "", "", 0},
    {"redis://password@host", false, "", 0, "", "", 0},
    {"redis://:@host", false, "", 0, "", "", 0},
    {"redis://:bad%zz@host", false, "", 0, "", "", 0},
    {"redis://[::1", false, "", 0, "", "", 0},
};

TEST(RedisUrlTest, ParsesOrRejectsEachForm) {
  for (const UrlCase& c : kUrlCases) {
    SCOPED_TRACE(c.url);
    RedisEndpoint endpoint;
    std::string error;
    ASSERT_EQ(parseRedisUrl(c.url, endpoint, error), c.valid) << error;
    if (!c.valid) {
      EXPECT_NE(error.find("redis://"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(endpoint.host, c.host);
    EXPECT_EQ(endpoint.port, c.port);
    EXPECT_EQ(endpoint.user, c.user);
    EXPECT_EQ(endpoint.password, c.password);
    EXPECT_EQ(endpoint.database, c.database);
  }
}

TEST(RedisUrlTest, LogFormHidesThePassword) {
  EXPECT_EQ(redisUrlForLog("redis://:s3cret@host:1/2"), "redis://:***@host:1/2");
  EXPECT_EQ(redisUrlForLog("redis://me:s3cret@host"), "redis://me:***@host");
  EXPECT_EQ(redisUrlForLog("redis://host:1/2"), "redis://host:1/2");
  std::string error;
  RedisEndpoint endpoint;
  ASSERT_FALSE(parseRedisUrl("redis://:s3cret@host:x", endpoint, error));
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
}

class RedisConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::installed()) GTEST_SKIP() << kRedisServerProgram << " is not installed";
  }
  void startServer() {
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
  }
  RedisConnectionOptions optionsFor(const std::string& url) {
    RedisConnectionOptions options;
    std::string error;
    EXPECT_TRUE(parseRedisUrl(url, options.endpoint, error)) << error;
    options.connectTimeoutUs = 500000;
    options.commandTimeoutUs = 1000000;
    options.firstBackoffUs = 20000;
    options.maxBackoffUs = 200000;
    return options;
  }
  RedisServer server;
};

TEST_F(RedisConnectionTest, CommandsAndPipelinesAreBinarySafe) {
  startServer();
  RedisConnection connection(optionsFor(server.url()));
  std::string error;
  ASSERT_TRUE(connection.connect(error)) << error;
  EXPECT_FALSE(connection.broken());

  const std::string key("k\0\r\n", 4);
  const std::string value("\0\xff\r\nvalue", 9);
  RedisReply reply;
  ASSERT_TRUE(connection.command({"SET", key, value}, reply));
  EXPECT_TRUE(reply.isOk());
  ASSERT_TRUE(connection.command({"GET", key}, reply));
  ASSERT_EQ(reply.type, RedisReply::Type::kString);
  EXPECT_EQ(reply.text, value);

  std::vector<RedisReply> replies;
  ASSERT_TRUE(connection.pipeline({{"INCR", "n"},
                                   {"INCR", "n"},
                                   {"GET", "missing"},
                                   {"RPUSH", "l", "a", "b"},
                                   {"LRANGE", "l", "0", "-1"},
                                   {"HSET", key, "f", "v"}},
                                  replies));
  ASSERT_EQ(replies.size(), 6u);
  EXPECT_EQ(replies[0].integer, 1);
  EXPECT_EQ(replies[1].integer, 2);
  EXPECT_TRUE(replies[2].isNil());
  EXPECT_EQ(replies[3].integer, 2);
  ASSERT_EQ(replies[4].elements.size(), 2u);
  EXPECT_EQ(replies[4].elements[1].text, "b");
  // A refused command is an answer, not a broken connection.
  EXPECT_TRUE(replies[5].isError());
  EXPECT_FALSE(connection.broken());
}

TEST_F(RedisConnectionTest, UnreachableServerFailsConnect) {
  RedisConnection connection(optionsFor("redis://127.0.0.1:" + std::to_string(unusedLocalPort())));
  std::string error;
  EXPECT_FALSE(connection.connect(error));
  EXPECT_NE(error.find("cannot connect"), std::string::npos) << error;
  EXPECT_TRUE(connection.broken());
  RedisReply reply;
  EXPECT_FALSE(connection.command({"PING"}, reply));
}

struct AuthCase {
  const char* name;
  std::string credentials;  // before the @, "" none
  bool accepted;
};

TEST_F(RedisConnectionTest, AuthenticatesWithPasswordOrUserAndSelectsTheDatabase) {
  server.extraArgs = {"--requirepass", "topsecret"};
  startServer();
  // The default user has the password; a named user is added for the two-argument form.
  {
    RedisConnection admin(optionsFor("redis://:topsecret@127.0.0.1:" + std::to_string(server.port())));
    RedisReply reply;
    ASSERT_TRUE(admin.command({"ACL", "SETUSER", "relvane", "on", ">userpass", "~*", "+@all"}, reply));
    ASSERT_TRUE(reply.isOk()) << reply.text;
  }
  const AuthCase cases[] = {
      {"password", ":topsecret", true},
      {"user", "relvane:userpass", true},
      {"wrong password", ":nope", false},
      {"wrong user", "other:userpass", false},
      {"none", "", false},
  };
  for (const AuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string url = "redis://" + (c.credentials.empty() ? "" : c.credentials + "@") +
                      "127.0.0.1:" + std::to_string(server.port()) + "/3";
    RedisConnection connection(optionsFor(url));
    std::string error;
    ASSERT_EQ(connection.connect(error), c.accepted) << error;
    if (!c.accepted) continue;
    RedisReply reply;
    ASSERT_TRUE(connection.command({"CLIENT", "INFO"}, reply));
    EXPECT_NE(reply.text.find("db=3"), std::string::npos) << reply.text;
  }
}

TEST_F(RedisConnectionTest, ReconnectsAfterTheServerComesBack) {
  startServer();
  RedisConnection connection(optionsFor(server.url()));
  std::string error;
  ASSERT_TRUE(connection.connect(error)) << error;
  RedisReply reply;
  ASSERT_TRUE(connection.command({"SET", "kept", "1"}, reply));

  server.stop();
  EXPECT_FALSE(connection.command({"GET", "kept"}, reply));
  EXPECT_TRUE(connection.broken());
  EXPECT_FALSE(connection.lastError().empty());
  // Calls while it is down keep failing without hanging.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(connection.command({"PING"}, reply));

  startServer();
  ASSERT_TRUE(waitUntil(
      [&] {
        return connection.command({"GET", "kept"}, reply);
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(reply.text, "1");
  EXPECT_FALSE(connection.broken());
  EXPECT_TRUE(connection.lastError().empty());
}

}  // namespace
