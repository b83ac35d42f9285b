// Puts into an embedded store file a queued message that the file can no longer give back: the
// message is long enough to continue on overflow pages, and those pages are then overwritten.
// Opening the file and counting its rows never read them, so the file opens; reading the
// message's text fails as a damaged disk sector would make it.
//
// Thread safety: none needed; the file must not be open elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "store/sqlite_message_store.h"

inline void addUnreadableMessage(const std::string& path) {
  {
    SQLiteStoreOptions options;
    options.path = path;
    std::string error;
    auto store = SQLiteMessageStore::open(options, error);
    ASSERT_TRUE(store) << error;
    std::vector<uint64_t> ids;
    ASSERT_EQ(store->admit({NewStoredMessage{"acct", "unreadable", std::string(20000, 'u')}}, ids), StoreResult::kOk);
  }
  // Pages 1 to 3 of a new file are the schema, the table and its index; the overflow chain follows.
  constexpr size_t kPage = 4096;
  const auto size = std::filesystem::file_size(path);
  ASSERT_GT(size, 3 * kPage);
  FILE* file = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  const std::string garbage(size - 3 * kPage, '\xff');
  ASSERT_EQ(std::fseek(file, static_cast<long>(3 * kPage), SEEK_SET), 0);
  ASSERT_EQ(std::fwrite(garbage.data(), 1, garbage.size(), file), garbage.size());
  std::fclose(file);
}
