// A real redis-server for tests: started in a temporary directory on a free port, with the
// append-only file on, and stoppable and restartable on the same port and data (to test outages and
// what survives a restart).
//
// Thread safety: one RedisServer is driven from one test thread; its url() may be read from any.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

inline constexpr const char* kRedisServerProgram = "/usr/bin/redis-server";

class RedisServer {
 public:
  // False when redis-server is not installed (the tests that need it skip then).
  static bool installed();

  RedisServer();
  ~RedisServer();  // stops the server
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts the server (on the port of the previous start, if any) and waits until it accepts
  // connections; false, with the reason in `error`, if it does not.
  bool start(std::string& error);
  // SIGTERM and wait: the server writes its append-only file and ends.
  void stop();
  // SIGKILL: nothing more is written.
  void kill();
  bool running() const { return process_ != nullptr; }

  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }
  const std::string& directory() const { return dir_.path(); }

  std::vector<std::string> extraArgs;  // added to the command line at the next start

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};
