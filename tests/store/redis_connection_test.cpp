// RedisConnection: the redis:// URL rules, and commands, pipelines, authentication, reconnection,
// the replacement of connections closed while idle and the pool, against a real redis-server; and
// against a scripted peer on a real socket, what a connection does when the server misbehaves.
#include "store/redis_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_stub.h"
#include "support/loopback_listener.h"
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
  EXPECT_EQ(redisUrlForLog("redis://admin:s3cr/et@127.0.0.1:6379/0"), "redis://admin:***@127.0.0.1:6379/0");
  EXPECT_EQ(redisUrlForLog("redis://:p@ss@host"), "redis://:***@host");
  EXPECT_EQ(redisUrlForLog("redis://s3cret@host:6379"), "redis://***@host:6379");
  EXPECT_EQ(redisUrlForLog("redis://s3cret@host"), "redis://***@host");
  for (const char* url : {"redis://:s3cret@host:x", "redis://s3cret@host:6379", "redis://s3cret@host"}) {
    std::string error;
    RedisEndpoint endpoint;
    ASSERT_FALSE(parseRedisUrl(url, endpoint, error)) << url;
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  }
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

// Ways a server ends a connection while the client is idle; the client's next command must not
// fail for it, even with a back-off far longer than the test.
struct IdleCloseCase {
  const char* name;
  void (*close)(RedisServer& server, long long clientId);
};

void killClient(RedisServer& server, long long clientId) {
  RedisConnectionOptions options;
  std::string error;
  ASSERT_TRUE(parseRedisUrl(server.url(), options.endpoint, error)) << error;
  RedisConnection admin(options);
  RedisReply reply;
  ASSERT_TRUE(admin.command({"CLIENT", "KILL", "ID", std::to_string(clientId)}, reply));
  ASSERT_EQ(reply.integer, 1) << reply.text;
}

void restartServer(RedisServer& server, long long) {
  server.stop();
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
}

void killAndRestartServer(RedisServer& server, long long) {
  server.kill();
  std::string error;
  ASSERT_TRUE(server.start(error)) << error;
}

TEST_F(RedisConnectionTest, AnIdleConnectionTheServerClosedIsReplacedBeforeItsNextCommand) {
  startServer();
  const IdleCloseCase cases[] = {
      {"client killed", killClient},
      {"server restarted", restartServer},
      {"server killed and restarted", killAndRestartServer},
  };
  for (const IdleCloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    RedisConnectionOptions options = optionsFor(server.url());
    options.firstBackoffUs = 60000000;
    options.maxBackoffUs = 60000000;
    RedisConnection connection(options);
    std::string error;
    ASSERT_TRUE(connection.connect(error)) << error;
    RedisReply id;
    ASSERT_TRUE(connection.command({"CLIENT", "ID"}, id));
    c.close(server, id.integer);

    // Run exactly once, on a new connection: the counter a fresh key starts is 1.
    RedisReply reply;
    ASSERT_TRUE(connection.command({"INCR", std::string("after ") + c.name}, reply))
        << connection.lastError();
    EXPECT_EQ(reply.integer, 1);
    EXPECT_FALSE(connection.broken());
    EXPECT_TRUE(connection.lastError().empty());
    RedisReply newId;
    ASSERT_TRUE(connection.command({"CLIENT", "ID"}, newId));
    EXPECT_NE(newId.integer, id.integer);
  }
}

TEST_F(RedisConnectionTest, PoolLeasesEachConnectionToOneCallerAtATime) {
  startServer();
  RedisConnectionPool pool(optionsFor(server.url()), 3);
  std::string error;
  ASSERT_TRUE(pool.connect(error)) << error;

  std::vector<std::optional<RedisConnectionPool::Lease>> leases(3);
  std::set<RedisConnection*> distinct;
  std::set<long long> clientIds;
  for (auto& lease : leases) {
    lease.emplace(pool.lease());
    distinct.insert(&**lease);
    RedisReply id;
    ASSERT_TRUE((*lease)->command({"CLIENT", "ID"}, id));
    clientIds.insert(id.integer);
  }
  EXPECT_EQ(distinct.size(), 3u);
  EXPECT_EQ(clientIds.size(), 3u);

  // Every connection, idle through a restart, answers its first command afterwards.
  server.stop();
  startServer();
  for (auto& lease : leases) {
    RedisReply reply;
    EXPECT_TRUE((*lease)->command({"PING"}, reply)) << (*lease)->lastError();
  }

  // With all three out, a fourth caller gets the first one given back, and no other.
  RedisConnection* const givenBack = &**leases[1];
  RedisConnection* leasedByWaiter = nullptr;
  std::thread waiter([&] { leasedByWaiter = &*pool.lease(); });
  leases[1].reset();
  waiter.join();
  EXPECT_EQ(leasedByWaiter, givenBack);
}

TEST_F(RedisConnectionTest, PoolIsUsableAgainOnceAConnectionBrokenInAnOutageCanReconnect) {
  startServer();
  RedisConnectionPool pool(optionsFor(server.url()), 2);
  std::string error;
  ASSERT_TRUE(pool.connect(error)) << error;
  EXPECT_TRUE(pool.usable());
  server.stop();
  {
    RedisConnectionPool::Lease lease = pool.lease();
    RedisReply reply;
    EXPECT_FALSE(lease->command({"PING"}, reply));
  }
  EXPECT_FALSE(pool.usable());
  startServer();
  // Nobody uses the broken connection; asking whether the pool is usable is what reconnects it.
  EXPECT_TRUE(waitUntil([&] { return pool.usable(); }, std::chrono::seconds(10)));
}

// A peer on a real socket that speaks just enough RESP for a connection's first PING and one kind of
// command, and misbehaves as each connection's plan says. It serves one connection at a time.
class ScriptedRedisPeer {
 public:
  enum class WhenIdle {
    kQuiet,
    kSpeakWithPong,   // "+PONG" and an unasked reply in one write
    kSpeakAfterPong,  // an unasked reply after the PONG, once the client is idle
    kClose,           // closes the connection after the PONG
  };
  struct Plan {
    WhenIdle whenIdle = WhenIdle::kQuiet;
    bool answer = true;  // answers the command with ":<connection number + 1>", else closes instead
  };

  explicit ScriptedRedisPeer(std::vector<Plan> plans) : plans_(std::move(plans)) {
    listener_ = listenOnLoopback(4, port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRedisPeer() {
    stopping_ = true;
    thread_.join();
    close(listener_);
  }

  int port() const { return port_; }
  // Connections whose idle misbehaviour is done.
  int idleDone() const { return idleDone_.load(); }
  // Commands other than the connect's PING, by connection.
  std::vector<int> commands() {
    std::lock_guard<std::mutex> lock(lock_);
    return commands_;
  }

 private:
  // True once `fd` is readable, false when the peer stops first.
  bool waitReadable(int fd) {
    while (!stopping_) {
      pollfd watch{fd, POLLIN, 0};
      if (poll(&watch, 1, 20) > 0) return true;
    }
    return false;
  }

  // Whole commands at the front of `buffer`, removed from it: the first argument of each.
  static std::vector<std::string> takeCommands(std::string& buffer) {
    std::vector<std::string> names;
    while (true) {
      size_t at = 0;
      auto line = [&](std::string& out) {
        const size_t end = buffer.find("\r\n", at);
        if (end == std::string::npos) return false;
        out = buffer.substr(at, end - at);
        at = end + 2;
        return true;
      };
      std::string header;
      if (!line(header) || header.empty() || header[0] != '*') return names;
      const int count = std::stoi(header.substr(1));
      std::string first;
      for (int i = 0; i < count; ++i) {
        std::string size;
        if (!line(size)) return names;
        const size_t length = std::stoul(size.substr(1));
        if (buffer.size() < at + length + 2) return names;
        if (i == 0) first = buffer.substr(at, length);
        at += length + 2;
      }
      names.push_back(first);
      buffer.erase(0, at);
    }
  }

  void serve() {
    for (int number = 0; !stopping_; ++number) {
      if (!waitReadable(listener_)) return;
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard<std::mutex> lock(lock_);
        commands_.push_back(0);
      }
      serveConnection(fd, number, plans_[std::min<size_t>(number, plans_.size() - 1)]);
      close(fd);
    }
  }

  void serveConnection(int fd, int number, const Plan& plan) {
    std::string buffer;
    bool greeted = false;
    while (waitReadable(fd)) {
      char chunk[4096];
      const ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
      if (got <= 0) return;
      buffer.append(chunk, static_cast<size_t>(got));
      for (const std::string& name : takeCommands(buffer)) {
        if (name == "PING" && !greeted) {
          greeted = true;
          const std::string pong =
              plan.whenIdle == WhenIdle::kSpeakWithPong ? "+PONG\r\n+unasked\r\n" : "+PONG\r\n";
          send(fd, pong.data(), pong.size(), MSG_NOSIGNAL);
          if (plan.whenIdle == WhenIdle::kSpeakAfterPong) {
            // Late enough that the client has read its PONG and gone idle.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            send(fd, "+unasked\r\n", 10, MSG_NOSIGNAL);
          }
          // The FIN goes out before the test hears that it did.
          if (plan.whenIdle == WhenIdle::kClose) shutdown(fd, SHUT_RDWR);
          if (plan.whenIdle != WhenIdle::kQuiet) ++idleDone_;
          if (plan.whenIdle == WhenIdle::kClose) return;
          continue;
        }
        {
          std::lock_guard<std::mutex> lock(lock_);
          ++commands_[number];
        }
        if (!plan.answer) return;
        const std::string answer = ":" + std::to_string(number + 1) + "\r\n";
        send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    }
  }

  const std::vector<Plan> plans_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> idleDone_{0};
  std::mutex lock_;
  std::vector<int> commands_;  // guarded by lock_
  std::thread thread_;
};

struct MisbehaviourCase {
  const char* name;
  std::vector<ScriptedRedisPeer::Plan> plans;
  bool answered;                // the command gets an answer
  long long answer;             // which connection answered it (1 for the first)
  std::vector<int> commandsOn;  // commands each connection received
};

TEST(RedisConnectionPeerTest, ACommandIsSentOnceAndNeverOnAConnectionThePeerSpokeOnUnasked) {
  using Idle = ScriptedRedisPeer::WhenIdle;
  const MisbehaviourCase cases[] = {
      {"well behaved", {{Idle::kQuiet, true}}, true, 1, {1}},
      {"answer lost", {{Idle::kQuiet, false}, {Idle::kQuiet, true}}, false, 0, {1}},
      {"unasked bytes with the greeting",
       {{Idle::kSpeakWithPong, true}, {Idle::kQuiet, true}},
       true,
       2,
       {0, 1}},
      {"unasked bytes while idle", {{Idle::kSpeakAfterPong, true}, {Idle::kQuiet, true}}, true, 2, {0, 1}},
      {"closed while idle", {{Idle::kClose, true}, {Idle::kQuiet, true}}, true, 2, {0, 1}},
  };
  for (const MisbehaviourCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> commandsOn;
    {
      ScriptedRedisPeer peer(c.plans);
      ASSERT_NE(peer.port(), 0);
      RedisConnectionOptions options;
      options.endpoint.port = peer.port();
      options.commandTimeoutUs = 1000000;
      options.firstBackoffUs = 60000000;
      RedisConnection connection(options);
      std::string error;
      ASSERT_TRUE(connection.connect(error)) << error;
      if (c.plans[0].whenIdle != Idle::kQuiet) {
        ASSERT_TRUE(waitUntil([&] { return peer.idleDone() == 1; }, std::chrono::seconds(5)));
      }
      RedisReply reply;
      ASSERT_EQ(connection.command({"INCR", "n"}, reply), c.answered) << connection.lastError();
      EXPECT_EQ(connection.broken(), !c.answered);
      if (c.answered) {
        EXPECT_EQ(reply.integer, c.answer);
      }
      // Within the back-off, asking again sends nothing either.
      EXPECT_EQ(connection.command({"INCR", "n"}, reply), c.answered);
      commandsOn = peer.commands();
    }
    // The second INCR of an answered case went on the same connection as the first.
    std::vector<int> expected = c.commandsOn;
    if (c.answered) ++expected.back();
    EXPECT_EQ(commandsOn, expected);
  }
}

}  // namespace
