// An HTTPAPIEndpoint listening on a free port on a thread of its own, stopped and joined on
// destruction the way shutdown does it (webserverStopRequested, then join).
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "config/stop_flags.h"
#include "http/http_api_endpoint.h"

inline HTTPServerLimits fastTestLimits() {
  HTTPServerLimits limits;
  limits.idleTimeoutMs = 2000;
  limits.requestReadTimeoutMs = 2000;
  limits.sendTimeoutMs = 2000;
  limits.acceptWaitMs = 20;
  return limits;
}

class RunningEndpoint {
 public:
  explicit RunningEndpoint(const HTTPServerLimits& limits = fastTestLimits(), ForwardingSettings forwarding = {})
      : endpoint_(limits, std::move(forwarding)) {
    thread_ = std::thread([this] { endpoint_.webserver(0); });
    for (int i = 0; i < 500 && endpoint_.listeningPort() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ~RunningEndpoint() { stop(); }

  // Returns how long the listener took to return.
  std::chrono::milliseconds stop() {
    const auto start = std::chrono::steady_clock::now();
    if (thread_.joinable()) {
      webserverStopRequested = true;
      thread_.join();
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  int port() const { return endpoint_.listeningPort(); }
  HTTPAPIEndpoint& endpoint() { return endpoint_; }

 private:
  HTTPAPIEndpoint endpoint_;
  std::thread thread_;
};
