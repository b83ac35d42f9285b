// Base of the per-connection objects the listener creates: one session per accepted connection,
// asked for one request at a time until it says the connection is finished.
//
// Thread safety: a session is used only by its connection's own thread.
#pragma once

#include <memory>

#include "http/http_connection.h"
#include "http/request_params.h"

// What became of one request, and so of the connection.
enum class RequestOutcome {
  kAnswered,        // answered with a self-delimiting response; the next request may follow
  kClose,           // answered without a length, refused, or not answered: close the connection
  kHandedToWorker,  // another thread answers through HTTPConnection::sendResponse; wait for it
  kHandedToWorkerThenClose,  // as kHandedToWorker, but the client asked to close after the answer
};

class HTTPSession {
 public:
  virtual ~HTTPSession() = default;
  // Reads the next request from the connection and handles it.
  virtual RequestOutcome handle_http_request(const std::shared_ptr<HTTPConnection>& connection,
                                             RequestParams& params) = 0;
};
