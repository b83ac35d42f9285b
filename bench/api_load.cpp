// relvane_api_load: drives the HTTP API of a freshly started service against a freshly started
// SMSC simulator and reports requests per second, latency (p50, p99, max) and the submit_sm per
// second the simulator received. Single-destination submissions, synchronous or "async", with
// keep-alive on or off, at a chosen concurrency for a chosen duration.
//
//   relvane_api_load [--concurrency N] [--duration-s S] [--mode sync|async] [--keepalive on|off]
//                    [--binary PATH] [--sim PATH]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

// Read by spawn, so that each child gets this process's whole environment with the extra entries
// appended after it.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

#ifndef RELVANE_SMSC_SIM
// Default simulator executable, kept in Options::sim unless --sim replaces it; RELVANE_BINARY has
// no fallback here, so the build has to define it.
#define RELVANE_SMSC_SIM "smsc_sim"
#endif

// Settings parsed from the command line; the defaults give one synchronous keep-alive client
// running for ten seconds.
struct Options {
  int concurrency = 1;
  int durationS = 10;
  bool async = false;
  bool keepAlive = true;
  std::string binary = RELVANE_BINARY;
  std::string sim = RELVANE_SMSC_SIM;
};

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Binds to port 0 so the kernel picks a port, reads the chosen number back and closes the socket;
// the service is then told to listen on that port.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL turns a peer that has gone
// into a false return instead of a SIGPIPE.
bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads one response with a Content-length (or up to the close); false on error or a 30 s stall.
bool readResponse(int fd, std::string& buffer, std::string& response) {
  char chunk[16384];
  while (true) {
    // Parsing waits until the whole header block is buffered; e.g. a blank line at index 100 and a
    // length of 45 give total = 100 + 4 + 45 = 149 bytes.
    const size_t headEnd = buffer.find("\r\n\r\n");
    if (headEnd != std::string::npos) {
      const size_t at = buffer.find("Content-length: ");
      // The at < headEnd check stops a match in a body or a later response from being taken as
      // this response's header.
      if (at != std::string::npos && at < headEnd) {
        const size_t total = headEnd + 4 + std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
        if (buffer.size() >= total) {
          // Bytes past total stay in buffer for the next call, which matters with keep-alive,
          // where responses can arrive back to back.
          response = buffer.substr(0, total);
          buffer.erase(0, total);
          return true;
        }
      }
    }
    pollfd pfd{fd, POLLIN, 0};
    // A poll error, or 30 s with nothing readable, counts as a failure.
    if (::poll(&pfd, 1, 30000) <= 0) return false;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // On close or a receive error, whatever has been buffered is the response, which is how a body
    // with no recognised length ends; an empty buffer at that point is a failure.
    if (n <= 0) {
      response = buffer;
      buffer.clear();
      return !response.empty();
    }
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// Uses a fresh connection that asks the server to close, and returns only the body; an unreachable
// port or a response with no blank line gives "", which the callers' JSON parse and substring
// search treat as "not yet".
std::string httpGet(int port, const std::string& path) {
  const int fd = connectTo(port);
  if (fd < 0) return "";
  sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
  std::string buffer, response;
  readResponse(fd, buffer, response);
  ::close(fd);
  const size_t headEnd = response.find("\r\n\r\n");
  return headEnd == std::string::npos ? "" : response.substr(headEnd + 4);
}

// Runs args[0] as a path (posix_spawn, not posix_spawnp) in the given directory, with stdout and
// stderr in a truncated logFile and the environment extended by env; returns the child pid, or -1
// when the spawn fails.
pid_t spawn(const std::vector<std::string>& args, const std::string& directory, const std::vector<std::string>& env,
            const std::string& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The file actions run in order in the child, so descriptor 2 is duplicated from the log just
  // opened on 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // argv and envp point into strings owned by args and environment, which outlive the posix_spawn
  // call.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  environment.insert(environment.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Sends SIGTERM and checks for exit every 50 ms for up to 200 rounds (about 10 s), then sends
// SIGKILL and waits, so the child is reaped either way; a pid of 0 or -1 from a failed spawn is
// skipped.
void stopChild(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Answers the service's public-address lookup.
class AddressStub {
 public:
  // Listens on an ephemeral loopback port and answers only the first connection, on a background
  // thread, with a fixed 9-byte body holding 127.0.0.1.
  AddressStub() : port_(0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread uses this, so the object has to stay in place until the destructor joins the
    // thread.
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char request[4096];
      (void)!::recv(client, request, sizeof request, 0);
      sendAll(client, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n127.0.0.1");
      ::close(client);
    });
  }
  // Shutting the listener down makes a thread still blocked in accept return an error and end;
  // without that, join would wait forever when the service never connects.
  ~AddressStub() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// Takes arguments only as name/value pairs; an unknown name gives false. Counts below 1 or
// unparsable become 1, any mode other than async means sync, and any keepalive other than off
// means on.
bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--concurrency") options.concurrency = std::max(1, std::atoi(value.c_str()));
    else if (name == "--duration-s") options.durationS = std::max(1, std::atoi(value.c_str()));
    else if (name == "--mode") options.async = value == "async";
    else if (name == "--keepalive") options.keepAlive = value != "off";
    else if (name == "--binary") options.binary = value;
    else if (name == "--sim") options.sim = value;
    else return false;
  }
  // An odd argc means whole pairs: argc 3 is accepted, while argc 2 (a name with no value) skips
  // the loop and is refused here.
  return argc % 2 == 1;
}

// An unreachable control port, a body that is not JSON or a missing key all give 0.
uint64_t submitsSeen(int controlPort) {
  const nlohmann::json counters = nlohmann::json::parse(httpGet(controlPort, "/counters"), nullptr, false);
  return counters.is_object() ? counters.value("submit_sm_received", uint64_t{0}) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: relvane_api_load [--concurrency N] [--duration-s S] [--mode sync|async] "
                 "[--keepalive on|off] [--binary PATH] [--sim PATH]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  char dirTemplate[] = "/tmp/relvane_load_XXXXXX";
  // The simulator, the service, their config, the ports file and the logs all live in this
  // directory, which is removed at the end of a completed run.
  const std::string dir = ::mkdtemp(dirTemplate);

  // Port 0 lets the simulator choose both of its ports, which it reports through ports.json.
  const pid_t sim = spawn({options.sim, "--port", "0", "--control-port", "0", "--account", "load:secret",
                           "--ports-file", dir + "/ports.json", "--rate-interval-ms", "0"},
                          dir, {}, dir + "/sim.log");
  nlohmann::json ports;
  // Polls every 25 ms, up to 200 times (about 5 s); a missing or half-written file does not parse
  // as an object, so the loop tries again.
  for (int i = 0; i < 200 && !ports.is_object(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream in(dir + "/ports.json");
    std::stringstream text;
    text << in.rdbuf();
    ports = nlohmann::json::parse(text.str(), nullptr, false);
  }
  if (!ports.is_object()) {
    std::fprintf(stderr, "simulator did not start\n");
    stopChild(sim);
    return 1;
  }
  const int controlPort = ports["control_port"].get<int>();
  // Points the one account at the simulator's SMPP port with the credentials the simulator was
  // started with; the file goes into the directory the service is started in.
  const nlohmann::json config = {
      {"hosts", {"127.0.0.1"}},
      {"config", {{"submitIntervalMs", 0}}},
      {"accounts", {{{"smscId", 1}, {"port", ports["smpp_port"]}, {"systemId", "load"}, {"password", "secret"}}}}};
  std::ofstream(dir + "/zelt.conf") << config.dump();

  // Created before the service so that its port can go into RELVANE_PUBLIC_IP_URL.
  AddressStub addressStub;
  const int httpPort = freePort();
  const pid_t service = spawn({options.binary}, dir,
                              {"RELVANE_HTTP_PORT=" + std::to_string(httpPort),
                               "RELVANE_PUBLIC_IP_URL=http://127.0.0.1:" + std::to_string(addressStub.port()) + "/"},
                              dir + "/service.log");
  bool healthy = false;
  // Up to 400 probes 50 ms apart (about 20 s); any body containing the quoted word healthy counts.
  for (int i = 0; i < 400 && !healthy; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    healthy = httpGet(httpPort, "/v1/health").find("\"healthy\"") != std::string::npos;
  }
  if (!healthy) {
    std::fprintf(stderr, "service did not become healthy (see %s)\n", dir.c_str());
    stopChild(service);
    stopChild(sim);
    return 1;
  }

  const std::string body = options.async ? R"({"from":"100","to":"4470","text":"load","async":true})"
                                         : R"({"from":"100","to":"4470","text":"load"})";
  // The same bytes are sent for every request; with keep-alive off the request also asks for
  // Connection: close.
  const std::string request = "POST /v1/sms/submit HTTP/1.1\r\nHost: b\r\nAuthorization: Basic bG9hZDpzZWNyZXQ=\r\n"
                              "Content-Type: application/json\r\n" +
                              std::string(options.keepAlive ? "" : "Connection: close\r\n") +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  // Baseline taken before the clients start, so the difference counts only this run's submissions.
  const uint64_t submitsBefore = submitsSeen(controlPort);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> failures{0};
  std::mutex latencyMutex;
  std::vector<double> latenciesMs;
  const auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int c = 0; c < options.concurrency; ++c) {
    // Captures everything by reference: request, options and httpPort are only read, failures is
    // atomic, and each client keeps its latencies in a private vector that is merged under the
    // mutex once at the end, so the request loop takes no lock.
    clients.emplace_back([&] {
      std::vector<double> mine;
      int fd = -1;
      std::string buffer, response;
      while (!stop.load()) {
        // Reconnects at the top of the round after a failure or a close; the buffer is cleared so
        // that leftovers from the old connection are not parsed as the next answer.
        if (fd < 0) {
          fd = connectTo(httpPort);
          buffer.clear();
        }
        // Taken after any reconnect, so connect time is not part of the latency.
        const auto sentAt = Clock::now();
        // Counts as a success only if the request is sent and answered and the answer contains
        // "success":true; a failed connect counts as a failure and is retried straight away, with
        // no pause.
        const bool ok = fd >= 0 && sendAll(fd, request) && readResponse(fd, buffer, response) &&
                        response.find("\"success\":true") != std::string::npos;
        if (ok) {
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sentAt).count());
        } else {
          ++failures;
        }
        // After a failure the buffer may hold part of a response, so the connection is dropped.
        if (!ok || !options.keepAlive) {
          if (fd >= 0) ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
      std::lock_guard<std::mutex> lock(latencyMutex);
      latenciesMs.insert(latenciesMs.end(), mine.begin(), mine.end());
    });
  }
  // Clients check the flag only between requests, so one in flight finishes (or times out after up
  // to 30 s) before join returns; elapsedS is taken after join and includes that tail.
  std::this_thread::sleep_for(std::chrono::seconds(options.durationS));
  stop = true;
  for (std::thread& client : clients) client.join();
  const double elapsedS = std::chrono::duration<double>(Clock::now() - start).count();
  // Queued (async) messages are still being sent; count what the simulator saw within the run.
  const uint64_t submits = submitsSeen(controlPort) - submitsBefore;

  std::sort(latenciesMs.begin(), latenciesMs.end());
  // The index is p times the sample count, truncated and capped at the last index; e.g. 200
  // samples put p50 at index 100 and p99 at index 198.
  auto percentile = [&](double p) {
    if (latenciesMs.empty()) return 0.0;
    return latenciesMs[std::min(latenciesMs.size() - 1, static_cast<size_t>(p * static_cast<double>(latenciesMs.size())))];
  };
  // requests counts successful answers only; failures are printed separately.
  std::printf("mode=%s keepalive=%s concurrency=%d duration=%.1fs requests=%zu failures=%llu\n",
              options.async ? "async" : "sync", options.keepAlive ? "on" : "off", options.concurrency, elapsedS,
              latenciesMs.size(), static_cast<unsigned long long>(failures.load()));
  std::printf("requests/s=%.0f latency_ms p50=%.2f p99=%.2f max=%.2f submit_sm/s(simulator)=%.0f\n",
              static_cast<double>(latenciesMs.size()) / elapsedS, percentile(0.50), percentile(0.99),
              latenciesMs.empty() ? 0.0 : latenciesMs.back(), static_cast<double>(submits) / elapsedS);

  stopChild(service);
  stopChild(sim);
  std::string removeCommand = "rm -rf '" + dir + "'";
  // A failed removal is reported, but the exit status stays 0.
  if (std::system(removeCommand.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return 0;
}
