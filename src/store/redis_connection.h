// RedisConnection: one synchronous connection to a Redis server, used by the shared backends (the
// message store, the webhook outbox). It reaches the server named by a redis:// URL, authenticates
// and selects the database, runs commands in argv form (every argument binary safe) and pipelines.
//
// A connection that fails (refused, reset, timed out, closed by the server) is marked broken and
// dropped; the next call after the back-off delay connects again. The delay doubles from
// firstBackoffUs up to maxBackoffUs after each failed attempt and resets once a connect succeeds,
// so callers that keep asking never make the process spin against a dead server: a call inside the
// delay fails at once without touching the network.
//
// A connection that sat idle may have been closed by the server meanwhile (a restart, CLIENT KILL,
// the server's idle timeout). Before each send the connection checks, without a round trip, whether
// the server has spoken unasked; since a RESP2 server never does, anything there means it closed the
// connection (or sent garbage). Such a connection is replaced at once, outside the back-off, so the
// first command after a restart does not fail; one INFO line (at most every ten seconds, for all
// connections of the process) says so, no WARNING. A command is never sent twice: once it may have
// reached the server, a lost answer is the caller's failure to handle.
//
// hiredis 0.14 has no TLS support, so the connection is plain TCP.
//
// RedisConnectionPool: a few connections to one server for callers on several threads, so that one
// caller's round trip does not hold up another's. A caller leases a connection for as long as it
// needs one (several commands in a row, if need be) and no other caller gets it meanwhile.
//
// Thread safety: every public member of both classes is safe from any thread. Each connection has
// one mutex (connectionLock) held for a whole command or pipeline, so concurrent callers take turns.
// broken() reads an atomic and never waits. A thread must not lease a second connection from a pool
// while it holds one (a full pool would then wait forever).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct redisContext;
struct redisReply;

// Where and as whom to connect: the parts of a redis:// URL.
struct RedisEndpoint {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;      // "" : AUTH with the password alone
  std::string password;  // "" : no AUTH
  int database = 0;      // SELECTed after connecting when not 0
};

// redis://[[user]:password@]host[:port][/db], host may be a name, an IPv4 address or [IPv6].
// User and password may be percent-encoded. False, with `error` saying why, for anything else.
bool parseRedisUrl(const std::string& url, RedisEndpoint& endpoint, std::string& error);

// The URL with the password replaced by "***", for log lines.
std::string redisUrlForLog(const std::string& url);

// One reply, copied out of hiredis so that it outlives the connection's lock.
struct RedisReply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };
  Type type = Type::kNil;
  long long integer = 0;             // kInteger
  std::string text;                  // kString (binary), kStatus, kError
  std::vector<RedisReply> elements;  // kArray

  bool isError() const { return type == Type::kError; }
  bool isNil() const { return type == Type::kNil; }
  // A status reply of exactly "OK".
  bool isOk() const { return type == Type::kStatus && text == "OK"; }
};

struct RedisConnectionOptions {
  RedisEndpoint endpoint;
  uint64_t connectTimeoutUs = 2000000;  // TCP connect, then AUTH and SELECT under the command timeout
  uint64_t commandTimeoutUs = 5000000;  // each send and each wait for a reply
  uint64_t firstBackoffUs = 100000;     // delay after the first failed (re)connect
  uint64_t maxBackoffUs = 5000000;      // the delay never grows past this
};

class RedisConnection {
 public:
  const char* const component = "RedisConnection";

  explicit RedisConnection(RedisConnectionOptions options);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Connects now, ignoring any back-off; for start-up, where an unreachable server is fatal. False,
  // with `error` saying why (unreachable, AUTH refused, SELECT refused).
  bool connect(std::string& error);

  // Runs one command. True when the server answered, with its answer in `reply` (a Redis error
  // reply is an answer: check reply.isError()). False when it could not be asked or did not answer
  // (broken, inside the back-off delay, timed out); the connection is then broken and `reply` is
  // left as it was.
  bool command(const std::vector<std::string>& argv, RedisReply& reply);

  // Sends every command, then reads every answer, in one round trip. True with one reply per
  // command, in order; false as for command() (some of the commands may have run on the server).
  bool pipeline(const std::vector<std::vector<std::string>>& commands, std::vector<RedisReply>& replies);

  // True from a failed call or connect until a connect succeeds again.
  bool broken() const { return broken_.load(std::memory_order_acquire); }
  // Why the last call or connect failed; "" when none has.
  std::string lastError() const;

  const RedisConnectionOptions& options() const { return options_; }

 private:
  // Caller holds connectionLock. Connect (if need be and if the back-off allows): true when usable.
  bool ensureConnected();
  // Caller holds connectionLock. True when the server closed the idle connection or sent something
  // unasked; only looks at the socket.
  bool closedByServer() const;
  // Caller holds connectionLock. Replaces a connection the server closed while it was idle: true
  // when a new one is up. Nothing of a command was sent on the old one, so nothing is lost.
  bool replaceClosed();
  bool connectLocked(std::string& error);
  // Caller holds connectionLock. Drops the context after an I/O error and arms the back-off.
  void markBroken(const std::string& why);
  static RedisReply copyReply(const redisReply* reply);

  const RedisConnectionOptions options_;
  mutable std::mutex connectionLock;
  redisContext* context = nullptr;  // guarded by connectionLock; null while broken
  uint64_t nextAttemptUs = 0;       // steady-clock microseconds; guarded by connectionLock
  uint64_t backoffUs = 0;           // delay after the next failure; guarded by connectionLock
  std::string lastError_;           // guarded by connectionLock
  std::atomic<bool> broken_{true};
};

class RedisConnectionPool {
 public:
  // One caller's use of one connection; hands it back when destroyed.
  class Lease {
   public:
    ~Lease();
    Lease(Lease&& other) noexcept : pool_(other.pool_), index_(other.index_) { other.pool_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    RedisConnection& operator*() const { return *pool_->connections_[index_]; }
    RedisConnection* operator->() const { return pool_->connections_[index_].get(); }

   private:
    friend class RedisConnectionPool;
    Lease(RedisConnectionPool& pool, size_t index) : pool_(&pool), index_(index) {}

    RedisConnectionPool* pool_;
    size_t index_;
  };

  RedisConnectionPool(const RedisConnectionOptions& options, size_t size);
  RedisConnectionPool(const RedisConnectionPool&) = delete;
  RedisConnectionPool& operator=(const RedisConnectionPool&) = delete;

  // Connects every connection now (start-up: an unreachable server is fatal); false at the first
  // that fails, with `error` saying why.
  bool connect(std::string& error);
  // A free connection, waiting for one if all are leased. The most recently returned goes first,
  // so a light load keeps to one connection and the others simply stay idle.
  Lease lease();
  // True when no connection of the pool is broken. A broken connection that no caller holds is
  // asked for a PING first (inside its back-off delay that costs nothing), so one that failed
  // during an outage and was not needed since does not keep the pool looking broken.
  bool usable();
  size_t size() const { return connections_.size(); }

 private:
  void giveBack(size_t index);

  std::vector<std::unique_ptr<RedisConnection>> connections_;  // fixed after construction
  std::mutex poolLock;
  std::condition_variable returned;
  std::vector<size_t> free_;  // indexes of the connections nobody leases; guarded by poolLock
};
