#include "support/redis_server.h"

#include <unistd.h>

#include <chrono>
#include <csignal>

#include "support/http_stub.h"

bool RedisServer::installed() { return access(kRedisServerProgram, X_OK) == 0; }

RedisServer::RedisServer() = default;

RedisServer::~RedisServer() { stop(); }

bool RedisServer::start(std::string& error) {
  // A port picked free may be taken by someone else before the server binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool samePort = port_ != 0;
    if (!samePort) port_ = unusedLocalPort();
    ChildOptions options;
    options.program = kRedisServerProgram;
    options.args = {"--port",        std::to_string(port_),
                    "--bind",        "127.0.0.1",
                    "--save",        "",
                    "--appendonly",  "yes",
                    "--appendfsync", "always",
                    "--dir",         dir_.path(),
                    "--daemonize",   "no"};
    options.args.insert(options.args.end(), extraArgs.begin(), extraArgs.end());
    options.workingDirectory = dir_.path();
    try {
      process_ = std::make_unique<ChildProcess>(options);
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
    if (process_->waitForStdout("Ready to accept connections", std::chrono::seconds(10))) return true;
    error = "redis-server on port " + std::to_string(port_) + " did not start: " + process_->stdoutText();
    process_.reset();
    // Restarting on the same port: wait for it to be released rather than move elsewhere.
    if (samePort)
      usleep(200000);
    else
      port_ = 0;
  }
  return false;
}

void RedisServer::stop() {
  if (!process_) return;
  process_->sendSignal(SIGTERM);
  process_->waitForExit(std::chrono::seconds(10));
  process_.reset();
}

void RedisServer::kill() {
  if (!process_) return;
  process_->sendSignal(SIGKILL);
  process_->waitForExit(std::chrono::seconds(10));
  process_.reset();
}
