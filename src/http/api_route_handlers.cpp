// The status and SMS routes of the endpoint, run on the requesting connection's thread. Status
// routes answer from the submit side's counters; SMS routes answer at once (errors, queued
// documents, a store that cannot take them) or hand the request to the HTTP workers, or to the
// store, whose writer answers once the messages are durable.
#include <exception>
#include <memory>
#include <thread>

#include "http/api_documents.h"
#include "http/http_api_endpoint.h"
#include "http/submit_request.h"
#include "log/app_log.h"
#include "log/wall_clock.h"

using nlohmann::json;

namespace {
constexpr const char* kHandler = "handle_http_request";
}  // namespace

RequestOutcome HTTPAPIEndpoint::serveHealth(HTTPConnection& connection) {
  json document;
  try {
    if (!smppClientInitialized) throw std::runtime_error("SMPP Submit Client not initialized");
    const int sessions = submitSide_->connectedSessionCount();
    document = healthDocument(wallClockUs(), sessions, submitSide_->isReady());
  } catch (const std::exception& e) {
    document = healthFailureDocument(e.what());
  }
  sendJSONResponse(connection, document);
  return RequestOutcome::kAnswered;
}

RequestOutcome HTTPAPIEndpoint::serveStatistics(HTTPConnection& connection) {
  json document;
  try {
    if (!smppClientInitialized) throw std::runtime_error("SMPP Submit Client not initialized");
    WorkerStats workers;
    submitSide_->getWorkerStats(workers.current, workers.target, workers.min, workers.max, workers.queueSize);
    const int sessions = submitSide_->connectedSessionCount();
    document = statisticsDocument(sessions, submitSide_->isReady(), workers);
  } catch (const std::exception& e) {
    appLog(WARNING, this, name, kHandler, "Error getting SMPP stats: %s", e.what());
    document = statisticsFailureDocument();
  }
  sendJSONResponse(connection, document);
  return RequestOutcome::kAnswered;
}

RequestOutcome HTTPAPIEndpoint::queueAsync(const std::shared_ptr<HTTPConnection>& connection,
                                           const std::vector<SubmitMessage>& messages, json queuedDocument) {
  // An outcome known at once (queue full, no store) is answered on this loop thread; one that waits
  // for the store's write arrives on the store's thread and is posted back.
  const std::thread::id loopThread = std::this_thread::get_id();
  auto answeredHere = std::make_shared<bool>(false);  // written only on the loop thread
  // The outcome may come after this endpoint is gone (an admission finishing during the stop's
  // final flush): the callback keeps what it logs with, never `this`.
  const void* const logObject = this;
  const char* const logName = name;
  submitSide_->queueMessages(messages, [logObject, logName, connection, loopThread, answeredHere,
                                        queuedDocument = std::move(queuedDocument)](QueueOutcome outcome) {
    switch (outcome) {
      case QueueOutcome::kQueueFull:
        sendJSONResponse(*connection, queueFullDocument(), kStatusServiceUnavailable);
        break;
      case QueueOutcome::kStoreUnavailable:
        appLog(WARNING, logObject, logName, kHandler,
               "Asynchronous request refused: the message store cannot be written");
        sendJSONResponse(*connection, storeUnavailableDocument(), kStatusServiceUnavailable);
        break;
      case QueueOutcome::kQueued:
        sendJSONResponse(*connection, queuedDocument);
        break;
    }
    if (std::this_thread::get_id() == loopThread) {
      *answeredHere = true;
    } else {
      connection->postCompletion(false);
    }
  });
  return *answeredHere ? RequestOutcome::kAnswered : RequestOutcome::kHandedToWorker;
}

RequestOutcome HTTPAPIEndpoint::serveSubmit(const std::shared_ptr<HTTPConnection>& connection, json body,
                                            const std::string& systemId) {
  json document;
  try {
    // Asynchronous messages are stored and wait for a session; only a synchronous caller needs one now.
    if (!smppClientInitialized || (!submitSide_->isReady() && !isAsyncRequest(body))) {
      document = noSessionsDocument();
    } else if (!hasSingleRequestFields(body)) {
      document = validationErrorDocument(kMissingSingleFields);
    } else if (isAsyncRequest(body)) {
      const SubmitMessage message = submitMessageFromJSON(body, systemId, SubmitKeys::kBasic);
      return queueAsync(connection, {message}, queuedSingleDocument(message.destinations.size()));
    } else {
      queueHTTPRequest(generateRequestId(), connection, std::move(body), systemId, false);
      return RequestOutcome::kHandedToWorker;
    }
  } catch (const std::exception& e) {
    appLog(WARNING, this, name, kHandler, "Error processing SMPP submit request: %s", e.what());
    document = internalErrorDocument(e.what());
  }
  sendJSONResponse(*connection, document);
  return RequestOutcome::kAnswered;
}

RequestOutcome HTTPAPIEndpoint::serveBatch(const std::shared_ptr<HTTPConnection>& connection, json body,
                                           const std::string& systemId) {
  json document;
  try {
    // Asynchronous messages are stored and wait for a session; only a synchronous caller needs one now.
    if (!smppClientInitialized || (!submitSide_->isReady() && !isAsyncRequest(body))) {
      document = noSessionsDocument();
    } else if (!hasMessageArray(body)) {
      document = validationErrorDocument(kMissingMessages);
    } else if (isAsyncRequest(body)) {
      std::vector<SubmitMessage> messages;
      if (batchMessagesFromJSON(body, systemId, messages)) {
        return queueAsync(connection, messages, queuedBatchDocument(messages.size()));
      } else {
        document = validationErrorDocument(kIncompleteBatchMessage);
      }
    } else {
      queueHTTPRequest(generateRequestId(), connection, std::move(body), systemId, true);
      return RequestOutcome::kHandedToWorker;
    }
  } catch (const std::exception& e) {
    appLog(WARNING, this, name, kHandler, "Error processing SMPP batch request: %s", e.what());
    document = internalErrorDocument(e.what());
  }
  sendJSONResponse(*connection, document);
  return RequestOutcome::kAnswered;
}
