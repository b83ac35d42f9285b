// Lifecycle of the endpoint core: the submit side link, the request queue and its workers, the
// time-out pass, identifiers and the response writers.
#include "http/http_api_endpoint.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "config/stop_flags.h"
#include "http/http_responses.h"
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "thread/thread_name.h"

// The submit side and credential validator are set up before the workers and the time-out thread
// start, so neither thread can run before submitSide_ is assigned.
HTTPAPIEndpoint::HTTPAPIEndpoint(const HTTPServerLimits& limits, ForwardingSettings forwarding,
                                 EndpointTiming timing, SubmitSideFactory submitSideFactory)
    : HTTPServer<HTTPAPIEndpointSession>(limits), forwarding_(std::move(forwarding)), timing_(timing) {
  webserverStopRequested.store(false);
  initializeSMPPClient(submitSideFactory);
  startHTTPWorkers();
  startCleanupThread();
}

// The time-out thread is joined before the workers, so nothing posts expired answers while the
// workers are being stopped.
HTTPAPIEndpoint::~HTTPAPIEndpoint() {
  stopCleanupThread();
  stopHTTPWorkers();
  // The submit loop may outlive this object; it must not call back into it. Replacing the
  // callback waits for a call in progress, which runs under the submit side's pending lock.
  if (smppClientInitialized) submitSide_->setResponseCallback({});
}

HTTPAPIEndpointSession* HTTPAPIEndpoint::createSession() {
  // The session gets the server limits, and its parent pointer is set before it is returned.
  auto* session = new HTTPAPIEndpointSession(limits());
  appLog(INFO, this, name, "createSession", "createSession: created session=%p, setting parent=%p",
         static_cast<void*>(session), static_cast<void*>(this));
  session->setParentEndpoint(this);
  return session;
}

void HTTPAPIEndpoint::initializeSMPPClient(const SubmitSideFactory& factory) {
  try {
    submitSide_ = factory();
    // A factory that returns null counts as a failure. No validator is installed then, so every
    // credential check answers false.
    if (!submitSide_) throw std::runtime_error("no submit client");
    // The validator keeps its own shared_ptr copy of the submit side, so the credential check does
    // not reach through the endpoint.
    std::shared_ptr<SubmitSide> side = submitSide_;
    authCache.setValidator([side](const std::string& systemId, const std::string& password) {
      return side->checkCredentials(systemId, password);
    });
    smppClientInitialized = true;
    appLog(INFO, this, name, "initializeSMPPClient", "SMPP Submit Client initialized successfully");
  } catch (const std::exception& e) {
    appLog(WARNING, this, name, "initializeSMPPClient", "Failed to initialize SMPP Submit Client: %s", e.what());
    smppClientInitialized = false;
  }
}

void HTTPAPIEndpoint::startSMPPConnections(const std::string& configPath) {
  if (!smppClientInitialized) {
    appLog(WARNING, this, name, "startSMPPConnections", "SMPP Submit Client not initialized, cannot start connections");
    return;
  }
  try {
    // The callback captures this; the destructor replaces it with an empty one before the endpoint
    // goes away.
    submitSide_->setResponseCallback([this](uint32_t sequenceNumber, uint32_t status, const std::string& messageId) {
      handleSMPPResponse(sequenceNumber, status, messageId);
    });
    submitSide_->startSessionThread(configPath);
    appLog(INFO, this, name, "startSMPPConnections", "SMPP Submit Client connections started with config: %s",
           configPath.c_str());
  } catch (const std::exception& e) {
    appLog(WARNING, this, name, "startSMPPConnections", "Failed to start SMPP Submit Client connections: %s", e.what());
  }
}

void HTTPAPIEndpoint::stopSMPPConnections() {
  if (!smppClientInitialized) return;
  try {
    submitSide_->stop();
    appLog(INFO, this, name, "stopSMPPConnections", "SMPP Submit Client connections stopped");
  } catch (const std::exception& e) {
    appLog(WARNING, this, name, "stopSMPPConnections", "Error stopping SMPP Submit Client connections: %s", e.what());
  }
}

void HTTPAPIEndpoint::startHTTPWorkers() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    // workersRunning is set before any thread starts, or a worker could see it false and return at
    // once.
    workersRunning = true;
  }
  for (int i = 0; i < workerCount; ++i) workers.emplace_back(&HTTPAPIEndpoint::httpWorkerThread, this);
  appLog(INFO, this, name, "startHTTPWorkers", "Started %d HTTP worker threads", workerCount);
}

void HTTPAPIEndpoint::stopHTTPWorkers() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    workersRunning = false;
  }
  // Clearing the flag under queueMutex and then notifying all workers wakes each waiting worker,
  // so every join returns.
  queueCondition.notify_all();
  for (std::thread& worker : workers) worker.join();
  workers.clear();
  appLog(INFO, this, name, "stopHTTPWorkers", "Stopped HTTP worker threads");
}

void HTTPAPIEndpoint::httpWorkerThread() {
  nameThisThread("http-worker");
  while (true) {
    QueuedHTTPRequest request;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      // The predicate covers spurious wake-ups, and a stop request ends the wait even with an
      // empty queue.
      queueCondition.wait(lock, [this] { return !requestQueue.empty() || !workersRunning; });
      if (!workersRunning) return;  // what is still queued is dropped with the endpoint
      request = std::move(requestQueue.front());
      requestQueue.pop_front();
    }
    processHTTPRequest(request);
  }
}

void HTTPAPIEndpoint::queueHTTPRequest(const std::string& requestId, const std::shared_ptr<HTTPConnection>& connection,
                                       nlohmann::json body, const std::string& systemId, bool isBatch) {
  QueuedHTTPRequest request{requestId, connection, std::move(body), systemId, isBatch, wallClockUs()};
  appLog(INFO, this, name, "queueHTTPRequest", "HTTP request queued: %s for system_id: %s", requestId.c_str(),
         systemId.c_str());
  // With no other synchronous request outstanding, the hand-off to a worker and its wake-up are
  // most of this one's latency. Under load they are not: the workers then write several submit_sm
  // at a time, and the loops are better left to reading.
  if (!isBatch && submitSide_ && submitSide_->sendsWithoutWaiting() && pending_.size() == 0 &&
      processHTTPRequest(request, true)) {
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    requestQueue.push_back(std::move(request));
  }
  // One worker is woken per queued request.
  queueCondition.notify_one();
}

void HTTPAPIEndpoint::startCleanupThread() {
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    cleanupRunning = true;
  }
  cleanupThread = std::thread(&HTTPAPIEndpoint::cleanupThreadFunction, this);
  appLog(INFO, this, name, "startCleanupThread", "Started HTTP request cleanup thread");
}

void HTTPAPIEndpoint::stopCleanupThread() {
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    cleanupRunning = false;
  }
  cleanupWake.notify_all();
  if (cleanupThread.joinable()) cleanupThread.join();
  appLog(INFO, this, name, "stopCleanupThread", "Stopped HTTP request cleanup thread");
}

namespace {
// Minimum gap between two time-out passes when the next deadline is close or already past.
constexpr uint64_t kCleanupMinSpacingUs = 10000;
}  // namespace

void HTTPAPIEndpoint::cleanupThreadFunction() {
  nameThisThread("http-sweeper");
  std::unique_lock<std::mutex> lock(cleanupMutex);
  while (cleanupRunning) {
    // The pass runs without cleanupMutex, so noteNewPendingRequest is not held up by a long sweep.
    lock.unlock();
    try {
      cleanupExpiredRequests();
    } catch (const std::exception& e) {
      appLog(WARNING, this, name, "cleanupThreadFunction", "Error in cleanup thread: %s", e.what());
    }
    lock.lock();
    // Wake at the oldest request's own deadline, not a whole interval later; at most every 10 ms,
    // so a crowd of requests timing out together costs a few passes, not one each.
    uint64_t waitUs = timing_.cleanupIntervalUs;
    // Example: with a 30 s interval and a 60 s time-out, the oldest request is 59.995 s old. The
    // deadline is then 5001 microseconds away, the 10 ms floor raises that to 10000, and the
    // thread sleeps 10 ms.
    if (const std::optional<uint64_t> oldest = pending_.oldestCreatedAt()) {
      const uint64_t deadline = *oldest + timing_.requestTimeoutUs + 1;
      const uint64_t now = wallClockUs();
      waitUs = std::min(waitUs, std::max<uint64_t>(deadline > now ? deadline - now : 0, kCleanupMinSpacingUs));
    }
    // A kick from noteNewPendingRequest ends the wait early so a new deadline is taken into
    // account. The kick is then cleared so the next wait is not cut short.
    cleanupWake.wait_for(lock, std::chrono::microseconds(waitUs), [this] { return !cleanupRunning || cleanupKicked; });
    cleanupKicked = false;
  }
}

void HTTPAPIEndpoint::noteNewPendingRequest() {
  {
    std::lock_guard<std::mutex> lock(cleanupMutex);
    cleanupKicked = true;
  }
  cleanupWake.notify_one();
}

void HTTPAPIEndpoint::cleanupExpiredRequests() {
  // Expired documents are posted, not written, because this runs on the clean-up thread and not on
  // the connection's loop.
  for (const ReadyResponse& expired : pending_.cleanupExpiredRequests(wallClockUs(), timing_.requestTimeoutUs)) {
    postJSONResponse(*expired.connection, expired.document);
  }
}

void HTTPAPIEndpoint::handleSMPPResponse(uint32_t sequenceNumber, uint32_t status, const std::string& messageId) {
  deliver(pending_.handleSMPPResponse(sequenceNumber, status, messageId));
}

void HTTPAPIEndpoint::deliver(const std::optional<ReadyResponse>& ready) {
  // Nothing is sent when the table has no finished request for this result.
  if (!ready) return;
  postJSONResponse(*ready->connection, ready->document);
  appLog(INFO, this, name, "sendHTTPResponse", "HTTP response sent for request: %s",
         ready->requestId.c_str());
}

std::string HTTPAPIEndpoint::generateRequestId() {
  // The counter starts at 1, so the first identifier ends in "_1". The microsecond prefix keeps
  // identifiers apart across runs even though the counter restarts.
  const uint64_t counter = requestCounter.fetch_add(1) + 1;
  return "req_" + std::to_string(wallClockUs()) + "_" + std::to_string(counter);
}

bool HTTPAPIEndpoint::sendJSONResponse(HTTPConnection& connection, const nlohmann::json& document,
                                       std::string_view status) {
  // The document is formatted with the given status and written directly on the calling thread.
  return connection.sendResponse(formatJSONResponse(document, status));
}

void HTTPAPIEndpoint::postJSONResponse(HTTPConnection& connection, const nlohmann::json& document) {
  // Always uses the default status and hands the bytes to the connection's loop instead of writing
  // them.
  connection.postResponse(formatJSONResponse(document));
}
