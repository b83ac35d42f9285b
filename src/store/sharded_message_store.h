// ShardedMessageStore: several embedded stores (one file each) behind one MessageStore, so that
// their syncs run side by side. A disk that takes milliseconds per sync bounds one file to a few
// hundred commits a second; with group commit each commit carries every admission then waiting, so
// the rate of one file is (waiting admissions) x (commits per second). Files synced in parallel
// multiply the second factor.
//
// Each admission (a whole request) goes to one shard, in turn, so it stays all or nothing; a shard
// that refuses passes it to the next, so the store is unavailable only when every shard is. Ids
// carry their shard in the low byte. Shard 0 is the configured path itself (other tables of the
// service live there); shard k is "<path>.k". The count is fixed: a restart must find every file.
//
// Thread safety: every operation is safe from any thread (the shards are).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "store/sqlite_message_store.h"

inline constexpr size_t kStoreShards = 4;

class ShardedMessageStore : public MessageStore {
 public:
  // Opens every shard; null, with `error` saying which and why, when one cannot be opened.
  static std::unique_ptr<ShardedMessageStore> open(const SQLiteStoreOptions& options, std::string& error,
                                                   size_t shards = kStoreShards);

  StoreResult admit(const std::vector<NewStoredMessage>& messages, std::vector<uint64_t>& ids) override;
  StoreResult claimUnfinished(std::vector<StoredMessage>& out) override;
  StoreResult claimForSending(uint64_t id) override;
  void markSending(uint64_t id, uint32_t sequenceNumber) override;
  void markDone(uint64_t id, const std::string& smscMessageId) override;
  void markFailed(uint64_t id, uint32_t status) override;
  void requeue(uint64_t id, uint64_t notBeforeUs, uint32_t status) override;
  StoreResult flush() override;
  bool find(uint64_t id, StoredMessage& out) override;
  StoreCounts counts() override;
  bool available() override;

  // Runs every shard's retention deletion now; for tests.
  void purgeNow();
  // False when any shard cannot be written (available() is true while one can take admissions).
  bool allShardsAvailable();
  static std::string shardPath(const std::string& path, size_t shard);

 private:
  explicit ShardedMessageStore(std::vector<std::unique_ptr<SQLiteMessageStore>> shards);
  // The shard an id belongs to, and its id there; null for an id no shard gave out.
  SQLiteMessageStore* shardOf(uint64_t id, uint64_t& localId);

  const std::vector<std::unique_ptr<SQLiteMessageStore>> shards_;
  std::atomic<size_t> nextShard_{0};
};
