// The embedded store: one writer thread commits whatever has gathered since its last commit in one
// transaction, so the cost of a sync is shared by every admission that waited for it; a completion
// thread answers each committed batch while the writer is on the next.
#include "store/sqlite_message_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <utility>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "store/sending_fold.h"
#include "store/sqlite_file.h"
#include "thread/thread_name.h"

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS async_messages ("
    " id INTEGER PRIMARY KEY,"
    " state INTEGER NOT NULL,"
    " system_id TEXT NOT NULL,"
    " destination TEXT NOT NULL,"
    " payload BLOB NOT NULL,"
    " admitted_at_us INTEGER NOT NULL,"
    " not_before_us INTEGER NOT NULL DEFAULT 0,"
    " last_status INTEGER NOT NULL DEFAULT 0,"
    " last_sequence INTEGER NOT NULL DEFAULT 0,"
    " smsc_message_id TEXT NOT NULL DEFAULT '',"
    " finished_at_us INTEGER NOT NULL DEFAULT 0);"
    // Only finished rows are indexed, for the retention deletion: the index then costs nothing while
    // a message goes from queued to sending, which happens thousands of times a second. The full
    // index of earlier versions is dropped when such a file is opened.
    "CREATE INDEX IF NOT EXISTS async_messages_finished ON async_messages (state, finished_at_us)"
    " WHERE state >= 2;"
    "DROP INDEX IF EXISTS async_messages_by_state;";

constexpr const char* kColumns =
    "id, state, system_id, destination, payload, admitted_at_us, not_before_us, last_status, last_sequence, "
    "smsc_message_id";

int stateIndex(StoredState state) { return static_cast<int>(state); }

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text),
                                                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

std::string columnBlob(sqlite3_stmt* statement, int column) {
  const void* blob = sqlite3_column_blob(statement, column);
  return blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob),
                                                       static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

StoredMessage rowToMessage(sqlite3_stmt* statement) {
  StoredMessage message;
  message.id = static_cast<uint64_t>(sqlite3_column_int64(statement, 0));
  const int state = sqlite3_column_int(statement, 1);
  message.state = state >= 0 && state <= 3 ? static_cast<StoredState>(state) : StoredState::kFailed;
  message.systemId = columnText(statement, 2);
  message.destination = columnText(statement, 3);
  message.payload = columnBlob(statement, 4);
  message.admittedAtUs = static_cast<uint64_t>(sqlite3_column_int64(statement, 5));
  message.notBeforeUs = static_cast<uint64_t>(sqlite3_column_int64(statement, 6));
  message.lastStatus = static_cast<uint32_t>(sqlite3_column_int64(statement, 7));
  message.lastSequence = static_cast<uint32_t>(sqlite3_column_int64(statement, 8));
  message.smscMessageId = columnText(statement, 9);
  return message;
}

// Finalizes a statement whatever happens to the scope that prepared it.
struct StatementGuard {
  sqlite3_stmt* statement = nullptr;
  ~StatementGuard() { sqlite3_finalize(statement); }
};

}  // namespace

std::unique_ptr<SQLiteMessageStore> SQLiteMessageStore::open(const SQLiteStoreOptions& options, std::string& error) {
  // Every commit synced to the WAL: a power loss after an admission returned loses nothing.
  sqlite3* db = openSQLiteFile(options.path, SQLITE_OPEN_NOMUTEX, options.busyTimeoutMs, error);
  if (db == nullptr) return nullptr;
  std::unique_ptr<SQLiteMessageStore> store(new SQLiteMessageStore(options, db));
  // kSchema is two statements: sqlite3_exec runs them all (exec() runs one prepared statement).
  if (sqlite3_exec(db, "PRAGMA journal_size_limit=4194304", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = "cannot prepare " + options.path + ": " + sqlite3_errmsg(db);
    return nullptr;
  }
  struct stat info {};
  if (stat(options.path.c_str(), &info) != 0) {
    error = "cannot find " + options.path + " after opening it";
    return nullptr;
  }
  store->fileDevice_ = info.st_dev;
  store->fileInode_ = info.st_ino;
  if (!store->prepareStatements(error) || !store->loadCounts(error)) return nullptr;
  store->writer = std::thread(&SQLiteMessageStore::writerThread, store.get());
  store->completer = std::thread(&SQLiteMessageStore::completionThread, store.get());
  return store;
}

SQLiteMessageStore::SQLiteMessageStore(SQLiteStoreOptions options, sqlite3* db)
    : options_(std::move(options)), db_(db) {
  for (auto& count : counts_) count = 0;
}

SQLiteMessageStore::~SQLiteMessageStore() {
  {
    std::lock_guard<std::mutex> lock(requestLock);
    stopping = true;
  }
  requestReady.notify_all();
  if (writer.joinable()) writer.join();
  if (completer.joinable()) completer.join();
  std::lock_guard<std::mutex> lock(dbLock);
  for (sqlite3_stmt* statement : {insert_, selectState_, markSending_, markDone_, markFailed_, requeue_, purge_})
    sqlite3_finalize(statement);
  for (auto& [sql, statement] : frameStatements_) sqlite3_finalize(statement);
  sqlite3_close(db_);
}

bool SQLiteMessageStore::exec(const char* sql) {
  // The frame of every batch (BEGIN, COMMIT, savepoints) runs thousands of times a second; parsing
  // it each time cost as much as the inserts. Each text is prepared once and kept.
  sqlite3_stmt*& statement = frameStatements_[sql];
  if (statement == nullptr && sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    statement = nullptr;
    return false;
  }
  int step = SQLITE_ROW;
  while (step == SQLITE_ROW) step = sqlite3_step(statement);
  sqlite3_reset(statement);
  return step == SQLITE_DONE;
}

bool SQLiteMessageStore::prepareStatements(std::string& error) {
  const std::pair<sqlite3_stmt**, const char*> statements[] = {
      {&insert_,
       "INSERT INTO async_messages (state, system_id, destination, payload, admitted_at_us) VALUES (0, ?1, ?2, ?3, ?4)"},
      {&selectState_, "SELECT state FROM async_messages WHERE id = ?1"},
      {&markSending_,
       "UPDATE async_messages SET state = 1, last_sequence = COALESCE(?2, last_sequence) WHERE id = ?1 AND state < 2"},
      // ?4: the sequence number of a "sending" change folded into this one (NULL: keep the stored one).
      {&markDone_,
       "UPDATE async_messages SET state = 2, smsc_message_id = ?2, finished_at_us = ?3, "
       "last_sequence = COALESCE(?4, last_sequence) WHERE id = ?1 AND state < 2"},
      {&markFailed_,
       "UPDATE async_messages SET state = 3, last_status = ?2, finished_at_us = ?3, "
       "last_sequence = COALESCE(?4, last_sequence) WHERE id = ?1 AND state < 2"},
      {&requeue_,
       "UPDATE async_messages SET state = 0, not_before_us = ?2, last_status = ?3 WHERE id = ?1 AND state < 2"},
      // "state >= 2" repeats the index's own condition so that the planner may use it.
      {&purge_, "DELETE FROM async_messages WHERE state >= 2 AND state = ?1 AND finished_at_us < ?2"},
  };
  for (const auto& [target, sql] : statements) {
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, target, nullptr) != SQLITE_OK) {
      error = std::string("cannot prepare a statement: ") + sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

bool SQLiteMessageStore::loadCounts(std::string& error) {
  StatementGuard query;
  if (sqlite3_prepare_v2(db_, "SELECT state, COUNT(*) FROM async_messages GROUP BY state", -1, &query.statement,
                         nullptr) != SQLITE_OK) {
    error = std::string("cannot count the stored messages: ") + sqlite3_errmsg(db_);
    return false;
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(query.statement)) == SQLITE_ROW) {
    const int state = sqlite3_column_int(query.statement, 0);
    if (state >= 0 && state <= 3) counts_[state] = static_cast<uint64_t>(sqlite3_column_int64(query.statement, 1));
  }
  if (step != SQLITE_DONE) {
    error = std::string("cannot count the stored messages: ") + sqlite3_errmsg(db_);
    return false;
  }
  return true;
}

StoreResult SQLiteMessageStore::admit(const std::vector<NewStoredMessage>& messages, std::vector<uint64_t>& ids) {
  ids.clear();
  if (messages.empty()) return StoreResult::kOk;
  Request request;
  request.kind = RequestKind::kAdmit;
  request.messages = &messages;
  return postAndWait(std::move(request), &ids);
}

void SQLiteMessageStore::admitAsync(std::shared_ptr<const std::vector<NewStoredMessage>> messages,
                                    AdmitCallback done) {
  if (messages->empty()) {
    done(StoreResult::kOk, {});
    return;
  }
  Request request;
  request.kind = RequestKind::kAdmit;
  request.messages = messages.get();
  request.owned = std::move(messages);
  request.done = std::move(done);
  postWithCallback(std::move(request));
}

void SQLiteMessageStore::postWithCallback(Request request) {
  {
    std::unique_lock<std::mutex> lock(requestLock);
    if (!stopping) {
      requests.push_back(std::move(request));
      lock.unlock();
      requestReady.notify_one();
      return;
    }
  }
  request.done(StoreResult::kUnavailable, {});
}

StoreResult SQLiteMessageStore::claimForSending(uint64_t id) {
  Request request;
  request.kind = RequestKind::kClaim;
  request.id = id;
  return postAndWait(std::move(request), nullptr);
}

void SQLiteMessageStore::claimForSendingAsync(uint64_t id, ClaimCallback done) {
  Request request;
  request.kind = RequestKind::kClaim;
  request.id = id;
  request.done = [done = std::move(done)](StoreResult result, std::vector<uint64_t>) { done(result); };
  postWithCallback(std::move(request));
}

void SQLiteMessageStore::markSending(uint64_t id, uint32_t sequenceNumber) {
  Request request;
  request.kind = RequestKind::kSending;
  request.id = id;
  request.number = sequenceNumber;
  post(std::move(request));
}

void SQLiteMessageStore::markDone(uint64_t id, const std::string& smscMessageId) {
  Request request;
  request.kind = RequestKind::kDone;
  request.id = id;
  request.text = smscMessageId;
  post(std::move(request));
}

void SQLiteMessageStore::markFailed(uint64_t id, uint32_t status) {
  Request request;
  request.kind = RequestKind::kFailed;
  request.id = id;
  request.status = status;
  post(std::move(request));
}

void SQLiteMessageStore::requeue(uint64_t id, uint64_t notBeforeUs, uint32_t status) {
  Request request;
  request.kind = RequestKind::kRequeue;
  request.id = id;
  request.number = notBeforeUs;
  request.status = status;
  post(std::move(request));
}

StoreResult SQLiteMessageStore::flush() {
  Request request;
  request.kind = RequestKind::kFlush;
  return postAndWait(std::move(request), nullptr);
}

void SQLiteMessageStore::purgeNow() {
  Request request;
  request.kind = RequestKind::kPurge;
  postAndWait(std::move(request), nullptr);
}

void SQLiteMessageStore::post(Request request) {
  {
    std::lock_guard<std::mutex> lock(requestLock);
    requests.push_back(std::move(request));
  }
  requestReady.notify_one();
}

StoreResult SQLiteMessageStore::postAndWait(Request request, std::vector<uint64_t>* ids) {
  auto completion = std::make_shared<Completion>();
  request.completion = completion;
  std::unique_lock<std::mutex> lock(requestLock);
  if (stopping) return StoreResult::kUnavailable;
  requests.push_back(std::move(request));
  requestReady.notify_one();
  committed.wait(lock, [&] { return completion->finished; });
  if (ids != nullptr) *ids = std::move(completion->ids);
  return completion->result;
}

void SQLiteMessageStore::writerThread() {
  nameThisThread("store-writer");
  size_t lostAtStop = 0;  // changes of failed commits once stopping
  std::unique_lock<std::mutex> lock(requestLock);
  while (true) {
    if (requests.empty()) {
      if (stopping) {
        // Callbacks still to run may make changes of their own (a refused send marks its message
        // failed): the writer ends only once the completion thread has nothing left either.
        if (finishedBatches.empty() && !completing) break;
        requestReady.wait(lock);
        continue;
      }
      requestReady.wait_for(lock, std::chrono::microseconds(options_.purgeIntervalUs));
    }
    std::deque<Request> batch;
    batch.swap(requests);
    lock.unlock();
    batchStartedUs_.store(steadyNowUs(), std::memory_order_relaxed);
    std::deque<Request> carried = runBatch(std::move(batch));
    lock.lock();
    if (!carried.empty()) {
      // Ahead of everything posted since, so that a message's changes keep their order. Once
      // stopping they are not kept: the store would never end while it cannot be written.
      if (!stopping) {
        requests.insert(requests.begin(), std::make_move_iterator(carried.begin()),
                        std::make_move_iterator(carried.end()));
      } else {
        lostAtStop += carried.size();
      }
      // A full disk or a removed file fails every commit at once: not a busy loop meanwhile.
      requestReady.wait_for(lock, std::chrono::milliseconds(kFailedCommitPauseMs),
                            [this] { return stopping; });
    }
  }
  warnLostChanges(lostAtStop);
  writerEnded = true;
  lock.unlock();
  finishedReady.notify_all();
}

void SQLiteMessageStore::completionThread() {
  nameThisThread("store-answers");
  std::unique_lock<std::mutex> lock(requestLock);
  while (true) {
    if (finishedBatches.empty()) {
      if (writerEnded) return;
      finishedReady.wait(lock);
      continue;
    }
    FinishedBatch finished = std::move(finishedBatches.front());
    finishedBatches.pop_front();
    completing = true;
    lock.unlock();
    complete(finished);
    lock.lock();
    completing = false;
    // A stopping writer waits for this thread to be idle.
    if (stopping) requestReady.notify_all();
  }
}

uint64_t SQLiteMessageStore::busyForUs(uint64_t nowSteadyUs) const {
  const uint64_t startedUs = batchStartedUs_.load(std::memory_order_relaxed);
  return startedUs != 0 && nowSteadyUs > startedUs ? nowSteadyUs - startedUs : 0;
}

bool SQLiteMessageStore::isUnwaitedChange(const Request& request) {
  const bool change = request.kind == RequestKind::kSending || request.kind == RequestKind::kDone ||
                      request.kind == RequestKind::kFailed || request.kind == RequestKind::kRequeue;
  return change && !request.completion && !request.done;
}

std::deque<SQLiteMessageStore::Request> SQLiteMessageStore::runBatch(std::deque<Request> batch) {
  const uint64_t now = wallClockUs();
  CountDelta delta;
  std::vector<std::vector<uint64_t>> admitted(batch.size());
  std::vector<bool> requestOk(batch.size(), true);
  bool committedOk = false;
  {
    std::lock_guard<std::mutex> lock(dbLock);
    const bool purgeDue = now - lastPurgeUs >= options_.purgeIntervalUs;
    if (!fileStillThere()) {
      setAvailable(false, "the file was removed or replaced");
    } else if (!exec("BEGIN IMMEDIATE")) {
      setAvailable(false, sqlite3_errmsg(db_));
    } else {
      bool purgeAsked = false;
      // SQLite may roll the whole transaction back by itself when a statement fails (a full disk,
      // an I/O error, no memory). Every statement after that would commit on its own, while the
      // failed COMMIT reports the whole batch unavailable: an admission answered "unavailable"
      // yet stored, and stored again on another shard. The batch stops at that point instead.
      bool rolledBack = false;
      const std::vector<int64_t> carried = carriedSequences(batch);
      for (size_t i = 0; i < batch.size() && !rolledBack; ++i) {
        const Request& request = batch[i];
        if (request.kind == RequestKind::kAdmit) {
          requestOk[i] = applyAdmit(request, admitted[i], delta);
        } else if (request.kind == RequestKind::kPurge) {
          purgeAsked = true;
        } else if (request.kind != RequestKind::kFlush && carried[i] != kFolded) {
          requestOk[i] = applyChange(request, carried[i], delta);
        }
        rolledBack = !requestOk[i] && sqlite3_get_autocommit(db_) != 0;
      }
      bool purgeOk = true;
      if (!rolledBack && (purgeDue || purgeAsked)) {
        purgeOk = applyPurge(now, delta);
        rolledBack = !purgeOk && sqlite3_get_autocommit(db_) != 0;
        lastPurgeUs = now;
      }
      committedOk = !rolledBack && exec("COMMIT");
      if (rolledBack) {
        setAvailable(false, "the batch was rolled back");
      } else if (!committedOk) {
        setAvailable(false, sqlite3_errmsg(db_));
        exec("ROLLBACK");
      } else if (purgeOk) {
        setAvailable(true, nullptr);
      }
      // Moving the log into the file now and then keeps the log itself small: without it the log
      // only stops growing at the automatic checkpoint size.
      if (committedOk && (purgeDue || purgeAsked)) exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
  }
  // The disk's part is over: a caller woken by this batch that admits again finds this writer free.
  batchStartedUs_.store(0, std::memory_order_relaxed);
  if (committedOk) {
    for (int state = 0; state < 4; ++state) counts_[state] += static_cast<uint64_t>(delta.byState[state]);
  }
  std::deque<Request> carried;
  if (!committedOk) {
    for (Request& request : batch) {
      if (!isUnwaitedChange(request)) continue;
      carried.push_back(std::move(request));
    }
  }
  {
    std::lock_guard<std::mutex> lock(requestLock);
    finishedBatches.push_back(
        FinishedBatch{std::move(batch), std::move(admitted), std::move(requestOk), committedOk});
  }
  finishedReady.notify_one();
  return carried;
}

void SQLiteMessageStore::complete(FinishedBatch& finished) {
  std::deque<Request>& batch = finished.batch;
  const bool committedOk = finished.committedOk;
  // Outside every lock, and before the waiters of this batch wake, so that a flush() returns only
  // after the follow-ups of the admissions before it: they may queue work or post answers.
  for (size_t i = 0; i < batch.size(); ++i) {
    Request& request = batch[i];
    if (!request.done) continue;
    const bool ok = committedOk && finished.requestOk[i];
    request.done(ok ? StoreResult::kOk : StoreResult::kUnavailable,
                 ok ? std::move(finished.admitted[i]) : std::vector<uint64_t>());
  }
  size_t lostChanges = 0;
  {
    std::lock_guard<std::mutex> lock(requestLock);
    for (size_t i = 0; i < batch.size(); ++i) {
      Request& request = batch[i];
      const bool ok = committedOk && finished.requestOk[i];
      if (!request.completion) {
        // A change whose commit failed went back to the writer; one whose own statement failed in
        // a batch that committed is lost.
        if (committedOk && !ok && !request.done) ++lostChanges;
        continue;
      }
      request.completion->finished = true;
      request.completion->result = ok ? StoreResult::kOk : StoreResult::kUnavailable;
      if (ok) request.completion->ids = std::move(finished.admitted[i]);
    }
  }
  committed.notify_all();
  warnLostChanges(lostChanges);
}

void SQLiteMessageStore::warnLostChanges(size_t count) {
  if (count == 0) return;
  appLog(WARNING, this, component, "runBatch",
         "%lu state changes could not be stored; those messages may be sent again after a restart",
         static_cast<unsigned long>(count));
}

bool SQLiteMessageStore::applyAdmit(const Request& request, std::vector<uint64_t>& ids, CountDelta& delta) {
  // Several messages share a savepoint so that the request is stored whole or not at all; one
  // insert is all or nothing by itself.
  const bool several = request.messages->size() > 1;
  if (several && !exec("SAVEPOINT admission")) return false;
  const uint64_t now = wallClockUs();
  bool ok = true;
  for (const NewStoredMessage& message : *request.messages) {
    sqlite3_bind_text(insert_, 1, message.systemId.data(), static_cast<int>(message.systemId.size()), SQLITE_STATIC);
    sqlite3_bind_text(insert_, 2, message.destination.data(), static_cast<int>(message.destination.size()),
                      SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 3, message.payload.data(), static_cast<int>(message.payload.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert_, 4, static_cast<sqlite3_int64>(now));
    const int step = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    sqlite3_clear_bindings(insert_);
    if (step != SQLITE_DONE) {
      ok = false;
      break;
    }
    ids.push_back(static_cast<uint64_t>(sqlite3_last_insert_rowid(db_)));
  }
  if (!ok) {
    appLog(WARNING, this, component, "admit", "Cannot store %lu messages: %s",
           static_cast<unsigned long>(request.messages->size()), sqlite3_errmsg(db_));
    if (several) {
      exec("ROLLBACK TO admission");
      exec("RELEASE admission");
    }
    ids.clear();
    return false;
  }
  if (several && !exec("RELEASE admission")) {
    ids.clear();
    return false;
  }
  delta.byState[stateIndex(StoredState::kQueued)] += static_cast<int64_t>(ids.size());
  return true;
}

std::vector<int64_t> SQLiteMessageStore::carriedSequences(const std::deque<Request>& batch) {
  std::vector<FoldableChange> changes(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    const Request& request = batch[i];
    // A caller waiting for its "sending" to be stored gets it stored as asked.
    changes[i] = {request.id, request.kind == RequestKind::kSending && !request.completion,
                  request.kind == RequestKind::kDone || request.kind == RequestKind::kFailed};
  }
  const std::vector<size_t> foldedInto = foldSendingChanges(changes);
  std::vector<int64_t> carried(batch.size(), kNothingCarried);
  for (size_t i = 0; i < batch.size(); ++i) {
    if (foldedInto[i] == kNotFolded) continue;
    carried[foldedInto[i]] = static_cast<int64_t>(batch[i].number);
    carried[i] = kFolded;
  }
  return carried;
}

bool SQLiteMessageStore::applyChange(const Request& request, int64_t carriedSequence, CountDelta& delta) {
  sqlite3_bind_int64(selectState_, 1, static_cast<sqlite3_int64>(request.id));
  const int found = sqlite3_step(selectState_);
  const int before = found == SQLITE_ROW ? sqlite3_column_int(selectState_, 0) : -1;
  sqlite3_reset(selectState_);
  if (found != SQLITE_ROW && found != SQLITE_DONE) return false;
  // Unknown, or already done or failed: a late answer changes nothing.
  if (before != stateIndex(StoredState::kQueued) && before != stateIndex(StoredState::kSending)) return true;

  sqlite3_stmt* statement = nullptr;
  StoredState after = StoredState::kQueued;
  const sqlite3_int64 now = static_cast<sqlite3_int64>(wallClockUs());
  switch (request.kind) {
    case RequestKind::kClaim:
      statement = markSending_;  // the sequence number stays as it was (NULL binding)
      after = StoredState::kSending;
      break;
    case RequestKind::kSending:
      statement = markSending_;
      sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(request.number));
      after = StoredState::kSending;
      break;
    case RequestKind::kDone:
      statement = markDone_;
      sqlite3_bind_text(statement, 2, request.text.data(), static_cast<int>(request.text.size()), SQLITE_STATIC);
      sqlite3_bind_int64(statement, 3, now);
      after = StoredState::kDone;
      break;
    case RequestKind::kFailed:
      statement = markFailed_;
      sqlite3_bind_int64(statement, 2, request.status);
      sqlite3_bind_int64(statement, 3, now);
      after = StoredState::kFailed;
      break;
    case RequestKind::kRequeue:
      statement = requeue_;
      sqlite3_bind_int64(statement, 2, static_cast<sqlite3_int64>(request.number));
      sqlite3_bind_int64(statement, 3, request.status);
      after = StoredState::kQueued;
      break;
    default:
      return true;
  }
  sqlite3_bind_int64(statement, 1, static_cast<sqlite3_int64>(request.id));
  if (carriedSequence >= 0 && (request.kind == RequestKind::kDone || request.kind == RequestKind::kFailed)) {
    sqlite3_bind_int64(statement, 4, carriedSequence);
  }
  const int step = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (step != SQLITE_DONE) return false;
  delta.byState[before] -= 1;
  delta.byState[stateIndex(after)] += 1;
  return true;
}

bool SQLiteMessageStore::applyPurge(uint64_t nowUs, CountDelta& delta) {
  const std::pair<StoredState, uint64_t> rules[] = {{StoredState::kDone, options_.doneRetentionUs},
                                                    {StoredState::kFailed, options_.failedRetentionUs}};
  for (const auto& [state, retentionUs] : rules) {
    const uint64_t before = nowUs > retentionUs ? nowUs - retentionUs : 0;
    sqlite3_bind_int(purge_, 1, stateIndex(state));
    sqlite3_bind_int64(purge_, 2, static_cast<sqlite3_int64>(before));
    const int step = sqlite3_step(purge_);
    sqlite3_reset(purge_);
    if (step != SQLITE_DONE) return false;
    delta.byState[stateIndex(state)] -= sqlite3_changes(db_);
  }
  return true;
}

bool SQLiteMessageStore::fileStillThere() {
  struct stat info {};
  return stat(options_.path.c_str(), &info) == 0 && info.st_dev == fileDevice_ && info.st_ino == fileInode_;
}

void SQLiteMessageStore::setAvailable(bool available, const char* why) {
  const bool was = available_.exchange(available);
  if (was && !available) {
    appLog(WARNING, this, component, "runBatch", "Message store %s cannot be written: %s", options_.path.c_str(),
           why != nullptr ? why : "unknown reason");
  } else if (!was && available) {
    appLog(INFO, this, component, "runBatch", "Message store %s can be written again", options_.path.c_str());
  }
}

StoreResult SQLiteMessageStore::claimUnfinished(std::vector<StoredMessage>& out) {
  out.clear();
  std::lock_guard<std::mutex> lock(dbLock);
  StatementGuard query;
  const std::string sql =
      std::string("SELECT ") + kColumns + " FROM async_messages WHERE state < 2 ORDER BY id";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &query.statement, nullptr) != SQLITE_OK) {
    return StoreResult::kUnavailable;
  }
  int step = SQLITE_ROW;
  while ((step = sqlite3_step(query.statement)) == SQLITE_ROW) out.push_back(rowToMessage(query.statement));
  if (step == SQLITE_DONE) return StoreResult::kOk;
  // All or nothing: a later call reads them all again.
  out.clear();
  return StoreResult::kUnavailable;
}

bool SQLiteMessageStore::find(uint64_t id, StoredMessage& out) {
  std::lock_guard<std::mutex> lock(dbLock);
  StatementGuard query;
  const std::string sql = std::string("SELECT ") + kColumns + " FROM async_messages WHERE id = ?1";
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &query.statement, nullptr) != SQLITE_OK) return false;
  sqlite3_bind_int64(query.statement, 1, static_cast<sqlite3_int64>(id));
  if (sqlite3_step(query.statement) != SQLITE_ROW) return false;
  out = rowToMessage(query.statement);
  return true;
}

StoreCounts SQLiteMessageStore::counts() {
  StoreCounts result;
  result.queued = counts_[stateIndex(StoredState::kQueued)];
  result.sending = counts_[stateIndex(StoredState::kSending)];
  result.done = counts_[stateIndex(StoredState::kDone)];
  result.failed = counts_[stateIndex(StoredState::kFailed)];
  return result;
}
