// MessageStore: where accepted asynchronous messages live until the SMSC has answered for them, so
// that a stop, a crash or a power loss after the "queued" answer loses none of them.
//
// The unit is one destination of one message with all its parts: the HTTP request's message with
// N destinations becomes N stored messages. A stored message is done when every one of its parts
// got status 0 (the SMSC message id of the last part is kept), failed when one part got a permanent
// status or its time ran out. A multi-part message that was in flight at a crash is sent again whole
// under a new concatenation reference, so parts it had already delivered can arrive twice.
//
// Life of a stored message: queued -> sending (a submit_sm written, its sequence number recorded)
// -> done or failed; a temporary failure puts it back to queued with a time before which it is not
// due. At start-up every queued and sending message is loaded and sent again.
//
// Backend-neutral on purpose: the embedded backend keeps one file per node, a shared one lets
// several nodes take from one queue. Results are values, never exceptions.
//
// Thread safety: every operation of every backend is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

enum class StoredState : int { kQueued = 0, kSending = 1, kDone = 2, kFailed = 3 };

enum class StoreResult {
  kOk,
  kUnavailable,  // nothing was written: the medium refused (disk full, read-only, file removed)
  kTakenElsewhere,  // shared store: another node holds (or finished) the message; drop the local copy
};

// What the caller hands over at admission; the store treats the payload as opaque bytes.
struct NewStoredMessage {
  std::string systemId;     // account to send it on; "" any
  std::string destination;  // for the log lines and the operator's queries
  std::string payload;      // the whole message for this destination, encoded by the submit side
};

struct StoredMessage {
  uint64_t id = 0;
  StoredState state = StoredState::kQueued;
  std::string systemId;
  std::string destination;
  std::string payload;
  uint64_t admittedAtUs = 0;   // microseconds since the epoch
  uint64_t notBeforeUs = 0;    // not due before this; 0 at once
  uint32_t lastStatus = 0;     // the status that failed it or sent it back
  uint32_t lastSequence = 0;   // sequence number of its last submit_sm written
  std::string smscMessageId;   // once done
};

struct StoreCounts {
  uint64_t queued = 0;
  uint64_t sending = 0;
  uint64_t failed = 0;
  uint64_t done = 0;  // still kept, within the retention time
  uint64_t unsent() const { return queued + sending; }
};

// What an asynchronous admission reports: the result and, for kOk, the ids in input order.
using AdmitCallback = std::function<void(StoreResult result, std::vector<uint64_t> ids)>;
// What an asynchronous claim reports.
using ClaimCallback = std::function<void(StoreResult result)>;

class MessageStore {
 public:
  virtual ~MessageStore() = default;

  // Writes every message durably, all of them or none, and only then returns kOk with their ids
  // (in input order). Blocks the caller until the write is on stable storage.
  virtual StoreResult admit(const std::vector<NewStoredMessage>& messages, std::vector<uint64_t>& ids) = 0;
  // The same promise without waiting: `done` runs exactly once, after the write is on stable storage
  // or was refused. A store with a writer of its own calls it on a thread of its own, so a caller
  // that does not block (an event loop) lets many admissions share one sync; the rest run admit()
  // and call it before returning. `done` must be quick and must not wait for this store.
  virtual void admitAsync(std::shared_ptr<const std::vector<NewStoredMessage>> messages, AdmitCallback done) {
    std::vector<uint64_t> ids;
    const StoreResult result = admit(*messages, ids);
    done(result, std::move(ids));
  }
  // Every queued and sending message, oldest first: what a (re)starting node must send. Takes them
  // for this node. kUnavailable when some could not be read: `out` then holds those that could
  // (taken all the same, to be sent) and a later call returns the rest, none of them twice.
  virtual StoreResult claimUnfinished(std::vector<StoredMessage>& out) = 0;

  // Takes a queued message for sending: it is "sending" on stable storage when this returns kOk, so
  // a restart that finds it so knows it may have gone out (and says so when it sends it again).
  virtual StoreResult claimForSending(uint64_t id) = 0;
  // The same promise without waiting, on the terms of admitAsync: `done` runs exactly once, after
  // the claim is on stable storage or was refused, on the store's own thread where it has one (so
  // that claims of callers that do not wait share a sync), else before this returns.
  virtual void claimForSendingAsync(uint64_t id, ClaimCallback done) { done(claimForSending(id)); }

  // State changes after admission. They are recorded in order with the next durable write and do
  // not wait for it: losing the last ones in a crash only makes a message be sent again.
  virtual void markSending(uint64_t id, uint32_t sequenceNumber) = 0;
  virtual void markDone(uint64_t id, const std::string& smscMessageId) = 0;
  virtual void markFailed(uint64_t id, uint32_t status) = 0;
  virtual void requeue(uint64_t id, uint64_t notBeforeUs, uint32_t status) = 0;
  // Waits until every change asked for before this call is on stable storage (tests, shutdown).
  virtual StoreResult flush() = 0;

  // One message by id; false when it is unknown (never admitted, or done and past retention). A
  // shared store keeps a finished message's payload no longer: memory is what it has least of.
  virtual bool find(uint64_t id, StoredMessage& out) = 0;
  // Counts as of the last durable write; cheap, for every request if need be.
  virtual StoreCounts counts() = 0;
  // False once a write failed, until one succeeds again.
  virtual bool available() = 0;

  // The receive side's lookup for a delivery receipt: the done message the SMSC gave this id on the
  // account. False when unknown (not done, past retention, or a backend that does not index it).
  virtual bool findBySmscId(const std::string& systemId, const std::string& smscMessageId, StoredMessage& out) {
    (void)systemId;
    (void)smscMessageId;
    (void)out;
    return false;
  }

  // Shared stores: several nodes take from one queue. Messages admitted by any node reach this one
  // only through takeDue; claimUnfinished returns only what this node itself held before a restart,
  // and claimForSending answers kTakenElsewhere for a message another node took over meanwhile.
  virtual bool shared() const { return false; }
  // Takes up to `max` messages of the given accounts ("" for messages of any account) for this
  // node: new ones, and ones whose holder stopped renewing its hold (a dead node). Each is held by
  // this node until markDone, markFailed or requeue. Oldest first within an account.
  virtual StoreResult takeDue(const std::vector<std::string>& accounts, size_t max, std::vector<StoredMessage>& out) {
    (void)accounts;
    (void)max;
    out.clear();
    return StoreResult::kOk;
  }
};
