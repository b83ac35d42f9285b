// The object behind the HTTP API: the listener (through HTTPServer) and the per-connection
// sessions it creates, plus everything that outlives one request read: the link to the submit
// side, the queue of accepted SMS requests and the four HTTP workers that submit those the loops
// do not submit themselves, the table of requests waiting for submit_sm_resp results with its
// time-out pass, request identifiers and the credential cache.
//
// Answers to requests handed to the workers are posted to the connection's event loop
// (HTTPConnection::postResponse, an eventfd wake-up), so no worker, result callback or time-out
// pass ever waits on a client, and no lock is held while anyone writes to one.
//
// Thread safety: createSession runs on the HTTP listener thread; the route handlers on the event
// loop thread of the requesting connection; everything else is safe from any thread. Locks: queueMutex, the
// pending table's pendingMutex, authMutex and cleanupMutex are each taken alone, except that the clean-up
// thread reads the pending table (pendingMutex) under cleanupMutex; pendingMutex may be taken while the
// submit side holds its pending lock (results arrive that way), never the other way round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/credential_cache.h"
#include "http/endpoint_timing.h"
#include "http/forwarding_branch.h"
#include "http/http_api_endpoint_session.h"
#include "http/http_connection.h"
#include "http/http_responses.h"
#include "http/http_server.h"
#include "http/http_server_limits.h"
#include "http/pending_request_table.h"
#include "http/submit_side.h"

// One accepted SMS request, waiting for a worker.
struct QueuedHTTPRequest {
  std::string request_id;
  std::shared_ptr<HTTPConnection> connection;  // where the answer goes
  nlohmann::json body;                         // the parsed request body
  std::string system_id;                       // of the authenticated credentials
  bool is_batch = false;
  uint64_t queued_at = 0;  // microseconds since the epoch
};

using SubmitSideFactory = std::function<std::shared_ptr<SubmitSide>()>;

inline constexpr int kHTTPWorkerCount = 4;

class HTTPAPIEndpoint : public HTTPServer<HTTPAPIEndpointSession> {
 public:
  const char* const name = "HTTPAPIEndpoint";

  // Clears webserverStopRequested, obtains the submit side, starts the workers and the time-out
  // pass. Tests hand in a stand-in submit side and shorter timing.
  explicit HTTPAPIEndpoint(const HTTPServerLimits& limits = {},
                           ForwardingSettings forwarding = forwardingSettingsFromEnvironment(),
                           EndpointTiming timing = endpointTimingFromEnvironment(),
                           SubmitSideFactory submitSideFactory = processSubmitSide);
  // Stops the time-out pass, then the workers; queued and pending requests get no answer.
  ~HTTPAPIEndpoint() override;
  HTTPAPIEndpoint(const HTTPAPIEndpoint&) = delete;
  HTTPAPIEndpoint& operator=(const HTTPAPIEndpoint&) = delete;

  HTTPAPIEndpointSession* createSession() override;

  // Registers the result callback and starts the submit loop with the configuration file.
  void startSMPPConnections(const std::string& configPath);
  // Tells the submit loop to stop; does not wait for it.
  void stopSMPPConnections();

  // "req_<microseconds>_<counter>", unique within one run.
  std::string generateRequestId();

  // Writes the document with status 200 and a matching Content-length, whole, on the connection.
  // For the connection's own thread; takes only the connection's send lock. False when the client
  // is gone.
  static bool sendJSONResponse(HTTPConnection& connection, const nlohmann::json& document,
                               std::string_view status = kStatusOK);
  // The same from any other thread: handed to the connection's thread, never blocking.
  static void postJSONResponse(HTTPConnection& connection, const nlohmann::json& document);

  // Route handlers, on the connection's thread. The SMS routes get the authenticated system_id.
  RequestOutcome serveHealth(HTTPConnection& connection);
  RequestOutcome serveStatistics(HTTPConnection& connection);
  // The body is taken over (moved into the worker queue), never copied.
  // Stores and queues an asynchronous request's messages, then answers `queuedDocument`, or 503
  // STORE_UNAVAILABLE when they could not be stored. The loop does not wait for the store: the
  // answer is posted when the write is durable, so one sync carries many connections' requests.
  RequestOutcome queueAsync(const std::shared_ptr<HTTPConnection>& connection,
                            const std::vector<SubmitMessage>& messages, nlohmann::json queuedDocument);
  RequestOutcome serveSubmit(const std::shared_ptr<HTTPConnection>& connection, nlohmann::json body,
                             const std::string& systemId);
  RequestOutcome serveBatch(const std::shared_ptr<HTTPConnection>& connection, nlohmann::json body,
                            const std::string& systemId);

  // While no other synchronous request is outstanding, a single message to one destination that an
  // idle session can take now is submitted at once, on the calling loop thread, so nothing stands
  // between reading it and writing its submit_sm; anything else (a batch, several destinations or
  // parts, a busy or paused session) goes to the workers, which may wait for it.
  void queueHTTPRequest(const std::string& requestId, const std::shared_ptr<HTTPConnection>& connection,
                        nlohmann::json body, const std::string& systemId, bool isBatch);
  // Submits the request and answers at once or through the pending table; on a worker. With
  // `noWait` (on a loop thread) it may instead leave it untouched and return false: nothing was
  // sent or answered, because the request would have had to wait.
  bool processHTTPRequest(const QueuedHTTPRequest& request, bool noWait = false);

  // A submit_sm_resp, from the submit side's callback.
  void handleSMPPResponse(uint32_t sequenceNumber, uint32_t status, const std::string& messageId);
  // One pass of the time-out check; the clean-up thread calls it every cleanupIntervalUs.
  void cleanupExpiredRequests();
  // A request entered an empty pending table: the clean-up thread learns of its deadline.
  void noteNewPendingRequest();

  // The submit side's account check, installed by initializeSMPPClient; tests may replace it.
  void setCredentialValidator(CredentialValidator validator) { authCache.setValidator(std::move(validator)); }
  CredentialCache& credentialCache() { return authCache; }
  const ForwardingSettings& forwardingSettings() const { return forwarding_; }
  PendingRequestTable& pendingRequests() { return pending_; }
  bool smppClientReady() const { return smppClientInitialized; }

 private:
  void initializeSMPPClient(const SubmitSideFactory& factory);
  void startHTTPWorkers();
  void stopHTTPWorkers();
  void httpWorkerThread();
  void startCleanupThread();
  void stopCleanupThread();
  void cleanupThreadFunction();

  // Posts a finished request's document to its connection.
  void deliver(const std::optional<ReadyResponse>& ready);

  const ForwardingSettings forwarding_;
  const EndpointTiming timing_;

  bool smppClientInitialized = false;
  std::shared_ptr<SubmitSide> submitSide_;  // set once by the constructor

  std::mutex queueMutex;
  std::condition_variable queueCondition;
  std::deque<QueuedHTTPRequest> requestQueue;  // guarded by queueMutex
  bool workersRunning = false;                 // guarded by queueMutex
  std::vector<std::thread> workers;
  const int workerCount = kHTTPWorkerCount;

  PendingRequestTable pending_{this};
  std::atomic<uint64_t> requestCounter{0};
  CredentialCache authCache;

  std::mutex cleanupMutex;
  std::condition_variable cleanupWake;
  bool cleanupRunning = false;  // guarded by cleanupMutex
  bool cleanupKicked = false;   // a request came into an empty table; guarded by cleanupMutex
  std::thread cleanupThread;
};
