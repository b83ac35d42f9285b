// ShardedMessageStore: several embedded stores (one file each) behind one MessageStore, so that
// their syncs run side by side. A disk that takes milliseconds per sync bounds one file to a few
// hundred commits a second; with group commit each commit carries every admission then waiting, so
// the rate of one file is (waiting admissions) x (commits per second). Files synced in parallel
// multiply the second factor.
//
// Each admission (a whole request) goes to one shard, so it stays all or nothing; a shard that
// refuses passes it to the next, so the store is unavailable only when every shard is. Admissions
// stay on one shard while its writer keeps up, because every commit costs its pages and its sync
// whatever it carries: on a disk that syncs in a fraction of a millisecond, spreading them over
// every shard made four small commits where one would do. Once that writer has been on one batch
// for longer than kShardSpillAfterUs (the disk is slow now), they move to the shard that has been
// busy the shortest time, so slow syncs still run side by side. Ids
// carry their shard in the low byte. Shard 0 is the configured path itself (other tables of the
// service live there); shard k is "<path>.k". The count is fixed: a restart must find every file.
//
// Thread safety: every operation is safe from any thread (the shards are). handOnLock is taken alone;
// unfinishedLock before a shard's own locks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "store/sqlite_message_store.h"

inline constexpr size_t kStoreShards = 4;
inline constexpr uint64_t kShardSpillAfterUs = 2000;

// The shard for the next admission: `preferred` while it has been busy no longer than the spill
// time, else the one busy the shortest time (the first such after `preferred`). A shard that cannot
// be written counts as busy for ever.
size_t chooseShard(size_t preferred, std::span<const uint64_t> busyForUs);

class ShardedMessageStore : public MessageStore {
 public:
  // Opens every shard; null, with `error` saying which and why, when one cannot be opened.
  static std::unique_ptr<ShardedMessageStore> open(const SQLiteStoreOptions& options, std::string& error,
                                                   size_t shards = kStoreShards);

  // Stops handing refused admissions on, then closes every shard (each finishes what it was given).
  ~ShardedMessageStore() override;

  StoreResult admit(const std::vector<NewStoredMessage>& messages, std::vector<uint64_t>& ids) override;
  // `done` runs on the completion thread of the shard that stored the request, or of the last that
  // refused it.
  void admitAsync(std::shared_ptr<const std::vector<NewStoredMessage>> messages, AdmitCallback done) override;
  StoreResult claimUnfinished(std::vector<StoredMessage>& out) override;
  StoreResult claimForSending(uint64_t id) override;
  void claimForSendingAsync(uint64_t id, ClaimCallback done) override;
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
  // The shard for the next admission (see chooseShard); it becomes the preferred one.
  size_t nextAdmissionShard();
  // The shard an id belongs to, and its id there; null for an id no shard gave out.
  SQLiteMessageStore* shardOf(uint64_t id, uint64_t& localId);
  // Offers the request to shard (first + attempt) and, when it refuses, to the next.
  void admitFrom(size_t first, size_t attempt, std::shared_ptr<const std::vector<NewStoredMessage>> messages,
                 AdmitCallback done);

  // A refusal is handed on from a shard's completion thread, so the destructor waits for those in
  // progress and makes later ones report the refusal instead of touching a closed shard. Declared
  // before shards_: they outlive the shards' own last callbacks.
  std::mutex handOnLock;
  std::condition_variable handOnsFinished;
  size_t handOnsRunning = 0;  // guarded by handOnLock
  bool closing = false;       // guarded by handOnLock
  const std::vector<std::unique_ptr<SQLiteMessageStore>> shards_;
  std::mutex unfinishedLock;
  std::vector<bool> unfinishedTaken_;  // per shard: claimUnfinished has read it; guarded by unfinishedLock
  std::atomic<size_t> preferredShard_{0};
};
