// Base of the per-connection objects the listener creates: one session per accepted connection,
// given one request at a time until it says the connection is finished.
//
// Thread safety: a session is used only by its connection's event loop thread.
#pragma once

#include <memory>

#include "http/request_params.h"

class HTTPConnection;
struct HTTPRequest;
enum class ReadStatus;

// What became of one request, and so of the connection.
enum class RequestOutcome {
  kAnswered,        // answered with a self-delimiting response; the next request may follow
  kClose,           // answered without a length, refused, or not answered: close the connection
  kHandedToWorker,  // another thread answers (HTTPConnection::postResponse or postCompletion)
  kHandedToWorkerThenClose,  // as kHandedToWorker, but the client asked to close after the answer
};

class HTTPSession {
 public:
  virtual ~HTTPSession() = default;
  // Handles the request the loop has read: `status` is kRequest, or kEndOfInput when the client
  // closed before sending a byte of the next request.
  virtual RequestOutcome handle_http_request(const std::shared_ptr<HTTPConnection>& connection,
                                             RequestParams& params, ReadStatus status, HTTPRequest& request) = 0;
};
