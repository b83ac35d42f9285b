// The single-node webhook outbox: an SQLite table of documents still to deliver, the head of each
// URL's queue in memory, and the retry thread that drains it.
#include "smpp_rx/sqlite_webhook_outbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp_rx/webhook_metrics.h"
#include "store/sqlite_file.h"

namespace {

// A second connection (the message store's) may hold the write lock for a moment.
constexpr int kBusyTimeoutMs = 5000;

// Several statements in one string, which sqlite3_exec runs in order, so one call makes the table
// and both indexes; IF NOT EXISTS lets it run on every open of a file that already has them. The
// partial index serves readHead's lookup by url and id among waiting rows only, and the state
// index serves the counts that loadWaiting takes.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS webhook_outbox ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " kind TEXT NOT NULL,"
    " url TEXT NOT NULL,"
    " header_lines TEXT NOT NULL,"  // JSON array of "Name:value"
    " body BLOB NOT NULL,"
    " json_content INTEGER NOT NULL,"
    " created_us INTEGER NOT NULL,"
    " attempts INTEGER NOT NULL,"
    " next_attempt_us INTEGER NOT NULL,"
    " state TEXT NOT NULL,"  // 'waiting' or 'dead'
    " last_error TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX IF NOT EXISTS webhook_outbox_state ON webhook_outbox(state, id);"
    // The next head of a URL is read from here each time one leaves.
    "CREATE INDEX IF NOT EXISTS webhook_outbox_waiting_by_url ON webhook_outbox(url, id) WHERE state = "
    "'waiting';";

// Owns one prepared statement; finalizes it on every path out.
class Statement {
 public:
  // When preparing fails, SQLite leaves statement_ null; ok() then reports false, run() refuses to
  // step, and finalizing a null statement does nothing.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }
  void bindText(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at bind time, so the caller's string may go
    // before the step; the explicit size keeps any embedded NUL bytes.
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void bindBlob(int index, const std::string& bytes) {
    sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  void bindInt(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  // Runs a statement that returns no rows.
  bool run() { return ok() && sqlite3_step(statement_) == SQLITE_DONE; }
  // Reads every column as a blob so that text and blob columns both come back with their exact
  // byte count; a NULL or zero-length value gives an empty string.
  std::string column(int index) const {
    const void* data = sqlite3_column_blob(statement_, index);
    const int size = sqlite3_column_bytes(statement_, index);
    return data == nullptr ? std::string()
                           : std::string(static_cast<const char*>(data), static_cast<size_t>(size));
  }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

// A std::set iterates in sorted order, so the same header set always encodes to the same JSON
// text.
std::string encodeHeaderLines(const std::set<std::string>& lines) {
  nlohmann::json array = nlohmann::json::array();
  for (const std::string& line : lines) array.push_back(line);
  return array.dump();
}

// The stored text was written by encodeHeaderLines; a row edited by hand into something else gives
// an empty set rather than a throw on the retry thread.
std::set<std::string> decodeHeaderLines(const std::string& text) {
  std::set<std::string> lines;
  // With exceptions turned off, unparsable text yields a discarded value that is not an array, so
  // the function returns the empty set.
  const nlohmann::json array = nlohmann::json::parse(text, nullptr, false);
  if (!array.is_array()) return lines;
  for (const nlohmann::json& line : array) {
    if (line.is_string()) lines.insert(line.get<std::string>());
  }
  return lines;
}

}  // namespace

// Only hands the settings, poster and clock to the base; no database exists until open() succeeds,
// and until then store() refuses.
SQLiteWebhookOutbox::SQLiteWebhookOutbox(WebhookRetrySettings settings, WebhookPoster poster, WebhookClock clock)
    : WebhookOutbox(std::move(settings), std::move(poster), std::move(clock)) {}

SQLiteWebhookOutbox::~SQLiteWebhookOutbox() {
  // Stopping before closing keeps the retry work from running against a handle that is being
  // closed.
  stop();
  close();
}

// sqlite3_exec stops at the first failing statement. The error comes from its message, or from the
// handle when there is none; sqlite3_free on a null pointer does nothing. Caller holds outboxLock.
bool SQLiteWebhookOutbox::execute(const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

bool SQLiteWebhookOutbox::open(const std::string& path, std::string& error) {
  std::lock_guard<std::mutex> lock(outboxLock);
  if (db != nullptr) {
    error = "already open";
    return false;
  }
  // The deliver_sm workers and the retry thread share this handle. outboxLock orders them; SQLite's
  // own lock (FULLMUTEX) is a second guard that costs little beside a synced commit.
  sqlite3* handle = openSQLiteFile(path, SQLITE_OPEN_FULLMUTEX, kBusyTimeoutMs, error);
  if (handle == nullptr) return false;
  db = handle;
  databasePath = path;
  // Every commit synced: a document counts as stored (and its deliver_sm may be acknowledged) only
  // once the commit has reached the disk, so a power cut cannot take it back.
  std::string step;
  // loadWaiting may already have filled part of the mirror before failing, so the handle, the map
  // and both counts are all reset; the outbox then stays closed.
  if (!execute(kCreateTable, step) || !loadWaiting(step)) {
    error = "cannot use " + path + ": " + step;
    sqlite3_close(db);
    db = nullptr;
    waitingByUrl.clear();
    waitingCount = 0;
    deadCount = 0;
    return false;
  }
  return true;
}

// Works in two passes. First the waiting rows are counted per URL, then each URL's head is read.
// Example: three waiting rows for one URL give waiting = 3 and add 3 to waitingCount, and since
// afterId starts at 0, the head read is that URL's lowest id.
bool SQLiteWebhookOutbox::loadWaiting(std::string& error) {
  Statement byUrl(db, "SELECT url, COUNT(*) FROM webhook_outbox WHERE state = 'waiting' GROUP BY url");
  if (!byUrl.ok()) {
    error = sqlite3_errmsg(db);
    return false;
  }
  int step;
  while ((step = sqlite3_step(byUrl.get())) == SQLITE_ROW) {
    UrlQueue& queue = waitingByUrl[byUrl.column(0)];
    queue.waiting = static_cast<size_t>(sqlite3_column_int64(byUrl.get(), 1));
    waitingCount += queue.waiting;
  }
  if (step != SQLITE_DONE) {
    error = sqlite3_errmsg(db);
    return false;
  }
  for (auto queue = waitingByUrl.begin(); queue != waitingByUrl.end();) {
    // readHead erases the queue when its rows have vanished, which invalidates `queue`, so the
    // next position is taken first.
    const auto next = std::next(queue);  // readHead may forget this one
    if (!readHead(queue, error)) return false;
    queue = next;
  }
  // Dead rows are only counted; their content is never loaded.
  Statement dead(db, "SELECT COUNT(*) FROM webhook_outbox WHERE state = 'dead'");
  if (!dead.ok() || sqlite3_step(dead.get()) != SQLITE_ROW) {
    error = sqlite3_errmsg(db);
    return false;
  }
  deadCount = static_cast<size_t>(sqlite3_column_int64(dead.get(), 0));
  return true;
}

// The head is cleared first, so any failure leaves it empty, and dueUs() then falls back to
// readAgainUs.
bool SQLiteWebhookOutbox::readHead(std::map<std::string, UrlQueue>::iterator queue, std::string& error) {
  UrlQueue& waiting = queue->second;
  waiting.head.reset();
  Statement select(db,
                   "SELECT id, kind, header_lines, body, json_content, created_us, attempts, next_attempt_us"
                   " FROM webhook_outbox WHERE state = 'waiting' AND url = ? AND id > ? ORDER BY id LIMIT 1");
  int step = SQLITE_ERROR;
  if (select.ok()) {
    select.bindText(1, queue->first);
    select.bindInt(2, waiting.afterId);
    step = sqlite3_step(select.get());
  }
  if (step == SQLITE_ROW) {
    Entry entry;
    entry.id = sqlite3_column_int64(select.get(), 0);
    entry.kind = select.column(1);
    // The URL comes from the map key rather than a column, since the query already matched on it.
    entry.request.url = queue->first;
    entry.request.headerLines = decodeHeaderLines(select.column(2));
    entry.request.body = select.column(3);
    entry.request.json = sqlite3_column_int64(select.get(), 4) != 0;
    entry.createdUs = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 5));
    entry.attempts = static_cast<uint32_t>(sqlite3_column_int64(select.get(), 6));
    entry.nextAttemptUs = static_cast<uint64_t>(sqlite3_column_int64(select.get(), 7));
    waiting.head = std::move(entry);
    return true;
  }
  if (step == SQLITE_DONE) {
    // Rows the count expected are gone (removed by hand): there is nothing left to wait for.
    waitingCount -= std::min(waitingCount, waiting.waiting);
    waitingByUrl.erase(queue);
    return true;
  }
  error = sqlite3_errmsg(db);
  // Schedules another read attempt, for example at 3,000,000 µs when now is 1,000,000 and
  // firstDelayUs is 2,000,000; runDue reads again once that time has passed.
  waiting.readAgainUs = now() + settings.firstDelayUs;
  return false;
}

// Setting afterId to the departed head's id makes the next read start past it. When the count
// reaches zero the queue is erased without a read, which keeps the rule that the map holds no
// empty queue. Example: waiting 2 becomes 1, and the next row is read.
std::string SQLiteWebhookOutbox::advance(std::map<std::string, UrlQueue>::iterator queue) {
  UrlQueue& waiting = queue->second;
  waiting.afterId = waiting.head->id;
  waiting.head.reset();
  --waitingCount;
  if (--waiting.waiting == 0) {
    waitingByUrl.erase(queue);
    return "";
  }
  std::string error;
  return readHead(queue, error) ? "" : error;
}

// Only the memory mirror is dropped; the rows stay in the table, and the next open() loads them
// again.
void SQLiteWebhookOutbox::close() {
  std::lock_guard<std::mutex> lock(outboxLock);
  if (db == nullptr) return;
  sqlite3_close(db);
  db = nullptr;
  waitingByUrl.clear();
  waitingCount = 0;
  deadCount = 0;
}

std::string SQLiteWebhookOutbox::location() const {
  std::lock_guard<std::mutex> lock(outboxLock);
  return databasePath;
}

bool SQLiteWebhookOutbox::isOpen() const {
  std::lock_guard<std::mutex> lock(outboxLock);
  return db != nullptr;
}

// Returns false whenever the row did not reach the table, so the caller can refuse the deliver_sm
// and leave it with the SMSC.
bool SQLiteWebhookOutbox::store(const HTTPPostRequest& request, const std::string& kind, uint32_t attemptsMade) {
  constexpr const char* kFunction = "store";
  std::unique_lock<std::mutex> lock(outboxLock);
  if (db == nullptr) {
    appLog(WARNING, this, component, kFunction, "%s document for %s not stored: the outbox is not open",
           kind.c_str(), request.url.c_str());
    return false;
  }
  Entry entry;
  entry.kind = kind;
  entry.request = request;
  entry.createdUs = now();
  entry.attempts = attemptsMade;
  // attemptsMade 0 means the caller never posted, because the URL already had a backlog, so the
  // document is due at once; otherwise it is scheduled as though it had failed that many times
  // since it was created.
  entry.nextAttemptUs = attemptsMade == 0
                            ? entry.createdUs
                            : scheduleAfterFailure(entry.createdUs, attemptsMade, entry.createdUs);

  Statement insert(
      db,
      "INSERT INTO webhook_outbox (kind, url, header_lines, body, json_content, created_us, attempts,"
      " next_attempt_us, state) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'waiting')");
  if (insert.ok()) {
    insert.bindText(1, kind);
    insert.bindText(2, request.url);
    insert.bindText(3, encodeHeaderLines(request.headerLines));
    insert.bindBlob(4, request.body);
    insert.bindInt(5, request.json ? 1 : 0);
    insert.bindInt(6, static_cast<int64_t>(entry.createdUs));
    insert.bindInt(7, attemptsMade);
    insert.bindInt(8, static_cast<int64_t>(entry.nextAttemptUs));
  }
  if (!insert.run()) {
    appLog(WARNING, this, component, kFunction, "%s document for %s not stored: %s", kind.c_str(),
           request.url.c_str(), sqlite3_errmsg(db));
    return false;
  }
  // Read while outboxLock is still held, so no other insert through this handle can come between
  // the insert and this read.
  entry.id = sqlite3_last_insert_rowid(db);
  const int64_t id = entry.id;
  const bool behindBacklog = attemptsMade == 0;
  // Behind a head, the row is all there is of it until its turn.
  auto [queue, added] = waitingByUrl.try_emplace(request.url);
  if (added) queue->second.head = std::move(entry);
  ++queue->second.waiting;
  ++waitingCount;
  const size_t waitingNow = waitingCount;
  // Released before waking the retry thread and logging, so outboxLock is never held while the
  // base's retry lock is taken.
  lock.unlock();
  wakeRetryThread();
  logStored(kind, static_cast<long long>(id), request.url, behindBacklog, waitingNow);
  return true;
}

// Because the map never holds an empty queue, any entry means documents are waiting for the URL,
// and a new document for it has to queue behind them.
bool SQLiteWebhookOutbox::hasBacklog(const std::string& url) const {
  std::lock_guard<std::mutex> lock(outboxLock);
  return waitingByUrl.count(url) != 0;
}

WebhookOutboxCounts SQLiteWebhookOutbox::counts() const {
  std::lock_guard<std::mutex> lock(outboxLock);
  return WebhookOutboxCounts{waitingCount, deadCount};
}

// A queue whose head failed to read holds nothing in memory and is not counted.
size_t SQLiteWebhookOutbox::documentsInMemory() const {
  std::lock_guard<std::mutex> lock(outboxLock);
  return static_cast<size_t>(std::count_if(waitingByUrl.begin(), waitingByUrl.end(),
                                           [](const auto& queue) { return queue.second.head; }));
}

// Returns 0 when nothing is waiting. A real due time is clamped to at least 1 so it cannot be
// mistaken for that. Example: due times 500 and 0 give 500 first, then max(0, 1) = 1.
uint64_t SQLiteWebhookOutbox::nextDueUs() const {
  std::lock_guard<std::mutex> lock(outboxLock);
  uint64_t earliest = 0;
  for (const auto& [url, queue] : waitingByUrl) {
    const uint64_t due = queue.dueUs();
    if (earliest == 0 || due < earliest) earliest = std::max<uint64_t>(due, 1);
  }
  return earliest;
}

// Each pass first settles heads whose earlier settle failed, rereads missing heads whose retry
// time has passed, and copies the due heads, all under the lock. It then posts the copies without
// the lock. Another pass runs only when some head left its queue.
size_t SQLiteWebhookOutbox::runDue() {
  size_t posted = 0;
  for (;;) {
    if (isStopping()) return posted;
    std::vector<Entry> due;
    std::vector<std::pair<std::string, std::string>> unread;  // url, error: heads not read again
    std::vector<std::string> settled;                         // lines about heads settled at last
    {
      std::lock_guard<std::mutex> lock(outboxLock);
      if (db == nullptr) return posted;
      const uint64_t nowUs = now();
      // Settles run before any posting, so a head marked for removal or burial is written again
      // rather than posted a second time.
      settleDueHeads(nowUs, settled, unread);
      for (auto queue = waitingByUrl.begin(); queue != waitingByUrl.end();) {
        const auto next = std::next(queue);  // readHead may forget this one
        std::string error;
        if (!queue->second.head && queue->second.readAgainUs <= nowUs && !readHead(queue, error))
          unread.emplace_back(queue->first, error);
        queue = next;
      }
      // Only heads: a URL's later documents wait for the one before them.
      for (const auto& [url, queue] : waitingByUrl) {
        // Heads that still carry a settle mark are skipped here; they only ever wait for
        // settleDueHeads.
        if (queue.head && queue.head->settle == Entry::Settle::kNone && queue.head->nextAttemptUs <= nowUs)
          due.push_back(*queue.head);
      }
    }
    // These lines were collected under the lock and are logged only after it is released.
    for (const std::string& line : settled) appLog(INFO, this, component, "retry", "%s", line.c_str());
    for (const auto& [url, error] : unread) logUnreadHead(url, error);
    if (due.empty()) return posted;
    bool headLeft = false;
    for (const Entry& entry : due) {
      if (isStopping()) return posted;
      const HTTPPostResult result = poster(retryRequest(entry.request));
      ++posted;
      // recordOutcome is written first so that it runs for every posted entry, even after an
      // earlier entry has already set headLeft.
      headLeft = recordOutcome(entry, result) || headLeft;
    }
    // Failed heads are rescheduled into the future; only a head that left can make another due now.
    if (!headLeft) return posted;
  }
}

// Removes a delivered row or marks a given-up row dead, keeping its attempts and last error. A
// failure with no message still returns "unknown error", so a non-empty result always means
// failure.
std::string SQLiteWebhookOutbox::writeSettle(const Entry& head) {
  bool written = false;
  if (head.settle == Entry::Settle::kRemove) {
    Statement remove(db, "DELETE FROM webhook_outbox WHERE id = ?");
    if (remove.ok()) remove.bindInt(1, head.id);
    written = remove.run();
  } else {
    Statement bury(db, "UPDATE webhook_outbox SET state = 'dead', attempts = ?, last_error = ? WHERE id = ?");
    if (bury.ok()) {
      bury.bindInt(1, head.attempts);
      bury.bindText(2, head.lastError);
      bury.bindInt(3, head.id);
    }
    written = bury.run();
  }
  if (written) return "";
  const char* error = sqlite3_errmsg(db);
  return error != nullptr && *error != '\0' ? error : "unknown error";
}

// If the write fails, the head keeps its settle mark and is pushed a first retry delay later.
// runDue never posts a marked head, so it is only written again.
bool SQLiteWebhookOutbox::settleHead(std::map<std::string, UrlQueue>::iterator queue, uint64_t nowUs,
                                     std::string& dbError, std::string& readError) {
  Entry& head = *queue->second.head;
  dbError = writeSettle(head);
  if (!dbError.empty()) {
    head.nextAttemptUs = nowUs + settings.firstDelayUs;
    return false;
  }
  if (head.settle == Entry::Settle::kBury) ++deadCount;
  readError = advance(queue);
  return true;
}

void SQLiteWebhookOutbox::settleDueHeads(uint64_t nowUs, std::vector<std::string>& lines,
                                         std::vector<std::pair<std::string, std::string>>& unread) {
  for (auto queue = waitingByUrl.begin(); queue != waitingByUrl.end();) {
    const auto next = std::next(queue);  // settleHead may forget this one
    const std::optional<Entry>& head = queue->second.head;
    // Only marked heads whose retry time has come are settled here; unmarked heads are handled by
    // runDue's posting.
    if (head && head->settle != Entry::Settle::kNone && head->nextAttemptUs <= nowUs) {
      const std::string id = std::to_string(head->id);
      const std::string url = queue->first;
      std::string dbError;
      std::string readError;
      if (settleHead(queue, nowUs, dbError, readError)) {
        lines.push_back("Document " + id + " for " + url + " settled at last");
        if (!readError.empty()) unread.emplace_back(url, readError);
      }
    }
    queue = next;
  }
}

// The metric is counted before the lock. A head whose id no longer matches was replaced or cleared
// while the post ran, and its outcome is ignored.
bool SQLiteWebhookOutbox::recordOutcome(const Entry& posted, const HTTPPostResult& result) {
  constexpr const char* kFunction = "retry";
  countWebhookPost(posted.kind.c_str(), result.succeeded());
  std::unique_lock<std::mutex> lock(outboxLock);
  auto queue = waitingByUrl.find(posted.request.url);
  // close() in the meantime emptied the mirror; the row stays as it was and is loaded next time.
  if (db == nullptr || queue == waitingByUrl.end() || !queue->second.head ||
      queue->second.head->id != posted.id)
    return false;
  Entry& head = *queue->second.head;
  const long long id = static_cast<long long>(head.id);

  if (result.succeeded()) {
    head.settle = Entry::Settle::kRemove;
    ++head.attempts;
    // Copied before settleHead, because advance resets or erases the head that `head` refers to.
    const std::string kind = head.kind;
    const uint32_t attempts = head.attempts;
    std::string dbError;
    std::string readError;
    const bool left = settleHead(queue, now(), dbError, readError);
    const size_t waitingNow = waitingCount;
    lock.unlock();
    logDelivered(kind, id, posted.request.url, attempts, waitingNow);
    if (!left) {
      appLog(WARNING, this, component, kFunction,
             "Delivered document %lld not removed: %s; the documents after it for %s wait until it is", id,
             dbError.c_str(), posted.request.url.c_str());
      return false;
    }
    logUnreadHead(posted.request.url, readError);
    return true;
  }

  const uint64_t nowUs = now();
  ++head.attempts;
  const std::string reason = failureText(result);
  // Clamped to 0 when the clock reads earlier than the creation time, so the age cannot wrap
  // around.
  const uint64_t ageUs = nowUs > head.createdUs ? nowUs - head.createdUs : 0;
  // Once the age reaches maxAgeUs the document is given up on and buried rather than rescheduled.
  if (ageUs >= settings.maxAgeUs) {
    head.settle = Entry::Settle::kBury;
    head.lastError = reason;
    const std::string kind = head.kind;
    const uint32_t attempts = head.attempts;
    std::string dbError;
    std::string readError;
    const bool left = settleHead(queue, nowUs, dbError, readError);
    lock.unlock();
    logDead(kind, id, posted.request.url, attempts, ageUs, reason);
    if (!left) {
      appLog(WARNING, this, component, kFunction,
             "Dead document %lld not marked: %s; the documents after it for %s wait until it is", id,
             dbError.c_str(), posted.request.url.c_str());
      return false;
    }
    logUnreadHead(posted.request.url, readError);
    return true;
  }

  // The next attempt is derived from the creation time and the attempt count.
  head.nextAttemptUs = scheduleAfterFailure(head.createdUs, head.attempts, nowUs);
  Statement reschedule(
      db, "UPDATE webhook_outbox SET attempts = ?, next_attempt_us = ?, last_error = ? WHERE id = ?");
  if (reschedule.ok()) {
    reschedule.bindInt(1, head.attempts);
    reschedule.bindInt(2, static_cast<int64_t>(head.nextAttemptUs));
    reschedule.bindText(3, reason);
    reschedule.bindInt(4, head.id);
  }
  // Not fatal: the row keeps its older schedule, which only makes a retry after a restart earlier.
  const bool updated = reschedule.run();
  const uint32_t attempts = head.attempts;
  const uint64_t waitUs = head.nextAttemptUs - nowUs;
  const std::string dbError = updated ? "" : sqlite3_errmsg(db);
  lock.unlock();
  logRescheduled(id, posted.request.url, attempts, reason, waitUs);
  if (!updated)
    appLog(WARNING, this, component, kFunction, "Document %lld not rescheduled: %s", id, dbError.c_str());
  return false;
}

// Gives the time until the earliest due head, or 0 when one is already due. Example: at 10,000 µs,
// due times of 12,000 and 9,000 give 0.
uint64_t SQLiteWebhookOutbox::retryWaitUs() const {
  std::lock_guard<std::mutex> lock(outboxLock);
  // Nothing waiting: no wake-up of our own is needed; the base looks again after its longest wait.
  uint64_t waitUs = UINT64_MAX;
  const uint64_t nowUs = now();
  for (const auto& [url, queue] : waitingByUrl) {
    const uint64_t due = queue.dueUs();
    waitUs = std::min(waitUs, due > nowUs ? due - nowUs : 0);
  }
  return waitUs;
}

void SQLiteWebhookOutbox::logUnreadHead(const std::string& url, const std::string& error) const {
  if (error.empty()) return;
  appLog(WARNING, this, component, "retry", "Next waiting document for %s not read (tried again later): %s",
         url.c_str(), error.c_str());
}
