// The webhook outbox of a single node: documents in an SQLite table (the message store's file),
// and the retry thread that drains them. Only the head of each URL's queue is kept in memory, with
// the count behind it: an endpoint that is down for a day at a high receipt rate fills the disk
// file, not the process.
//
// Thread safety: open and close belong to start-up and shutdown, like start and stop (see
// WebhookOutbox). store, hasBacklog, counts and nextDueUs take `outboxLock` alone and never post.
// runDue posts without holding `outboxLock`; only runDue removes documents. `outboxLock` is never
// held while the base's retry lock is taken.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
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
  // Documents whose content is held in memory now: one per URL that has any waiting, however many
  // wait behind it. For tests.
  size_t documentsInMemory() const;

 private:
  struct Entry {
    int64_t id = 0;    // rowid; ascending in store order
    std::string kind;  // "MO" or "DLR", for the log
    HTTPPostRequest request;
    uint64_t createdUs = 0;
    uint32_t attempts = 0;  // posts made so far
    uint64_t nextAttemptUs = 0;
    // Posted for the last time (delivered, or given up as dead) and not yet recorded so in the
    // table: the row is settled again at nextAttemptUs, never posted again, and the URL's later
    // documents wait for it, as a restart would otherwise post it again after them.
    enum class Settle { kNone, kRemove, kBury } settle = Settle::kNone;
    std::string lastError;  // for kBury: the reason kept with the dead row
  };

  // The documents waiting for one URL: the oldest in memory, the rest only in the table.
  struct UrlQueue {
    std::optional<Entry> head;  // empty while reading it from the table fails
    int64_t afterId = 0;        // the head is the first waiting row of the URL after this id
    uint64_t readAgainUs = 0;   // without a head: when to try reading it again
    size_t waiting = 0;         // the head included
    uint64_t dueUs() const { return head ? head->nextAttemptUs : readAgainUs; }
  };

  // Applies the result of posting the head `posted`; true when it left the queue (delivered or dead).
  bool recordOutcome(const Entry& posted, const HTTPPostResult& result);
  // Records the head's settle (Entry::settle) in the table; the database's error text when that
  // fails, "" when done. Caller holds outboxLock.
  std::string writeSettle(const Entry& head);
  // Records the head of `queue`'s settle. Once written the head leaves (a buried one counted dead)
  // and `readError` is the next head's read error; else the settle is tried again a first retry
  // delay after `nowUs`, with `dbError` saying why. True when the head left (`queue` may be gone
  // then). Caller holds outboxLock.
  bool settleHead(std::map<std::string, UrlQueue>::iterator queue, uint64_t nowUs, std::string& dbError,
                  std::string& readError);
  // Heads whose settle is due are written again, and leave once it is; lines to log after the
  // lock is released are added to `lines`, URLs whose next head could not be read to `unread`
  // (url, error). Caller holds outboxLock.
  void settleDueHeads(uint64_t nowUs, std::vector<std::string>& lines,
                      std::vector<std::pair<std::string, std::string>>& unread);
  // The head has left: counts it off and reads the next one; the read's error, if it failed.
  // Caller holds outboxLock.
  std::string advance(std::map<std::string, UrlQueue>::iterator queue);
  void logUnreadHead(const std::string& url, const std::string& error) const;  // nothing when no error
  // Reads the URL's first waiting row after queue.afterId into queue.head. False when the read
  // failed (the head stays empty and is read again later); a URL with no row left is forgotten.
  // Caller holds outboxLock.
  bool readHead(std::map<std::string, UrlQueue>::iterator queue, std::string& error);
  bool execute(const char* sql, std::string& error);  // caller holds outboxLock
  bool loadWaiting(std::string& error);               // caller holds outboxLock
  uint64_t retryWaitUs() const override;

  mutable std::mutex outboxLock;
  sqlite3* db = nullptr;                                  // guarded by outboxLock
  std::string databasePath;                               // guarded by outboxLock
  std::map<std::string, UrlQueue> waitingByUrl;           // guarded by outboxLock; never holds an empty queue
  size_t waitingCount = 0;                                // guarded by outboxLock
  size_t deadCount = 0;                                   // guarded by outboxLock
};
