// RedisConnection: URL parsing, connect with AUTH and SELECT, commands and pipelines over hiredis,
// the reconnect back-off, the replacement of connections the server closed while idle, and the
// pool of connections.
#include "store/redis_connection.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>

#include "log/app_log.h"
#include "log/wall_clock.h"

namespace {

constexpr uint64_t kReplacedReportIntervalUs = 10000000;  // at most one line this often

timeval toTimeval(uint64_t us) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  return tv;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool percentDecode(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

bool parseDecimal(const std::string& text, int lowest, int highest, int& value) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int number = std::stoi(text);
  if (number < lowest || number > highest) return false;
  value = number;
  return true;
}

// The argv form of a command for hiredis: pointers and lengths into the caller's strings.
struct ArgvView {
  explicit ArgvView(const std::vector<std::string>& argv) {
    pointers.reserve(argv.size());
    lengths.reserve(argv.size());
    for (const std::string& argument : argv) {
      pointers.push_back(argument.data());
      lengths.push_back(argument.size());
    }
  }
  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
};

}  // namespace

bool parseRedisUrl(const std::string& url, RedisEndpoint& endpoint, std::string& error) {
  static const std::string kScheme = "redis://";
  auto fail = [&](const std::string& why) {
    error = "\"" + redisUrlForLog(url) + "\" is not a redis:// URL: " + why;
    return false;
  };
  if (url.compare(0, kScheme.size(), kScheme) != 0) return fail("it must start with redis://");
  RedisEndpoint parsed;
  std::string rest = url.substr(kScheme.size());

  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) {
    std::string database = rest.substr(slash + 1);
    if (!database.empty() && !parseDecimal(database, 0, 65535, parsed.database)) {
      return fail("the database after / must be a number");
    }
  }

  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string credentials = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t colon = credentials.find(':');
    if (colon == std::string::npos) return fail("credentials must be [user]:password");
    if (!percentDecode(credentials.substr(0, colon), parsed.user) ||
        !percentDecode(credentials.substr(colon + 1), parsed.password)) {
      return fail("bad percent-encoding in the credentials");
    }
    if (parsed.password.empty()) return fail("the password is empty");
  }

  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return fail("unclosed [ in the host");
    parsed.host = authority.substr(1, close - 1);
    std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("unexpected text after the host");
      port = after.substr(1);
      if (port.empty()) return fail("the port after : is empty");
    }
  } else {
    size_t colon = authority.find(':');
    parsed.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return fail("the port after : is empty");
    }
  }
  if (parsed.host.empty()) return fail("the host is empty");
  if (parsed.host.find_first_of(" \t/@?#") != std::string::npos) return fail("bad character in the host");
  if (!port.empty() && !parseDecimal(port, 1, 65535, parsed.port)) return fail("the port must be 1 to 65535");
  endpoint = parsed;
  return true;
}

std::string redisUrlForLog(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // The last '@' of all: a password may hold '/' or '@' itself (such a URL is refused, and the
  // refusal is logged with this text), while the host and database never do.
  size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  // Without a ':' before it, what precedes the '@' is the password alone ("redis://s3cret@host",
  // refused as malformed, and logged so).
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url.substr(0, start) + "***" + url.substr(at);
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

RedisConnection::RedisConnection(RedisConnectionOptions options) : options_(std::move(options)) {}

RedisConnection::~RedisConnection() {
  std::lock_guard<std::mutex> guard(connectionLock);
  if (context != nullptr) redisFree(context);
}

bool RedisConnection::connect(std::string& error) {
  std::lock_guard<std::mutex> guard(connectionLock);
  if (context != nullptr) return true;
  if (connectLocked(error)) return true;
  markBroken(error);
  return false;
}

std::string RedisConnection::lastError() const {
  std::lock_guard<std::mutex> guard(connectionLock);
  return lastError_;
}

bool RedisConnection::connectLocked(std::string& error) {
  const RedisEndpoint& endpoint = options_.endpoint;
  std::string where = endpoint.host + ":" + std::to_string(endpoint.port);
  redisContext* fresh =
      redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, toTimeval(options_.connectTimeoutUs));
  if (fresh == nullptr) {
    error = "cannot connect to Redis at " + where + ": out of memory";
    return false;
  }
  if (fresh->err != 0) {
    error = "cannot connect to Redis at " + where + ": " + fresh->errstr;
    redisFree(fresh);
    return false;
  }
  redisSetTimeout(fresh, toTimeval(options_.commandTimeoutUs));
  redisEnableKeepAlive(fresh);

  auto runSetup = [&](const std::vector<std::string>& argv, const char* what) {
    ArgvView view(argv);
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(fresh, static_cast<int>(argv.size()), view.pointers.data(), view.lengths.data()));
    if (reply == nullptr) {
      error = std::string("Redis at ") + where + " did not answer " + what + ": " + fresh->errstr;
      return false;
    }
    bool ok = reply->type != REDIS_REPLY_ERROR;
    if (!ok)
      error =
          std::string("Redis at ") + where + " refused " + what + ": " + std::string(reply->str, reply->len);
    freeReplyObject(reply);
    return ok;
  };
  if (!endpoint.password.empty()) {
    std::vector<std::string> auth{"AUTH"};
    if (!endpoint.user.empty()) auth.push_back(endpoint.user);
    auth.push_back(endpoint.password);
    if (!runSetup(auth, "AUTH")) {
      redisFree(fresh);
      return false;
    }
  }
  if (endpoint.database != 0 && !runSetup({"SELECT", std::to_string(endpoint.database)}, "SELECT")) {
    redisFree(fresh);
    return false;
  }
  // A server that answers PING is usable; without AUTH or SELECT nothing has proved that yet.
  if (endpoint.password.empty() && endpoint.database == 0 && !runSetup({"PING"}, "PING")) {
    redisFree(fresh);
    return false;
  }

  context = fresh;
  backoffUs = 0;
  nextAttemptUs = 0;
  if (broken_.exchange(false, std::memory_order_acq_rel) && !lastError_.empty()) {
    appLog(INFO, this, component, "connect", "Connected to Redis at %s again", where.c_str());
  }
  lastError_.clear();
  return true;
}

void RedisConnection::markBroken(const std::string& why) {
  if (context != nullptr) {
    redisFree(context);
    context = nullptr;
  }
  backoffUs = backoffUs == 0 ? options_.firstBackoffUs : std::min(backoffUs * 2, options_.maxBackoffUs);
  nextAttemptUs = steadyNowUs() + backoffUs;
  bool wasBroken = broken_.exchange(true, std::memory_order_acq_rel);
  // One line per outage (and one per changed reason), not one per retry.
  if (!wasBroken || why != lastError_) {
    appLog(WARNING, this, component, "markBroken", "%s; retrying in %lu ms", why.c_str(),
           static_cast<unsigned long>(backoffUs / 1000));
  }
  lastError_ = why;
}

bool RedisConnection::closedByServer() const {
  // Bytes left in hiredis' buffer after the last answer came with it unasked: garbage as well.
  if (context->reader != nullptr && context->reader->pos < context->reader->len) return true;
  pollfd watch{};
  watch.fd = context->fd;
  watch.events = POLLIN | POLLRDHUP;
  if (poll(&watch, 1, 0) == 0) return false;
  // Readable (EOF, unasked bytes), half-closed, hung up, in error, or even a failed poll: none of
  // these leaves a connection worth sending a command on.
  return true;
}

bool RedisConnection::replaceClosed() {
  redisFree(context);
  context = nullptr;
  std::string error;
  if (connectLocked(error)) {
    // A restart closes every idle connection of the process at once and each is replaced on its
    // next use: one line says it for all of them.
    static std::atomic<uint64_t> lastReportUs{0};
    const uint64_t nowUs = steadyNowUs();
    uint64_t lastUs = lastReportUs.load();
    if ((lastUs == 0 || nowUs - lastUs >= kReplacedReportIntervalUs) &&
        lastReportUs.compare_exchange_strong(lastUs, nowUs)) {
      const RedisEndpoint& endpoint = options_.endpoint;
      appLog(INFO, this, component, "replaceClosed",
             "Redis at %s:%d had closed idle connections (restarted?); connected again",
             endpoint.host.c_str(), endpoint.port);
    }
    return true;
  }
  markBroken(error);
  return false;
}

bool RedisConnection::ensureConnected() {
  if (context != nullptr) return !closedByServer() || replaceClosed();
  if (steadyNowUs() < nextAttemptUs) return false;
  std::string error;
  if (connectLocked(error)) return true;
  markBroken(error);
  return false;
}

RedisReply RedisConnection::copyReply(const redisReply* reply) {
  RedisReply copy;
  switch (reply->type) {
    case REDIS_REPLY_STRING:
      copy.type = RedisReply::Type::kString;
      copy.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_STATUS:
      copy.type = RedisReply::Type::kStatus;
      copy.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_ERROR:
      copy.type = RedisReply::Type::kError;
      copy.text.assign(reply->str, reply->len);
      break;
    case REDIS_REPLY_INTEGER:
      copy.type = RedisReply::Type::kInteger;
      copy.integer = reply->integer;
      break;
    case REDIS_REPLY_ARRAY:
      copy.type = RedisReply::Type::kArray;
      copy.elements.reserve(reply->elements);
      for (size_t i = 0; i < reply->elements; ++i) copy.elements.push_back(copyReply(reply->element[i]));
      break;
    default:
      copy.type = RedisReply::Type::kNil;
      break;
  }
  return copy;
}

bool RedisConnection::command(const std::vector<std::string>& argv, RedisReply& reply) {
  std::vector<RedisReply> replies;
  if (!pipeline({argv}, replies)) return false;
  reply = std::move(replies.front());
  return true;
}

bool RedisConnection::pipeline(const std::vector<std::vector<std::string>>& commands,
                               std::vector<RedisReply>& replies) {
  std::lock_guard<std::mutex> guard(connectionLock);
  if (commands.empty()) {
    replies.clear();
    return true;
  }
  if (!ensureConnected()) return false;
  for (const std::vector<std::string>& argv : commands) {
    ArgvView view(argv);
    if (redisAppendCommandArgv(context, static_cast<int>(argv.size()), view.pointers.data(),
                               view.lengths.data()) != REDIS_OK) {
      markBroken(std::string("cannot queue a Redis command: ") + context->errstr);
      return false;
    }
  }
  std::vector<RedisReply> answers;
  answers.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(context, &raw) != REDIS_OK || raw == nullptr) {
      markBroken(std::string("lost the connection to Redis: ") + context->errstr);
      return false;
    }
    answers.push_back(copyReply(static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  replies = std::move(answers);
  return true;
}

RedisConnectionPool::RedisConnectionPool(const RedisConnectionOptions& options, size_t size) {
  size = std::max<size_t>(size, 1);
  for (size_t i = 0; i < size; ++i) {
    connections_.push_back(std::make_unique<RedisConnection>(options));
    // Reversed, so that connection 0 is the first leased.
    free_.push_back(size - 1 - i);
  }
}

bool RedisConnectionPool::connect(std::string& error) {
  for (const auto& connection : connections_) {
    if (!connection->connect(error)) return false;
  }
  return true;
}

RedisConnectionPool::Lease RedisConnectionPool::lease() {
  std::unique_lock<std::mutex> lock(poolLock);
  returned.wait(lock, [this] { return !free_.empty(); });
  const size_t index = free_.back();
  free_.pop_back();
  return Lease(*this, index);
}

void RedisConnectionPool::giveBack(size_t index) {
  {
    std::lock_guard<std::mutex> lock(poolLock);
    free_.push_back(index);
  }
  returned.notify_one();
}

RedisConnectionPool::Lease::~Lease() {
  if (pool_ != nullptr) pool_->giveBack(index_);
}

bool RedisConnectionPool::usable() {
  std::vector<size_t> idleBroken;
  {
    std::lock_guard<std::mutex> lock(poolLock);
    for (size_t index : free_) {
      if (connections_[index]->broken()) idleBroken.push_back(index);
    }
    // Taken out of the free list while they are probed, so that no caller shares them meanwhile.
    free_.erase(std::remove_if(free_.begin(), free_.end(),
                               [&](size_t index) {
                                 return std::find(idleBroken.begin(), idleBroken.end(), index) !=
                                        idleBroken.end();
                               }),
                free_.end());
  }
  for (size_t index : idleBroken) {
    Lease probe(*this, index);
    RedisReply pong;
    probe->command({"PING"}, pong);
  }
  return std::none_of(connections_.begin(), connections_.end(),
                      [](const auto& connection) { return connection->broken(); });
}
