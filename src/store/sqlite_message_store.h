// SQLiteMessageStore: the embedded MessageStore, one SQLite file per node (WAL journal,
// synchronous=FULL, so a committed admission survives a power loss).
//
// Group commit: every request goes to one writer thread, which takes all waiting requests at once,
// runs them in one transaction (each admission inside its own savepoint, so a batch is stored whole
// or not at all) and syncs once, then hands the batch to a completion thread, which runs its
// callbacks and wakes its waiting callers while the writer is already on the next batch. Concurrent
// admissions therefore share one fsync, and the answers of one batch do not hold up the next. A
// commit that fails answers its callers "unavailable" and keeps the state changes nobody waits for,
// to go first in the next commit (until the store stops). Done messages are kept for
// `doneRetentionUs` and then deleted, so a steady rate keeps the file at a steady size (SQLite
// reuses the freed pages).
//
// The file may hold other tables of the service (the same path is shared); the busy timeout lets
// their writers take turns. A file removed or replaced under the running service counts as
// unavailable, as a refused write does.
//
// Thread safety: every public operation is safe from any thread. Callbacks run on the completion
// thread, one batch after another in commit order. Lock order: requestLock alone; dbLock alone (held
// by the writer for a whole batch, and by the reads).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/message_store.h"

struct sqlite3;
struct sqlite3_stmt;

struct SQLiteStoreOptions {
  std::string path;                               // the database file
  uint64_t doneRetentionUs = 600000000ULL;        // done messages are deleted this long after
  uint64_t failedRetentionUs = 604800000000ULL;   // failed ones (kept for the operator) after this
  uint64_t purgeIntervalUs = 10000000;            // how often the writer deletes expired rows
  int busyTimeoutMs = 5000;                       // wait for another writer of the same file
};

class SQLiteMessageStore : public MessageStore {
 public:
  const char* const component = "SQLiteMessageStore";

  // Opens or creates the file and its table and starts the writer; null, with `error` saying why,
  // when the file cannot be opened for writing in WAL mode.
  static std::unique_ptr<SQLiteMessageStore> open(const SQLiteStoreOptions& options, std::string& error);
  // Finishes every request already made, then closes the file.
  ~SQLiteMessageStore() override;
  SQLiteMessageStore(const SQLiteMessageStore&) = delete;
  SQLiteMessageStore& operator=(const SQLiteMessageStore&) = delete;

  StoreResult admit(const std::vector<NewStoredMessage>& messages, std::vector<uint64_t>& ids) override;
  // `done` runs on the completion thread after the batch that carries the admission committed (or
  // at once, on the caller's thread, once the store is stopping).
  void admitAsync(std::shared_ptr<const std::vector<NewStoredMessage>> messages, AdmitCallback done) override;
  StoreResult claimUnfinished(std::vector<StoredMessage>& out) override;
  StoreResult claimForSending(uint64_t id) override;
  // Queued for the writer; `done` runs on the completion thread after the commit that carries it.
  void claimForSendingAsync(uint64_t id, ClaimCallback done) override;
  void markSending(uint64_t id, uint32_t sequenceNumber) override;
  void markDone(uint64_t id, const std::string& smscMessageId) override;
  void markFailed(uint64_t id, uint32_t status) override;
  void requeue(uint64_t id, uint64_t notBeforeUs, uint32_t status) override;
  StoreResult flush() override;
  bool find(uint64_t id, StoredMessage& out) override;
  StoreCounts counts() override;
  bool available() override { return available_; }

  // Runs the retention deletion now instead of at the next interval; for tests.
  void purgeNow();
  // How long the writer has been on its current batch's statements and sync, 0 once that commit is
  // over (while it answers the batch's callers or waits for work); from any thread. A long one
  // means that the disk is slow right now.
  uint64_t busyForUs(uint64_t nowSteadyUs) const;

 private:
  enum class RequestKind { kAdmit, kClaim, kSending, kDone, kFailed, kRequeue, kFlush, kPurge };
  // A caller that waits for its request to be committed.
  struct Completion {
    bool finished = false;              // guarded by requestLock
    StoreResult result = StoreResult::kOk;  // guarded by requestLock
    std::vector<uint64_t> ids;          // admitted ids; guarded by requestLock
  };
  struct Request {
    RequestKind kind = RequestKind::kFlush;
    uint64_t id = 0;
    uint64_t number = 0;  // sequence number, status, or not-before time (us) by kind
    uint32_t status = 0;
    std::string text;     // SMSC message id
    const std::vector<NewStoredMessage>* messages = nullptr;  // kAdmit: the waiting caller's, or `owned`
    std::shared_ptr<const std::vector<NewStoredMessage>> owned;  // kAdmit without a waiting caller
    std::shared_ptr<Completion> completion;  // a caller waits on it; null for changes nobody waits on
    AdmitCallback done;                      // kAdmit, kClaim without a waiting caller: told after the commit
  };
  // Count changes of one batch, applied only when it commits.
  struct CountDelta {
    int64_t byState[4] = {0, 0, 0, 0};
  };
  // A batch the writer is through with, waiting for the completion thread.
  struct FinishedBatch {
    std::deque<Request> batch;
    std::vector<std::vector<uint64_t>> admitted;  // per request: the ids of an admission
    std::vector<bool> requestOk;                  // per request: its statements succeeded
    bool committedOk = false;
  };

  SQLiteMessageStore(SQLiteStoreOptions options, sqlite3* db);
  bool prepareStatements(std::string& error);
  bool loadCounts(std::string& error);
  void post(Request request);
  // Queues a request whose `done` runs after its commit; calls it with kUnavailable
  // at once when the store is stopping.
  void postWithCallback(Request request);
  StoreResult postAndWait(Request request, std::vector<uint64_t>* ids);
  void writerThread();
  // Runs the batch and passes it to the completion thread. When the commit failed, returns the
  // batch's state changes that nobody waits for, in order, for the writer to try again: dropped,
  // they would leave their messages "sending" until a restart sent them again. Empty otherwise.
  std::deque<Request> runBatch(std::deque<Request> batch);
  // A change nobody waits for (a done, failed, sending or requeue note), which a failed commit
  // keeps for the next one.
  static bool isUnwaitedChange(const Request& request);
  void completionThread();
  // Runs the batch's callbacks, then wakes its waiting callers.
  void complete(FinishedBatch& finished);
  void warnLostChanges(size_t count);
  // How long the writer waits after a failed commit that left changes to try again.
  static constexpr int kFailedCommitPauseMs = 100;
  // Caller holds dbLock, inside the batch's transaction. False: the statement failed.
  bool applyAdmit(const Request& request, std::vector<uint64_t>& ids, CountDelta& delta);
  // carriedSequence: for done and failed, the sequence number of a "sending" change folded into it;
  // kNothingCarried otherwise.
  bool applyChange(const Request& request, int64_t carriedSequence, CountDelta& delta);
  // Per request of the batch (see sending_fold.h): kFolded for a "sending" change that the next
  // change of the same message, a final one, replaces; the folded sequence number on that final
  // change; else kNothingCarried.
  static std::vector<int64_t> carriedSequences(const std::deque<Request>& batch);
  static constexpr int64_t kNothingCarried = -1;
  static constexpr int64_t kFolded = -2;
  bool applyPurge(uint64_t nowUs, CountDelta& delta);
  // Runs one statement of the batch's frame (prepared on first use). False: it failed.
  bool exec(const char* sql);
  // The path still names the file that was opened.
  bool fileStillThere();
  void setAvailable(bool available, const char* why);

  const SQLiteStoreOptions options_;
  sqlite3* db_;                 // guarded by dbLock
  dev_t fileDevice_ = 0;        // identity of the opened file
  ino_t fileInode_ = 0;
  std::mutex dbLock;
  sqlite3_stmt* insert_ = nullptr;       // guarded by dbLock
  sqlite3_stmt* selectState_ = nullptr;  // guarded by dbLock
  sqlite3_stmt* markSending_ = nullptr;  // guarded by dbLock
  sqlite3_stmt* markDone_ = nullptr;     // guarded by dbLock
  sqlite3_stmt* markFailed_ = nullptr;   // guarded by dbLock
  sqlite3_stmt* requeue_ = nullptr;      // guarded by dbLock
  sqlite3_stmt* purge_ = nullptr;        // guarded by dbLock
  std::map<std::string, sqlite3_stmt*> frameStatements_;  // exec()'s, by text; guarded by dbLock
  uint64_t lastPurgeUs = 0;              // writer thread only

  std::mutex requestLock;
  std::condition_variable requestReady;
  std::condition_variable committed;
  std::deque<Request> requests;  // guarded by requestLock
  bool stopping = false;         // guarded by requestLock
  std::condition_variable finishedReady;      // a batch for the completion thread, or the writer's end
  std::deque<FinishedBatch> finishedBatches;  // committed (or failed), in order; guarded by requestLock
  bool completing = false;                    // the completion thread is on a batch; guarded by requestLock
  bool writerEnded = false;                   // guarded by requestLock

  std::atomic<uint64_t> counts_[4];
  std::atomic<bool> available_{true};
  std::atomic<uint64_t> batchStartedUs_{0};  // steady clock; 0 outside a batch's commit
  std::thread writer;
  std::thread completer;
};
