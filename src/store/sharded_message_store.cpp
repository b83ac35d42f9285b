/*
 * Spreads one message store over several SQLite files, each opened as its own SQLiteMessageStore
 * at the base path or "<path>.<n>". A caller's id packs the shard into its low 8 bits and the
 * shard's own id above them, so every per-message call is routed by shardOf and every id a shard
 * hands out is shifted and tagged. Admissions go to a preferred shard while it is not busy past
 * the spill threshold, and hand on to the next shard when one refuses. The destructor waits for
 * asynchronous hand-ons already under way and refuses new ones.
 */
#include "store/sharded_message_store.h"

#include <algorithm>

#include "log/wall_clock.h"

namespace {
// With 8 bits the mask is 255, so open allows at most 255 shards.
constexpr unsigned kShardBits = 8;
constexpr uint64_t kShardMask = (1u << kShardBits) - 1;
}  // namespace

// Example with busy {0, 5000, 100}, preferred 1, and 5000 past the spill threshold: shard 2 (100)
// beats shard 1, then shard 0 (0) beats shard 2, so 0 is chosen. Ties keep the shard met first
// from preferred.
size_t chooseShard(size_t preferred, std::span<const uint64_t> busyForUs) {
  if (busyForUs.empty()) return 0;
  preferred %= busyForUs.size();
  if (busyForUs[preferred] <= kShardSpillAfterUs) return preferred;
  size_t best = preferred;
  for (size_t step = 1; step < busyForUs.size(); ++step) {
    const size_t shard = (preferred + step) % busyForUs.size();
    if (busyForUs[shard] < busyForUs[best]) best = shard;
  }
  return best;
}

// Shard 0 keeps the configured path itself; shard 3 of "db" is "db.3".
std::string ShardedMessageStore::shardPath(const std::string& path, size_t shard) {
  return shard == 0 ? path : path + "." + std::to_string(shard);
}

std::unique_ptr<ShardedMessageStore> ShardedMessageStore::open(const SQLiteStoreOptions& options, std::string& error,
                                                               size_t shards) {
  std::vector<std::unique_ptr<SQLiteMessageStore>> opened;
  // A shard count of 0 opens one file and anything above 255 opens 255; the first file that fails
  // to open makes the whole open fail with its `error`.
  for (size_t shard = 0; shard < std::clamp<size_t>(shards, 1, kShardMask); ++shard) {
    SQLiteStoreOptions shardOptions = options;
    shardOptions.path = shardPath(options.path, shard);
    auto store = SQLiteMessageStore::open(shardOptions, error);
    if (!store) return nullptr;
    opened.push_back(std::move(store));
  }
  return std::unique_ptr<ShardedMessageStore>(new ShardedMessageStore(std::move(opened)));
}

ShardedMessageStore::ShardedMessageStore(std::vector<std::unique_ptr<SQLiteMessageStore>> shards)
    : shards_(std::move(shards)), unfinishedTaken_(shards_.size(), false) {}

size_t ShardedMessageStore::nextAdmissionShard() {
  const uint64_t nowUs = steadyNowUs();
  // Only the first shards_.size() entries are filled and passed on.
  uint64_t busy[kShardMask + 1];  // open() keeps the count within this
  for (size_t shard = 0; shard < shards_.size(); ++shard) {
    // One that refuses (its file removed, its disk full) would only hand every admission on.
    busy[shard] = shards_[shard]->available() ? shards_[shard]->busyForUs(nowUs) : UINT64_MAX;
  }
  // Racing admissions may each move it; any of their choices is a good one.
  const size_t shard = chooseShard(preferredShard_.load(std::memory_order_relaxed),
                                   std::span<const uint64_t>(busy, shards_.size()));
  // Remembered so that later admissions stay on this shard until it too gets busy.
  preferredShard_.store(shard, std::memory_order_relaxed);
  return shard;
}

SQLiteMessageStore* ShardedMessageStore::shardOf(uint64_t id, uint64_t& localId) {
  const uint64_t shard = id & kShardMask;
  // For example id 0x1203 is local id 0x12 in shard 3.
  localId = id >> kShardBits;
  // Null for an id whose low bits name no shard; the callers below then do nothing or answer kOk.
  return shard < shards_.size() ? shards_[shard].get() : nullptr;
}

StoreResult ShardedMessageStore::admit(const std::vector<NewStoredMessage>& messages, std::vector<uint64_t>& ids) {
  // A shard that refuses (its file gone, its disk full) hands the request to the next.
  const size_t first = nextAdmissionShard();
  // Each shard is tried at most once; `ids` holds the failing shard's answer until the next
  // attempt overwrites it.
  for (size_t attempt = 0; attempt < shards_.size(); ++attempt) {
    const size_t shard = (first + attempt) % shards_.size();
    if (shards_[shard]->admit(messages, ids) != StoreResult::kOk) continue;
    for (uint64_t& id : ids) id = (id << kShardBits) | shard;
    return StoreResult::kOk;
  }
  ids.clear();
  return StoreResult::kUnavailable;
}

void ShardedMessageStore::admitAsync(std::shared_ptr<const std::vector<NewStoredMessage>> messages,
                                     AdmitCallback done) {
  admitFrom(nextAdmissionShard(), 0, std::move(messages), std::move(done));
}

void ShardedMessageStore::admitFrom(size_t first, size_t attempt,
                                    std::shared_ptr<const std::vector<NewStoredMessage>> messages,
                                    AdmitCallback done) {
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(handOnLock);
    // Once every shard has been tried, or the store is closing, the caller gets kUnavailable with
    // no ids.
    refused = closing || attempt >= shards_.size();
    // Counted so that the destructor waits for this call into the shard to return.
    if (!refused) ++handOnsRunning;
  }
  if (refused) {
    done(StoreResult::kUnavailable, {});
    return;
  }
  const size_t shard = (first + attempt) % shards_.size();
  shards_[shard]->admitAsync(messages, [this, first, attempt, shard, messages, done = std::move(done)](
                                           StoreResult result, std::vector<uint64_t> ids) mutable {
    if (result == StoreResult::kOk) {
      for (uint64_t& id : ids) id = (id << kShardBits) | shard;
      done(result, std::move(ids));
    } else {
      // Runs on the shard's callback thread and tries the next shard from the same starting point.
      admitFrom(first, attempt + 1, std::move(messages), std::move(done));
    }
  });
  {
    std::lock_guard<std::mutex> lock(handOnLock);
    --handOnsRunning;
  }
  handOnsFinished.notify_all();
}

ShardedMessageStore::~ShardedMessageStore() {
  std::unique_lock<std::mutex> lock(handOnLock);
  closing = true;
  // The count covers only admitFrom calls under way, not callbacks a shard has yet to run.
  handOnsFinished.wait(lock, [this] { return handOnsRunning == 0; });
}

StoreResult ShardedMessageStore::claimUnfinished(std::vector<StoredMessage>& out) {
  out.clear();
  // One file that cannot be read (a damaged page, an I/O error) holds back only its own messages:
  // the others are sent now, and only the files not read yet are tried by the next call.
  StoreResult result = StoreResult::kOk;
  std::lock_guard<std::mutex> lock(unfinishedLock);
  for (size_t shard = 0; shard < shards_.size(); ++shard) {
    // A shard read once is skipped for good, so its messages are never handed out twice.
    if (unfinishedTaken_[shard]) continue;
    std::vector<StoredMessage> part;
    if (shards_[shard]->claimUnfinished(part) != StoreResult::kOk) {
      result = StoreResult::kUnavailable;
      continue;
    }
    unfinishedTaken_[shard] = true;
    for (StoredMessage& message : part) {
      message.id = (message.id << kShardBits) | shard;
      out.push_back(std::move(message));
    }
  }
  // Oldest first across the shards, as one file would give them.
  std::stable_sort(out.begin(), out.end(), [](const StoredMessage& a, const StoredMessage& b) {
    return a.admittedAtUs < b.admittedAtUs;
  });
  return result;
}

StoreResult ShardedMessageStore::claimForSending(uint64_t id) {
  uint64_t localId = 0;
  SQLiteMessageStore* shard = shardOf(id, localId);
  // An id naming no shard is answered kOk.
  return shard != nullptr ? shard->claimForSending(localId) : StoreResult::kOk;
}

void ShardedMessageStore::claimForSendingAsync(uint64_t id, ClaimCallback done) {
  uint64_t localId = 0;
  SQLiteMessageStore* shard = shardOf(id, localId);
  if (shard == nullptr) {
    done(StoreResult::kOk);
    return;
  }
  shard->claimForSendingAsync(localId, std::move(done));
}

void ShardedMessageStore::markSending(uint64_t id, uint32_t sequenceNumber) {
  uint64_t localId = 0;
  if (SQLiteMessageStore* shard = shardOf(id, localId)) shard->markSending(localId, sequenceNumber);
}

void ShardedMessageStore::markDone(uint64_t id, const std::string& smscMessageId) {
  uint64_t localId = 0;
  if (SQLiteMessageStore* shard = shardOf(id, localId)) shard->markDone(localId, smscMessageId);
}

void ShardedMessageStore::markFailed(uint64_t id, uint32_t status) {
  uint64_t localId = 0;
  if (SQLiteMessageStore* shard = shardOf(id, localId)) shard->markFailed(localId, status);
}

void ShardedMessageStore::requeue(uint64_t id, uint64_t notBeforeUs, uint32_t status) {
  uint64_t localId = 0;
  if (SQLiteMessageStore* shard = shardOf(id, localId)) shard->requeue(localId, notBeforeUs, status);
}

StoreResult ShardedMessageStore::flush() {
  StoreResult result = StoreResult::kOk;
  for (const auto& shard : shards_) {
    // Every shard is flushed even after one fails; any failure makes the result kUnavailable.
    if (shard->flush() != StoreResult::kOk) result = StoreResult::kUnavailable;
  }
  return result;
}

bool ShardedMessageStore::find(uint64_t id, StoredMessage& out) {
  uint64_t localId = 0;
  SQLiteMessageStore* shard = shardOf(id, localId);
  if (shard == nullptr || !shard->find(localId, out)) return false;
  out.id = id;
  return true;
}

StoreCounts ShardedMessageStore::counts() {
  StoreCounts total;
  for (const auto& shard : shards_) {
    const StoreCounts counts = shard->counts();
    total.queued += counts.queued;
    total.sending += counts.sending;
    total.failed += counts.failed;
    total.done += counts.done;
  }
  return total;
}

bool ShardedMessageStore::available() {
  // The store takes admissions while any shard does, since admit hands a refused one on;
  // allShardsAvailable tells whether every shard does.
  return std::any_of(shards_.begin(), shards_.end(), [](const auto& shard) { return shard->available(); });
}

bool ShardedMessageStore::allShardsAvailable() {
  return std::all_of(shards_.begin(), shards_.end(), [](const auto& shard) { return shard->available(); });
}

void ShardedMessageStore::purgeNow() {
  for (const auto& shard : shards_) shard->purgeNow();
}
