// The one way this service opens an SQLite file for durable data.
#include "store/sqlite_file.h"

#include <sqlite3.h>

#include <mutex>

namespace {

// SQLite keeps allocation statistics under one process-wide mutex unless told not to, before its
// first use; nothing here reads them, and every commit of every store allocates.
void skipMemoryStatistics() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

// The journal mode the file is in after asking for WAL: SQLite answers with the mode it kept, which
// is not WAL where the file system cannot share memory between connections.
bool switchToWAL(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  bool wal = false;
  if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* mode = sqlite3_column_text(statement, 0);
    wal = mode != nullptr && std::string(reinterpret_cast<const char*>(mode)) == "wal";
  }
  sqlite3_finalize(statement);
  return wal;
}

}  // namespace

sqlite3* openSQLiteFile(const std::string& path, int threadingFlag, int busyTimeoutMs, std::string& error) {
  skipMemoryStatistics();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | threadingFlag;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, busyTimeoutMs);
  if (!switchToWAL(db)) {
    error = "cannot use the WAL journal in " + path + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  if (sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = "cannot prepare " + path + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}
