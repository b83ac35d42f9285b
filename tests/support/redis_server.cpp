#include "support/redis_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

int pickFreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool RedisServer::installed() { return access(kRedisServerProgram, X_OK) == 0; }

RedisServer::RedisServer() = default;

RedisServer::~RedisServer() { stop(); }

bool RedisServer::start(std::string& error) {
  // A port picked free may be taken by someone else before the server binds it: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    bool samePort = port_ != 0;
    if (!samePort) port_ = pickFreeTcpPort();
    ChildOptions options;
    options.program = kRedisServerProgram;
    options.args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "yes",
                    "--appendfsync", "always", "--dir", dir_.path(), "--daemonize", "no"};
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
    if (samePort) usleep(200000);
    else port_ = 0;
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
