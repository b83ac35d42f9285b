// A scripted SMSC for the submit-side tests: a thread that accepts TCP connections on a loopback
// address, answers binds and submit_sm as the test says, and records every PDU it reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/wall_clock.h"
#include "smpp/pdu.h"

// The constructor starts the polling thread at once, so script fields are best set before a client
// connects. received(), heldCount() and acceptTimesUs() read under mutex_, while the two counters
// are atomics read without it.
class TestSMSC {
 public:
  struct Received {
    int connection;  // accept order, from 0
    PDUHeader header;
    // Holds the bytes after the header up to commandLength, so it is empty for a header-only PDU.
    std::vector<uint8_t> body;
    // Taken from wallClockUs() when the whole PDU has been parsed, not when its first byte
    // arrived.
    uint64_t atUs;
  };

  // Listens on `address`, on `port` or a kernel-chosen one when 0.
  explicit TestSMSC(const char* address = "127.0.0.1", int port = 0) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, address, &sa.sin_addr);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // bound_ is false if either bind or listen fails, yet the thread below still starts, so
    // callers check bound() before trusting port().
    bound_ = bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(listener_, 16) == 0;
    socklen_t length = sizeof sa;
    // With port 0, getsockname reports the port the kernel chose, which port() then returns.
    getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length);
    port_ = ntohs(sa.sin_port);
    // Started last so loop() sees listener_ and the other fields already set.
    thread_ = std::thread([this] { loop(); });
  }

  ~TestSMSC() {
    // loop() checks stop_ once per pass, so the join waits about one 10 ms poll timeout plus any
    // read in progress.
    stop_ = true;
    thread_.join();
    // Sockets are closed only after the join, so the thread never polls a closed descriptor.
    for (auto& [id, c] : connections_) ::close(c.fd);
    ::close(listener_);
  }

  bool bound() const { return bound_; }
  int port() const { return port_; }

  // Script. Changes take effect for the next PDU read.
  std::atomic<uint32_t> bindStatus{0};
  std::atomic<bool> answerBinds{true};
  std::atomic<bool> holdSubmitResponses{false};           // keep them until releaseHeld()
  std::function<uint32_t(const Received&)> submitStatus;  // default 0; set before traffic
  std::atomic<bool> nackRefusals{false};  // a non-zero status comes as generic_nack, not submit_sm_resp

  std::vector<Received> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<Received> receivedOf(uint32_t commandId) {
    std::vector<Received> out;
    // Filters a copy from received(), so the lock is held only for the copy and moving out of it
    // leaves received_ untouched.
    for (Received& r : received()) {
      if (r.header.commandId == commandId) out.push_back(std::move(r));
    }
    return out;
  }
  int acceptedCount() const { return accepted_; }
  int closedCount() const { return closedByPeer_; }
  std::vector<uint64_t> acceptTimesUs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acceptTimes_;
  }

  // Sends the held submit_sm_resp PDUs, last received first, with the status of `statusFor`.
  void releaseHeld(const std::function<uint32_t(uint32_t sequence)>& statusFor) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reverse order means held sequences 1, 2, 3 are answered 3, 2, 1. Held entries whose
    // connection was reset are dropped by respond, and statusFor runs under mutex_, so it must not
    // call a locking method.
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      respond(it->first, kSubmitSMResp, statusFor(it->second), it->second,
              "msg-" + std::to_string(it->second));
    }
    held_.clear();
  }
  size_t heldCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }

  // Sends a request with an empty body to every connection.
  void sendToAll(uint32_t commandId, uint32_t sequence) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, c] : connections_) respond(id, commandId, 0, sequence, std::string());
  }

  // Resets every connection, as an SMSC that crashed does; clients may connect again.
  void resetAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, c] : connections_) {
      // Linger on with a zero timeout makes close send a reset instead of a normal close.
      // closedCount() does not grow, because the ids leave connections_ here and not in readFrom.
      const linger reset{1, 0};
      setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      ::close(c.fd);
    }
    connections_.clear();
  }

  // Polls `condition` every 5 ms for at most `timeoutMs`.
  static bool waitFor(const std::function<bool()>& condition, int timeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    return condition();
  }

 private:
  struct Connection {
    int fd;
    std::vector<uint8_t> buffer;
  };

  void loop() {
    while (!stop_) {
      // Rebuilt each pass from a snapshot: index 0 is the listener, and fds[i] maps back to ids[i
      // - 1].
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      std::vector<int> ids;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, c] : connections_) {
          fds.push_back({c.fd, POLLIN, 0});
          ids.push_back(id);
        }
      }
      // Timeouts and poll errors both just start the next pass, which is where stop_ is seen.
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd >= 0) {
          std::lock_guard<std::mutex> lock(mutex_);
          // accepted_ is used as the id before it is incremented, so ids follow accept order from
          // 0 and match Received::connection.
          connections_[accepted_] = Connection{fd, {}};
          acceptTimes_.push_back(wallClockUs());
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        // Any event, including hang-up or error, leads to a read, and recv then reports the close.
        if (fds[i].revents) readFrom(ids[i - 1]);
      }
    }
  }

  void readFrom(int id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = connections_.find(id);
    if (found == connections_.end()) return;  // reset since the poll began
    Connection& c = found->second;
    uint8_t chunk[4096];
    // MSG_DONTWAIT keeps a spurious wake-up from blocking the thread while it holds mutex_.
    const ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) {
      // End of stream or a hard error counts as a peer close. EAGAIN and EINTR leave the
      // connection for the next poll.
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(c.fd);
        connections_.erase(id);
        ++closedByPeer_;
      }
      return;
    }
    c.buffer.insert(c.buffer.end(), chunk, chunk + n);
    // Extracts every complete PDU in the buffer. With one and a half PDUs buffered, the first is
    // parsed and the rest waits for more bytes.
    while (c.buffer.size() >= kHeaderBytes) {
      const PDUHeader h = readHeader(c.buffer.data());
      if (h.commandLength < kHeaderBytes || c.buffer.size() < h.commandLength) break;
      Received r{id, h,
                 std::vector<uint8_t>(c.buffer.begin() + kHeaderBytes, c.buffer.begin() + h.commandLength),
                 wallClockUs()};
      c.buffer.erase(c.buffer.begin(), c.buffer.begin() + h.commandLength);
      // The reply goes out before the PDU is recorded, but both happen under one lock, so
      // received() never sees one without the other.
      answer(r);
      received_.push_back(std::move(r));
    }
  }

  void answer(const Received& r) {
    switch (r.header.commandId) {
      case kBindTransmitter:
        if (answerBinds)
          respond(r.connection, kBindTransmitterResp, bindStatus, r.header.sequenceNumber, "smsc");
        break;
      case kSubmitSM:
        if (holdSubmitResponses) {
          // Only the connection and sequence are kept. The status is chosen when releaseHeld()
          // runs.
          held_.emplace_back(r.connection, r.header.sequenceNumber);
        } else {
          // submitStatus is called on the loop thread while mutex_ is held.
          const uint32_t status = submitStatus ? submitStatus(r) : 0;
          // With nackRefusals set, status 8 goes out as a header-only generic_nack. Status 0
          // always goes out as submit_sm_resp.
          if (status != 0 && nackRefusals) {
            respond(r.connection, kGenericNack, status, r.header.sequenceNumber, std::string());
          } else {
            // The message id comes from the sequence: sequence 7 gives "msg-7".
            respond(r.connection, kSubmitSMResp, status, r.header.sequenceNumber,
                    "msg-" + std::to_string(r.header.sequenceNumber));
          }
        }
        break;
      case kEnquireLink:
        respond(r.connection, kEnquireLinkResp, 0, r.header.sequenceNumber, std::string());
        break;
      case kUnbind:
        respond(r.connection, kUnbindResp, 0, r.header.sequenceNumber, std::string());
        break;
      // Other commands are recorded but never answered.
      default:
        break;
    }
  }

  // Caller holds mutex_. A non-empty `cString` becomes the body with its terminator.
  void respond(int id, uint32_t commandId, uint32_t status, uint32_t sequence, const std::string& cString) {
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    // "msg-7" has five characters, so the body is six bytes and the last is the zero from the
    // vector's initial fill. An empty string gives no body at all.
    const uint32_t bodyLength = cString.empty() ? 0 : static_cast<uint32_t>(cString.size() + 1);
    std::vector<uint8_t> bytes(kHeaderBytes + bodyLength, 0);
    writeHeader(bytes.data(), PDUHeader{static_cast<uint32_t>(bytes.size()), commandId, status, sequence});
    std::copy(cString.begin(), cString.end(), bytes.begin() + kHeaderBytes);
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE, and
    // the result is ignored.
    send(it->second.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  int listener_ = -1;
  bool bound_ = false;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<int, Connection> connections_;       // guarded by mutex_
  std::vector<Received> received_;              // guarded by mutex_
  std::vector<std::pair<int, uint32_t>> held_;  // connection, sequence; guarded by mutex_
  std::vector<uint64_t> acceptTimes_;           // guarded by mutex_
  // Atomics so tests can read the counts without taking mutex_.
  std::atomic<int> accepted_{0};
  std::atomic<int> closedByPeer_{0};
};
