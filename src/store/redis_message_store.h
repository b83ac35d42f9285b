// RedisMessageStore: the shared MessageStore. Several gateway nodes admit into one Redis server and
// take from one queue, so a node that dies leaves its messages to the others.
//
// Layout (every key under "relvane:"):
//   next-id                  INCRBY source of the ids
//   msg:<id>                 hash: state, systemId, destination, admittedAt, notBefore, lastStatus,
//                            lastSequence, smscMessageId, entry (its stream entry while unfinished)
//   stream:<systemId>        one stream per account, one consumer group "senders"; each node reads
//                            as consumer <node id>. Entries written at admission are {id,
//                            destination, admittedAt, payload}, those of a requeue {id, payload}.
//                            The payload lives only there: the hash stays small enough for Redis's
//                            compact encoding (about a quarter of the memory while a finished
//                            message is kept), and a node taking a new entry needs no other read.
//                            A finished message's payload is gone with its trimmed entry. Entries
//                            of the earlier layout ({id}, payload in the hash) are still read.
//   accounts                 set of the account names that have a stream
//   counts                   hash: queued, sending (kept by every state change)
//   done, failed             sorted sets id -> time (ms), for the counts within the retention
//   smsc:<systemId>:<smscId> the id of a done message, expiring with it
//   sweep-lease              SET NX PX by the node sweeping for messages past the maximum age
//
// Admission is one script, one round trip: it takes the ids from next-id, stores the hashes, adds
// the stream entries and the counts, all or nothing. Asynchronous admissions wait for the admitter
// thread, which stores every admission waiting at that moment with one script call.
//
// Claims: claimForSendingAsync queues its claim for the claimer thread, which claims every message
// waiting at that moment with one script call (each claim checked and answered on its own) and
// calls each caller's `done`; claimForSending waits for that. Redis's CPU is what limits several
// nodes on one server, and most of it went to starting one script per claim.
//
// Durability: admit returns kOk once Redis has executed the script that stores the hashes and
// adds the stream entries. With "appendonly yes" and "appendfsync always" that answer means the
// admission is on the server's disk; with "everysec", at most the last second is lost when the
// server's machine (not just the process) fails. No replica is waited for.
//
// Holding: an entry read by a node is pending for it in the group. The node renews its hold (XCLAIM
// to itself) every claimIdle/3; an entry idle longer than claimIdle is taken over by a node asking
// for due messages (XAUTOCLAIM), which each node does for an account at least every claimIdle/4
// (every second at most) while it takes. Entries are acknowledged only when their message is
// done or failed, and trimmed from the stream once every older entry is acknowledged too; a requeue
// acknowledges (and deletes) the old entry and adds a new one so that any node may take it.
//
// State changes (markSending, markDone, markFailed, requeue) are queued for a writer thread and
// never wait for Redis; while Redis is unreachable, or refuses writes for a while (out of memory, a
// read-only replica, a server still loading), they wait in memory and are written when it takes
// them. The writer gathers them for 2 ms between passes (not when flushing or stopping). It also
// renews the holds.
//
// Maximum age: a message whose account no node serves would otherwise wait forever. Every
// maxAgeSweepInterval the writer of whichever node gets the sweep lease fails the messages admitted
// longer than maxAge ago that no live node holds (pending entries idle past claimIdle count as not
// held). The check and the change are one script, so a message fails once however many nodes sweep.
// A node that holds a message fails it itself when it sees it is too old.
//
// Thread safety: every public operation is safe from any thread. changeLock, heldLock, countsLock,
// groupsLock and the queue locks of the admitter and the claimer are each taken alone, and none is
// held while waiting for a connection of the pool. A caller, the admitter and the claimer each lease
// at most one connection of callerConnections at a time (writerConnection is the writer thread's
// only). claimForSending blocks its caller until the claimer answers (within the command timeout) or
// the store stops; admitAsync and claimForSendingAsync never block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/batching_thread.h"
#include "store/message_store.h"
#include "store/redis_connection.h"

inline constexpr const char* kStoreVariable = "RELVANE_STORE";
inline constexpr const char* kStoreClaimIdleVariable = "RELVANE_STORE_CLAIM_IDLE_S";
inline constexpr const char* kNodeIdVariable = "RELVANE_NODE_ID";
inline constexpr uint64_t kDefaultStoreClaimIdleS = 30;
// Threads of the admitter and of the claimer each: with two, what arrives while one call is with
// the server goes out at once (see BatchingThread).
inline constexpr size_t kBatchingThreads = 2;
// Connections of a node for admissions, claims and reads. The callers that can be in the store at
// once are the admitter's and the claimer's threads, the submit side taking due messages (and
// synchronous admissions, which are rare), and the receive side looking up receipts: this lets
// each have its own at the same time without multiplying the server's clients per node.
inline constexpr size_t kCallerConnections = 2 * kBatchingThreads + 2;

struct RedisStoreOptions {
  RedisConnectionOptions connection;
  std::string nodeId;                            // consumer name of this node in every group
  uint64_t claimIdleUs = 30000000;               // an entry not renewed this long is taken over
  uint64_t doneRetentionUs = 600000000ULL;       // done messages (and their SMSC id) are kept this long
  uint64_t failedRetentionUs = 604800000000ULL;  // failed ones this long
  uint64_t maxAgeUs = 86400000000ULL;            // an unsent message fails this long after admission
  uint64_t maxAgeSweepIntervalUs = 5000000;      // how often a node looks for such messages
};

// The node id: RELVANE_NODE_ID, or hostname:pid when unset or empty.
std::string nodeIdFromEnvironment();
// RELVANE_STORE_CLAIM_IDLE_S, positive seconds; false, with `error`, when set but malformed.
bool claimIdleUsFromEnvironment(uint64_t& claimIdleUs, std::string& error);

class RedisMessageStore : public MessageStore {
 public:
  const char* const component = "RedisMessageStore";

  // Connects (an unreachable server is an error here, not later) and starts the writer; null, with
  // `error` saying why, when Redis cannot be reached or refuses the login.
  static std::unique_ptr<RedisMessageStore> open(const RedisStoreOptions& options, std::string& error);
  // Writes the changes already asked for (as long as Redis answers within a bound), then stops.
  // The entries it holds stay pending for its node id: a restart under the same id resumes them,
  // others take them over after the claim time.
  ~RedisMessageStore() override;
  RedisMessageStore(const RedisMessageStore&) = delete;
  RedisMessageStore& operator=(const RedisMessageStore&) = delete;

  StoreResult admit(const std::vector<NewStoredMessage>& messages, std::vector<uint64_t>& ids) override;
  // Queued for the admitter thread, which stores every admission waiting at that moment with one
  // script call and calls each `done` on its own thread once Redis answered (at once, on the
  // caller's thread, once the store is stopping).
  void admitAsync(std::shared_ptr<const std::vector<NewStoredMessage>> messages, AdmitCallback done) override;
  StoreResult claimUnfinished(std::vector<StoredMessage>& out) override;
  // Waits for the claimer's next script call; kUnavailable at once once the store is stopping.
  StoreResult claimForSending(uint64_t id) override;
  // Queued for the claimer, which calls `done` on its own thread once Redis answered; kTakenElsewhere
  // (for a message this node does not hold) and kUnavailable (once stopping) on the caller's thread.
  void claimForSendingAsync(uint64_t id, ClaimCallback done) override;
  void markSending(uint64_t id, uint32_t sequenceNumber) override;
  void markDone(uint64_t id, const std::string& smscMessageId) override;
  void markFailed(uint64_t id, uint32_t status) override;
  void requeue(uint64_t id, uint64_t notBeforeUs, uint32_t status) override;
  StoreResult flush() override;
  bool find(uint64_t id, StoredMessage& out) override;
  StoreCounts counts() override;
  bool available() override;
  bool findBySmscId(const std::string& systemId, const std::string& smscMessageId,
                    StoredMessage& out) override;
  bool shared() const override { return true; }
  StoreResult takeDue(const std::vector<std::string>& accounts, size_t max,
                      std::vector<StoredMessage>& out) override;

  // Messages this node holds now; for tests and the stats line.
  size_t heldCount();
  // Stops renewing holds, as a node that died would; for tests.
  void stopHeartbeatForTest() { heartbeatStopped_.store(true); }
  const std::string& nodeId() const { return options_.nodeId; }

 private:
  enum class ChangeKind { kSending, kDone, kFailed, kRequeue };
  struct Change {
    ChangeKind kind = ChangeKind::kSending;
    uint64_t id = 0;
    uint64_t number = 0;  // sequence number, status, or not-before time (us) by kind
    std::string text;     // SMSC message id
  };
  // Where this node's hold on a message is: its account's stream and the entry, and when (steady
  // clock, before asking) the node got the entry; 0 when not known.
  struct Held {
    std::string systemId;
    std::string entry;
    uint64_t sinceUs = 0;
  };

  // One admission as a script call, and the accounts whose groups it needs.
  struct Admission {
    std::vector<std::string> command;
    std::vector<std::string> accounts;
  };
  struct WaitingAdmission {
    std::shared_ptr<const std::vector<NewStoredMessage>> messages;
    AdmitCallback done;
  };
  struct WaitingClaim {
    uint64_t id = 0;
    Held where;
    ClaimCallback done;
  };

  explicit RedisMessageStore(RedisStoreOptions options);
  Admission admissionFor(const std::vector<NewStoredMessage>& messages) const;
  // The ids of `count` admitted messages from the script's answer, or kUnavailable (logged).
  StoreResult admissionResult(size_t count, const RedisReply& reply, std::vector<uint64_t>& ids);
  // Admitter thread: stores the waiting admissions with one script call and tells each caller.
  void admitBatch(std::vector<WaitingAdmission>& batch);
  // Claimer thread: claims the waiting messages with one script call and answers each caller.
  void claimBatch(std::vector<WaitingClaim>& batch);
  void post(Change change);
  void writerThread();
  // Writer thread. Runs the changes in one pipeline; false when Redis did not answer (keep them).
  bool writeChanges(const std::vector<Change>& changes);
  // False when Redis refused or did not answer a renewal: some holds were not renewed.
  bool renewHolds();
  // Writer thread. Fails the messages past the maximum age that no live node holds, if this node
  // gets the sweep lease.
  void sweepOldMessages();
  // Scripts go as EVALSHA when loaded at open, and again whole when Redis answers NOSCRIPT. Same
  // contract as RedisConnection::command and ::pipeline.
  std::vector<std::string> bySha(const std::vector<std::string>& argv) const;
  bool runScript(RedisConnection& connection, const std::vector<std::string>& argv, RedisReply& reply);
  bool runScripts(RedisConnection& connection, const std::vector<std::vector<std::string>>& commands,
                  std::vector<RedisReply>& replies);
  // Creates the account's group unless this instance already did; caller's connection.
  bool ensureGroup(RedisConnection& connection, const std::string& systemId);
  void forgetGroup(const std::string& systemId);
  // One stream entry as read; defined with the reading code.
  struct StreamEntry;
  // Stream entries [[entryId, [field, value, ...]], ...] as read (see StreamEntry).
  static void parseEntries(const RedisReply& reply, std::vector<StreamEntry>& entries);
  // claimUnfinished's reading: this node's pending entries of every account, held and added to
  // `out`; on a failure, `out` keeps what was held before it.
  StoreResult readOwnPendingEntries(std::vector<StoredMessage>& out);
  // What holdEntries does with an entry this node already holds: hand its message out again
  // (claimUnfinished, which answers with every message held), or only renew the hold (taking
  // due messages, where the copy handed out first is still on its way).
  enum class Rehold { kHandOut, kRenewOnly };
  // Holds the unfinished messages of the given stream entries and acknowledges the entries whose
  // message is gone or finished. `unread`: the entries were delivered for the first time (new ones),
  // so their messages are queued and an entry written at admission is all a sender needs; the
  // other entries' hashes are read.
  bool holdEntries(RedisConnection& connection, const std::string& systemId,
                   const std::vector<StreamEntry>& entries, uint64_t sinceUs, bool unread, Rehold rehold,
                   std::vector<StoredMessage>& out);

  const RedisStoreOptions options_;
  RedisConnectionPool callerConnections;          // admit, claims, reads
  RedisConnection writerConnection;               // writer thread only
  std::map<std::string, std::string> scriptShas;  // digest by script text; filled by open, read-only after

  std::mutex groupsLock;
  std::set<std::string> groupsKnown;  // accounts whose group exists; guarded by groupsLock
  // Where XAUTOCLAIM goes on for an account, and not before when.
  struct ClaimWalk {
    std::string cursor;
    uint64_t notBeforeUs = 0;  // steady clock
  };
  std::map<std::string, ClaimWalk> claimCursors;  // by account; guarded by groupsLock

  std::mutex heldLock;
  std::map<uint64_t, Held> held;  // by id; guarded by heldLock

  std::mutex countsLock;
  StoreCounts lastCounts;  // the last counts read, answered while Redis is away; guarded by countsLock

  std::mutex changeLock;
  std::condition_variable changeReady;
  std::condition_variable changesWritten;
  std::deque<Change> changes;  // guarded by changeLock
  uint64_t postedCount = 0;    // changes posted so far; guarded by changeLock
  uint64_t writtenCount = 0;   // changes written (or dropped as refused) so far; guarded by changeLock
  bool stopping = false;       // guarded by changeLock
  int flushWaiters = 0;        // callers of flush() waiting now; guarded by changeLock

  bool changesRefused = false;  // the last pass was refused for a while; writer thread only
  std::atomic<bool> heartbeatStopped_{false};
  std::atomic<bool> writeRefused_{false};  // Redis answered an admission with an error (out of memory)
  std::thread writer;
  // Last, so that they stop before anything their calls use goes away.
  BatchingThread<WaitingAdmission> admitter;
  BatchingThread<WaitingClaim> claimer;
};
