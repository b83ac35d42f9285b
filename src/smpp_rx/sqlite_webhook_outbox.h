// The webhook outbox of a single node: documents in an SQLite table (the message store's file),
// mirrored in memory per URL, and the retry thread that drains them.
//
// Thread safety: open and close belong to start-up and shutdown, like start and stop (see
// WebhookOutbox). store, hasBacklog, counts and nextDueUs take `outboxLock` alone and never post.
// runDue posts without holding `outboxLock`; only runDue removes documents. `outboxLock` is never
// held while the base's retry lock is taken.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "smpp_rx/webhook_outbox.h"

struct sqlite3;

class SQLiteWebhookOutbox : public WebhookOutbox {
 public:
  explicit SQLiteWebhookOutbox(WebhookRetrySettings settings, WebhookPoster poster = makeHTTPPOSTRequest,
                               WebhookClock clock = nullptr);
  ~SQLiteWebhookOutbox() override;  // stop() and close()

  // Opens (or creates) the database file in WAL mode with full syncs and a busy timeout, creates the
  // table when missing and loads the waiting documents and the dead count. False, with `error`
  // saying why, when any of it fails; the outbox then stays closed and store() refuses.
  bool open(const std::string& path, std::string& error);
  void close();
  bool isOpen() const override;
  std::string location() const override;

  bool store(const HTTPPostRequest& request, const std::string& kind, uint32_t attemptsMade) override;
  bool hasBacklog(const std::string& url) const override;
  WebhookOutboxCounts counts() const override;
  uint64_t nextDueUs() const override;
  size_t runDue() override;

 private:
  struct Entry {
    int64_t id = 0;    // rowid; ascending in store order
    std::string kind;  // "MO" or "DLR", for the log
    HTTPPostRequest request;
    uint64_t createdUs = 0;
    uint32_t attempts = 0;  // posts made so far
    uint64_t nextAttemptUs = 0;
  };

  // Applies the result of posting the head `posted`; true when it left the queue (delivered or dead).
  bool recordOutcome(const Entry& posted, const HTTPPostResult& result);
  bool execute(const char* sql, std::string& error);  // caller holds outboxLock
  bool loadWaiting(std::string& error);               // caller holds outboxLock
  uint64_t retryWaitUs() const override;

  mutable std::mutex outboxLock;
  sqlite3* db = nullptr;                                  // guarded by outboxLock
  std::string databasePath;                               // guarded by outboxLock
  std::map<std::string, std::deque<Entry>> waitingByUrl;  // guarded by outboxLock; never holds an empty deque
  size_t waitingCount = 0;                                // guarded by outboxLock
  size_t deadCount = 0;                                   // guarded by outboxLock
};
