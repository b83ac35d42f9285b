// The submitting side of a synchronous SMS request, on a worker or (when it need not wait) on the
// loop that read it: check and convert the body, open the pending request, submit every message
// with each sequence number filed before its part is written, then finish the request, which
// answers it at once when no result is outstanding.
#include <exception>

#include "http/api_documents.h"
#include "http/http_api_endpoint.h"
#include "http/submit_request.h"
#include "log/app_log.h"
#include "log/wall_clock.h"

using nlohmann::json;

bool HTTPAPIEndpoint::processHTTPRequest(const QueuedHTTPRequest& q, bool noWait) {
  const std::string& id = q.request_id;
  bool opened = false;
  try {
    if (!smppClientInitialized || !submitSide_->isReady()) {
      postJSONResponse(*q.connection, noSessionsDocument(id));
      return true;
    }
    PendingRequest pending;
    pending.request_id = id;
    pending.connection = q.connection;
    pending.system_id = q.system_id;
    pending.is_batch = q.is_batch;
    std::vector<SubmitMessage> messages;

    if (!q.is_batch) {
      if (!hasSingleRequestFields(q.body)) {
        postJSONResponse(*q.connection, validationErrorDocument(kMissingSingleFields, id));
        return true;
      }
      messages.push_back(submitMessageFromJSON(q.body, q.system_id, SubmitKeys::kFull));
      pending.from = messages.front().source_addr;
      pending.destinations = messages.front().destinations;
      pending.text = messages.front().short_message;
    } else {
      if (!hasMessageArray(q.body)) {
        postJSONResponse(*q.connection, validationErrorDocument(kMissingMessages, id));
        return true;
      }
      if (!batchMessagesFromJSON(q.body, q.system_id, messages)) {
        postJSONResponse(*q.connection, validationErrorDocument(kIncompleteBatchMessage, id));
        return true;
      }
    }

    // The time-out runs from the request's arrival, not from when a worker took it up: with every
    // worker waiting on a slow SMSC, a request queued behind them would otherwise wait for several
    // time-outs in a row before its answer.
    const uint64_t now = wallClockUs();
    pending.created_at = q.queued_at != 0 && q.queued_at < now ? q.queued_at : now;
    // The submit side waits for sessions, windows and throttling pauses no longer than the client does.
    const uint64_t deadlineUs = pending.created_at + timing_.requestTimeoutUs;
    if (deadlineUs <= now) {
      appLog(WARNING, this, name, "processHTTPRequest",
             "Request %s waited %llu ms for a worker: timed out, nothing sent", id.c_str(),
             static_cast<unsigned long long>((now - pending.created_at) / 1000));
      postJSONResponse(*q.connection, timeoutDocument(id));
      return true;
    }
    // Only a single destination can be left whole to a worker: after one went out, the rest must
    // not be sent twice.
    if (noWait && (messages.size() != 1 || messages.front().destinations.size() != 1)) return false;
    if (pending_.addPendingRequest(std::move(pending))) noteNewPendingRequest();
    opened = true;
    SubmitHooks hooks{[this, &id](uint32_t sequenceNumber, const std::string&) {
                        pending_.expectResult(id, sequenceNumber);
                      },
                      [this, &id](uint32_t sequenceNumber) { pending_.cancelResult(id, sequenceNumber); },
                      deadlineUs};
    hooks.noWait = noWait;
    for (const SubmitMessage& message : messages) {
      std::vector<DestinationResult> results =
          submitSide_->sendSMSToSessionsForSystemId(message, q.system_id, hooks);
      if (noWait && results.size() == 1 && results.front().would_wait) {
        pending_.abandon(id);
        return false;
      }
      pending_.recordSubmission(id, results);
    }
    deliver(pending_.finishSubmitting(id));
  } catch (const std::exception& e) {
    appLog(WARNING, this, name, "processHTTPRequest", "Error processing HTTP request %s: %s", id.c_str(), e.what());
    if (opened) pending_.abandon(id);
    postJSONResponse(*q.connection, internalErrorDocument(e.what(), id));
  }
  return true;
}
