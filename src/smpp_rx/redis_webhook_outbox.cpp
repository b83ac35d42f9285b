// The shared webhook outbox: documents in Redis lists per URL, leases so that one node at a time
// posts a URL's head, and the retry thread of this node.
#include "smpp_rx/redis_webhook_outbox.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "log/app_log.h"
#include "smpp_rx/webhook_metrics.h"
#include "store/redis_connection.h"
#include "store/sha256_hex.h"

namespace {

constexpr const char* kListPrefix = "relvane:webhooks:";
constexpr const char* kLeasePrefix = "relvane:webhook-lease:";
// What runDue left due is leased by another node (or Redis failed): look again after this, not at once.
constexpr uint64_t kBusyElsewhereWaitUs = 100000;
// Added to the longest post to make a lease: covers the Redis round trips around the post.
constexpr uint64_t kLeaseMarginMs = 10000;

// Appends to a URL's list and marks the URL as waiting, in one step; returns the documents waiting
// over all URLs. KEYS: list, URL set. ARGV: digest, document, list prefix.
constexpr const char* kStoreScript = R"(
redis.call('RPUSH', KEYS[1], ARGV[2])
redis.call('SADD', KEYS[2], ARGV[1])
local waiting = 0
for _, digest in ipairs(redis.call('SMEMBERS', KEYS[2])) do
  waiting = waiting + redis.call('LLEN', ARGV[3] .. digest)
end
return waiting
)";

// {waiting, dead}. KEYS: URL set, dead list. ARGV: list prefix.
constexpr const char* kCountScript = R"(
local waiting = 0
for _, digest in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  waiting = waiting + redis.call('LLEN', ARGV[1] .. digest)
end
return {waiting, redis.call('LLEN', KEYS[2])}
)";

// Takes the lease when free, or extends it when this node holds it; 1 when this node holds it now.
// KEYS: lease. ARGV: node, milliseconds.
constexpr const char* kClaimScript = R"(
local holder = redis.call('GET', KEYS[1])
if holder == false then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  return 1
end
if holder == ARGV[1] then
  redis.call('PEXPIRE', KEYS[1], ARGV[2])
  return 1
end
return 0
)";

// Gives the lease up if this node holds it. KEYS: lease. ARGV: node.
constexpr const char* kReleaseScript = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then redis.call('DEL', KEYS[1]) end
return 0
)";

// Applies the result of a post to the head, only while this node holds the lease and the head is
// still the posted document; gives the lease up. -1: lease lost, -2: head changed, else the
// documents waiting over all URLs afterwards.
// KEYS: lease, list, URL set, dead list. ARGV: node, posted document, action ("remove", "bury",
// "reschedule"), replacement document, digest, list prefix.
constexpr const char* kSettleScript = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return -1 end
redis.call('DEL', KEYS[1])
if redis.call('LINDEX', KEYS[2], 0) ~= ARGV[2] then return -2 end
if ARGV[3] == 'reschedule' then
  redis.call('LSET', KEYS[2], 0, ARGV[4])
else
  redis.call('LPOP', KEYS[2])
  if ARGV[3] == 'bury' then redis.call('RPUSH', KEYS[4], ARGV[4]) end
  if redis.call('LLEN', KEYS[2]) == 0 then redis.call('SREM', KEYS[3], ARGV[5]) end
end
local waiting = 0
for _, digest in ipairs(redis.call('SMEMBERS', KEYS[3])) do
  waiting = waiting + redis.call('LLEN', ARGV[6] .. digest)
end
return waiting
)";

// Drops a URL from the set once its list is empty. KEYS: list, URL set. ARGV: digest.
constexpr const char* kPruneScript = R"(
if redis.call('LLEN', KEYS[1]) == 0 then redis.call('SREM', KEYS[2], ARGV[1]) end
return 0
)";

}  // namespace

RedisWebhookOutbox::RedisWebhookOutbox(std::shared_ptr<RedisConnection> connection, std::string nodeName,
                                       WebhookRetrySettings settings, WebhookPoster poster,
                                       WebhookClock clock)
    : WebhookOutbox(std::move(settings), std::move(poster), std::move(clock)),
      connection(std::move(connection)),
      nodeName(std::move(nodeName)) {}

RedisWebhookOutbox::~RedisWebhookOutbox() { stop(); }

std::string RedisWebhookOutbox::urlDigest(const std::string& url) { return sha256Hex(url); }
std::string RedisWebhookOutbox::listKey(const std::string& url) { return kListPrefix + urlDigest(url); }
std::string RedisWebhookOutbox::leaseKey(const std::string& url) { return kLeasePrefix + urlDigest(url); }

uint64_t RedisWebhookOutbox::leaseMs() const {
  return static_cast<uint64_t>(std::max(0L, settings.connectTimeoutMs) +
                               std::max(0L, settings.totalTimeoutMs)) +
         kLeaseMarginMs;
}

bool RedisWebhookOutbox::isOpen() const { return true; }

std::string RedisWebhookOutbox::location() const {
  const RedisEndpoint& endpoint = connection->options().endpoint;
  return "redis " + endpoint.host + ":" + std::to_string(endpoint.port) + "/" +
         std::to_string(endpoint.database) + " (node " + nodeName + ")";
}

std::string RedisWebhookOutbox::encode(const Entry& entry) {
  nlohmann::json headers = nlohmann::json::array();
  for (const std::string& line : entry.request.headerLines) headers.push_back(line);
  const nlohmann::json document = {{"id", entry.id},
                                   {"kind", entry.kind},
                                   {"url", entry.request.url},
                                   {"headers", headers},
                                   {"body", entry.request.body},
                                   {"json", entry.request.json},
                                   {"createdUs", entry.createdUs},
                                   {"attempts", entry.attempts},
                                   {"nextAttemptUs", entry.nextAttemptUs},
                                   {"lastError", entry.lastError}};
  // Throws on text that is not UTF-8; the callers catch it and keep nothing half-written.
  return document.dump();
}

bool RedisWebhookOutbox::decode(const std::string& text, Entry& entry) {
  const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (!document.is_object()) return false;
  try {
    entry.id = document.at("id").get<long long>();
    entry.kind = document.at("kind").get<std::string>();
    entry.request.url = document.at("url").get<std::string>();
    entry.request.headerLines.clear();
    for (const nlohmann::json& line : document.at("headers"))
      entry.request.headerLines.insert(line.get<std::string>());
    entry.request.body = document.at("body").get<std::string>();
    entry.request.json = document.at("json").get<bool>();
    entry.createdUs = document.at("createdUs").get<uint64_t>();
    entry.attempts = document.at("attempts").get<uint32_t>();
    entry.nextAttemptUs = document.at("nextAttemptUs").get<uint64_t>();
    entry.lastError = document.value("lastError", std::string());
  } catch (const nlohmann::json::exception&) {
    return false;  // edited by hand into something else
  }
  return true;
}

bool RedisWebhookOutbox::call(const std::vector<std::string>& argv, RedisReply& reply,
                              const char* function) const {
  // An outage is logged when it starts and when it ends, not at every call of the retry thread.
  if (!connection->command(argv, reply)) {
    if (!redisFailing.exchange(true)) {
      appLog(WARNING, this, component, function, "Redis not reachable for %s: %s", argv.front().c_str(),
             connection->lastError().c_str());
    }
    return false;
  }
  if (redisFailing.exchange(false)) appLog(INFO, this, component, function, "Redis reachable again");
  if (reply.isError()) {
    appLog(WARNING, this, component, function, "Redis refused %s: %s", argv.front().c_str(),
           reply.text.c_str());
    return false;
  }
  return true;
}

bool RedisWebhookOutbox::store(const HTTPPostRequest& request, const std::string& kind,
                               uint32_t attemptsMade) {
  constexpr const char* kFunction = "store";
  RedisReply id;
  if (!call({"INCR", kIdKey}, id, kFunction) || id.type != RedisReply::Type::kInteger) {
    appLog(WARNING, this, component, kFunction, "%s document for %s not stored: no id from Redis",
           kind.c_str(), request.url.c_str());
    return false;
  }
  Entry entry;
  entry.id = id.integer;
  entry.kind = kind;
  entry.request = request;
  entry.createdUs = now();
  entry.attempts = attemptsMade;
  entry.nextAttemptUs = attemptsMade == 0
                            ? entry.createdUs
                            : scheduleAfterFailure(entry.createdUs, attemptsMade, entry.createdUs);
  std::string text;
  try {
    text = encode(entry);
  } catch (const nlohmann::json::exception& e) {
    appLog(WARNING, this, component, kFunction, "%s document for %s not stored: %s", kind.c_str(),
           request.url.c_str(), e.what());
    return false;
  }
  RedisReply waiting;
  if (!call({"EVAL", kStoreScript, "2", listKey(request.url), kUrlSetKey, urlDigest(request.url), text,
             kListPrefix},
            waiting, kFunction)) {
    appLog(WARNING, this, component, kFunction, "%s document for %s not stored: %s", kind.c_str(),
           request.url.c_str(), "Redis did not take it");
    return false;
  }
  wakeRetryThread();
  logStored(kind, entry.id, request.url, attemptsMade == 0,
            static_cast<size_t>(std::max(0LL, waiting.integer)));
  return true;
}

bool RedisWebhookOutbox::hasBacklog(const std::string& url) const {
  RedisReply reply;
  if (!call({"EXISTS", listKey(url)}, reply, "hasBacklog")) return false;
  return reply.type == RedisReply::Type::kInteger && reply.integer > 0;
}

WebhookOutboxCounts RedisWebhookOutbox::counts() const {
  RedisReply reply;
  // Held across the query so that two readers do not interleave their cache updates.
  std::lock_guard<std::mutex> lock(countsLock);
  if (connection->command({"EVAL", kCountScript, "2", kUrlSetKey, kDeadKey, kListPrefix}, reply) &&
      reply.type == RedisReply::Type::kArray && reply.elements.size() == 2) {
    lastCounts.waiting = static_cast<size_t>(std::max(0LL, reply.elements[0].integer));
    lastCounts.dead = static_cast<size_t>(std::max(0LL, reply.elements[1].integer));
  }
  return lastCounts;
}

uint64_t RedisWebhookOutbox::nextDueUs() const {
  RedisReply digests;
  if (!call({"SMEMBERS", kUrlSetKey}, digests, "nextDueUs")) return 0;
  uint64_t earliest = 0;
  for (const RedisReply& digest : digests.elements) {
    RedisReply head;
    Entry entry;
    if (!call({"LINDEX", kListPrefix + digest.text, "0"}, head, "nextDueUs") ||
        head.type != RedisReply::Type::kString || !decode(head.text, entry)) {
      continue;
    }
    const uint64_t due = std::max<uint64_t>(entry.nextAttemptUs, 1);
    if (earliest == 0 || due < earliest) earliest = due;
  }
  return earliest;
}

size_t RedisWebhookOutbox::runDue() {
  size_t posted = 0;
  for (;;) {
    if (isStopping()) return posted;
    RedisReply digests;
    if (!call({"SMEMBERS", kUrlSetKey}, digests, "retry")) return posted;
    bool headLeft = false;
    for (const RedisReply& digest : digests.elements) {
      if (isStopping()) return posted;
      const HeadOutcome outcome = serveHead(digest.text);
      if (outcome == HeadOutcome::kPostedAndKept || outcome == HeadOutcome::kPostedAndLeft) ++posted;
      headLeft = headLeft || outcome == HeadOutcome::kPostedAndLeft || outcome == HeadOutcome::kMovedAside;
    }
    // Failed heads are rescheduled into the future; only a head that left can make another due now.
    if (!headLeft) return posted;
  }
}

RedisWebhookOutbox::HeadOutcome RedisWebhookOutbox::serveHead(const std::string& digest) {
  constexpr const char* kFunction = "retry";
  const std::string list = kListPrefix + digest;
  const std::string lease = kLeasePrefix + digest;
  RedisReply head;
  if (!call({"LINDEX", list, "0"}, head, kFunction)) return HeadOutcome::kNothingDue;
  if (head.type != RedisReply::Type::kString) {
    RedisReply ignored;
    call({"EVAL", kPruneScript, "2", list, kUrlSetKey, digest}, ignored, kFunction);
    return HeadOutcome::kNothingDue;
  }
  Entry entry;
  const bool readable = decode(head.text, entry);
  if (readable && entry.nextAttemptUs > now()) return HeadOutcome::kNothingDue;

  RedisReply claim;
  if (!call({"EVAL", kClaimScript, "1", lease, nodeName, std::to_string(leaseMs())}, claim, kFunction) ||
      claim.integer != 1) {
    return HeadOutcome::kNothingDue;  // another node is at this URL
  }
  // The head may have left (another node delivered it) between the first look and the claim.
  RedisReply current;
  if (!call({"LINDEX", list, "0"}, current, kFunction) || current.type != RedisReply::Type::kString ||
      current.text != head.text) {
    RedisReply ignored;
    call({"EVAL", kReleaseScript, "1", lease, nodeName}, ignored, kFunction);
    return HeadOutcome::kNothingDue;
  }

  if (!readable) {
    // Moved aside unposted, so one unreadable document does not hold its URL up for ever.
    RedisReply settled;
    call({"EVAL", kSettleScript, "4", lease, list, kUrlSetKey, kDeadKey, nodeName, head.text, "bury",
          head.text, digest, kListPrefix},
         settled, kFunction);
    appLog(WARNING, this, component, kFunction, "Unreadable document at the head of %s moved to %s",
           list.c_str(), kDeadKey);
    return HeadOutcome::kMovedAside;
  }

  const HTTPPostResult result = poster(retryRequest(entry.request));
  countWebhookPost(entry.kind.c_str(), result.succeeded());
  const uint64_t nowUs = now();
  ++entry.attempts;
  std::string action = "remove";
  std::string replacement;
  uint64_t ageUs = nowUs > entry.createdUs ? nowUs - entry.createdUs : 0;
  if (!result.succeeded()) {
    entry.lastError = failureText(result);
    if (isTooOld(entry.createdUs, nowUs)) {
      action = "bury";
    } else {
      action = "reschedule";
      entry.nextAttemptUs = scheduleAfterFailure(entry.createdUs, entry.attempts, nowUs);
    }
    replacement = encode(entry);  // was decoded from JSON, so it encodes again
  }
  RedisReply settled;
  if (!call({"EVAL", kSettleScript, "4", lease, list, kUrlSetKey, kDeadKey, nodeName, head.text, action,
             replacement, digest, kListPrefix},
            settled, kFunction)) {
    // The head stays as it was: posted again once due (or once the lease lapses), a duplicate
    // rather than a loss.
    return HeadOutcome::kPostedAndKept;
  }
  if (settled.integer < 0) {
    appLog(WARNING, this, component, kFunction,
           "Document %lld for %s: %s; the result of this post is not recorded", entry.id,
           entry.request.url.c_str(),
           settled.integer == -1 ? "the lease lapsed during the post" : "the head changed during the post");
    return HeadOutcome::kPostedAndKept;
  }
  const size_t waitingNow = static_cast<size_t>(settled.integer);
  if (action == "remove") {
    logDelivered(entry.kind, entry.id, entry.request.url, entry.attempts, waitingNow);
    return HeadOutcome::kPostedAndLeft;
  }
  if (action == "bury") {
    logDead(entry.kind, entry.id, entry.request.url, entry.attempts, ageUs, entry.lastError);
    return HeadOutcome::kPostedAndLeft;
  }
  logRescheduled(entry.id, entry.request.url, entry.attempts, entry.lastError, entry.nextAttemptUs - nowUs);
  return HeadOutcome::kPostedAndKept;
}

uint64_t RedisWebhookOutbox::retryWaitUs() const {
  const uint64_t due = nextDueUs();
  // Nothing waiting: only the base's longest wait, since other nodes store without telling us.
  if (due == 0) return UINT64_MAX;
  const uint64_t nowUs = now();
  return due > nowUs ? due - nowUs : kBusyElsewhereWaitUs;
}
