// The requests whose submit_sm PDUs are out, keyed by request id, and which request each sequence
// number belongs to. A request is opened before its first part is sent and every sequence number
// is mapped before any byte of its part leaves, so no result can arrive for an unknown request.
// A result is filed under the sequence number it answers; the document lists the ids per
// destination in part order from the submit side's own record of what was sent where.
//
// Operations that finish a request hand back the connection and the document instead of writing,
// so nobody writes to a client while holding pendingMutex.
//
// Thread safety: safe from any thread; every operation takes pendingMutex alone. Results arrive
// with the submit side's pending lock held, so pendingMutex always comes after it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/http_connection.h"
#include "smpp_tx/submit_message.h"

struct PendingRequest {
  std::string request_id;
  std::shared_ptr<HTTPConnection> connection;  // where the final document goes
  uint64_t created_at = 0;                     // microseconds since the epoch; the time-out counts from it
  std::string from;                            // single request only
  std::vector<std::string> destinations;       // single request only, in request order
  std::string text;                            // single request only
  std::string system_id;
  bool is_batch = false;
  std::vector<uint32_t> sequence_numbers;  // every submit_sm sent for the request, in sending order
  int expected_responses = 0;              // results awaited for the parts sent so far
  int received_responses = 0;
  bool has_error = false;
  std::string error_message;  // the last failure: "SMPP error: <status>"

  bool sending = true;  // the worker is still submitting; the request cannot be complete yet
  std::map<uint32_t, std::string> messageIdBySequence;       // ids of successful results
  std::vector<std::vector<uint32_t>> sequencesByDestination;  // single request: parts sent, in part order
  std::vector<bool> sentWhole;  // single request, by destination: every part was written
};

// A finished request: the document to write and where.
struct ReadyResponse {
  std::string requestId;
  std::shared_ptr<HTTPConnection> connection;
  nlohmann::json document;
};

class PendingRequestTable {
 public:
  // `owner` is the object named in this table's log lines (the endpoint it belongs to).
  explicit PendingRequestTable(const void* owner = nullptr) : owner_(owner) {}

  // Adds the request, still open for submissions (replacing an entry of the same id). True when
  // the table was empty before, so that a clean-up waiting for nothing can be told of a deadline.
  bool addPendingRequest(PendingRequest request);
  // created_at of the oldest request, the first to reach its time-out; none when empty.
  std::optional<uint64_t> oldestCreatedAt() const;

  // Called before the part with `sequenceNumber` is written: one more result to wait for. False
  // when the request is gone (timed out meanwhile); its result will then be ignored.
  bool expectResult(const std::string& requestId, uint32_t sequenceNumber);
  // The part was not written after all: no result will come.
  void cancelResult(const std::string& requestId, uint32_t sequenceNumber);

  // What one call of the submit side did for one message. For a single request the results are
  // those of its destinations, in order. A destination that did not go out completely counts as a
  // failure with its status (69 when none is given).
  void recordSubmission(const std::string& requestId, const std::vector<DestinationResult>& results);

  // The worker has submitted everything, so the number of results to wait for is known (and
  // logged): the request finishes now if no result is outstanding.
  std::optional<ReadyResponse> finishSubmitting(const std::string& requestId);

  // Drops a request that could not be submitted (the worker answers it itself).
  void abandon(const std::string& requestId);

  // One submit_sm_resp. Unknown sequence numbers (queued messages) are ignored.
  std::optional<ReadyResponse> handleSMPPResponse(uint32_t sequenceNumber, uint32_t status,
                                                  const std::string& messageId);

  // Requests older than timeoutUs at nowUs (the age taken as unsigned, so one dated in the future
  // expires too), with their time-out documents, in request-id order.
  std::vector<ReadyResponse> cleanupExpiredRequests(uint64_t nowUs, uint64_t timeoutUs);

  std::size_t size() const;
  std::size_t mappedSequenceCount() const;

 private:
  // Under pendingMutex: the result document, the entry and its mappings removed.
  ReadyResponse completeLocked(std::map<std::string, PendingRequest>::iterator entry);
  void eraseLocked(std::map<std::string, PendingRequest>::iterator entry);

  const void* const owner_;
  mutable std::mutex pendingMutex;
  std::map<std::string, PendingRequest> pendingRequests;  // guarded by pendingMutex
  std::map<uint32_t, std::string> sequenceToRequest;      // guarded by pendingMutex
};

// "SMPP error: " and the status in decimal.
std::string smppErrorText(uint32_t status);
