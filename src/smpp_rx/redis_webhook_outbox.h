// The webhook outbox that several nodes share through one Redis: a document stored by any node is
// retried by whichever node gets to it first, also after the storing node died. Per URL (named by
// the SHA-256 of the URL, its digest):
//   relvane:webhooks:<digest>       list of the waiting documents, oldest first (JSON, as stored)
//   relvane:webhook-lease:<digest>  the node posting that URL's head; set NX with an expiry
// and for all URLs:
//   relvane:webhook-urls            set of the digests that have documents waiting
//   relvane:webhooks-dead           list of the documents given up on, for an operator
//   relvane:webhook-ids             counter numbering the documents for the log
// A node posts a URL's head only while it holds that URL's lease, and removes or rewrites the head
// only if it still holds the lease and the head is still the document it posted (a Lua script does
// both atomically), so one node at a time delivers each URL, in order. A lease outlives the longest
// post by a margin; a node that dies mid-post leaves a lease that expires, and another node takes
// the URL over (posting that head again: a duplicate rather than a loss).
//
// Thread safety: as WebhookOutbox. The Redis connection is shared and serialises its own commands;
// no post is made while this outbox holds a lock. `countsLock` is held around the count query, alone.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "smpp_rx/webhook_outbox.h"

class RedisConnection;
struct RedisReply;

class RedisWebhookOutbox : public WebhookOutbox {
 public:
  // `nodeName` identifies this process in the leases (host name and process id, say); it must differ
  // between nodes. `connection` stays shared with the rest of the process.
  RedisWebhookOutbox(std::shared_ptr<RedisConnection> connection, std::string nodeName,
                     WebhookRetrySettings settings, WebhookPoster poster = makeHTTPPOSTRequest,
                     WebhookClock clock = nullptr);
  ~RedisWebhookOutbox() override;  // stop()

  bool isOpen() const override;  // true: an outage shows as failed stores, not as a closed outbox
  std::string location() const override;

  bool store(const HTTPPostRequest& request, const std::string& kind, uint32_t attemptsMade) override;
  // False also when Redis cannot be asked: a fresh post is then tried, and if it fails, store()
  // refuses, so nothing is acknowledged that is not kept.
  bool hasBacklog(const std::string& url) const override;
  // The last counts read when Redis cannot be asked now.
  WebhookOutboxCounts counts() const override;
  uint64_t nextDueUs() const override;
  size_t runDue() override;

  // How long a lease lasts: the longest post and a margin, so it never lapses during a post.
  uint64_t leaseMs() const;
  // The key names, for tests and operators.
  static std::string urlDigest(const std::string& url);
  static std::string listKey(const std::string& url);
  static std::string leaseKey(const std::string& url);
  static constexpr const char* kUrlSetKey = "relvane:webhook-urls";
  static constexpr const char* kDeadKey = "relvane:webhooks-dead";
  static constexpr const char* kIdKey = "relvane:webhook-ids";

 private:
  // One stored document as the list holds it.
  struct Entry {
    long long id = 0;
    std::string kind;
    HTTPPostRequest request;
    uint64_t createdUs = 0;
    uint32_t attempts = 0;
    uint64_t nextAttemptUs = 0;
    std::string lastError;
  };
  static std::string encode(const Entry& entry);
  static bool decode(const std::string& text, Entry& entry);

  enum class HeadOutcome { kNothingDue, kPostedAndKept, kPostedAndLeft, kMovedAside };
  // Claims the URL of `digest`, posts its head if due and applies the result.
  HeadOutcome serveHead(const std::string& digest);
  bool call(const std::vector<std::string>& argv, RedisReply& reply, const char* function) const;
  uint64_t retryWaitUs() const override;

  const std::shared_ptr<RedisConnection> connection;
  const std::string nodeName;

  mutable std::atomic<bool> redisFailing{false};  // the last call failed; an outage is logged once

  mutable std::mutex countsLock;           // taken alone, around the count query
  mutable WebhookOutboxCounts lastCounts;  // guarded by countsLock
};
