// Opens an SQLite file the way this service keeps durable data in it: created when missing, a WAL
// journal (readers never block the writer), every commit synced to the disk before it returns
// (synchronous=FULL: what a caller was told is stored survives a power cut), and a busy timeout so
// that a second connection to the same file (the message store's and the webhook outbox's) waits
// for the other's write lock instead of failing.
//
// Thread safety: openSQLiteFile may be called from any thread; the handle it returns follows the
// threading mode asked for.
#pragma once

#include <string>

struct sqlite3;

// `threadingFlag` is SQLITE_OPEN_NOMUTEX (the caller serialises every use of the handle) or
// SQLITE_OPEN_FULLMUTEX. Returns the open handle, or null with `error` saying what failed and
// naming `path`; nothing stays open then.
sqlite3* openSQLiteFile(const std::string& path, int threadingFlag, int busyTimeoutMs, std::string& error);
