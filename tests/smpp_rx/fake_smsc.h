// A minimal SMSC for the receive-side tests: listens on 127.0.0.1 (port picked by the system),
// answers binds with a scripted status, records every PDU each connection sends, and lets the test
// push PDUs (deliver_sm, enquire_link, unbind) down a chosen connection.
//
// Thread safety: all public members are safe from any thread; one thread serves all connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "smpp/pdu.h"

struct ReceivedPDU {
  PDUHeader header;
  std::vector<uint8_t> body;
  std::chrono::steady_clock::time_point at;
};

class FakeSMSC {
 public:
  FakeSMSC() {
    listenFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listenFd, 16) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("FakeSMSC: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread = std::thread([this] { serve(); });
  }
  ~FakeSMSC() {
    stopping = true;
    thread.join();
    for (Connection& c : connections) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(listenFd);
  }

  int port() const { return port_; }
  // Status of the next bind responses, one per bind, then 0.
  void queueBindStatus(uint32_t status) {
    std::lock_guard<std::mutex> lock(mutex);
    bindStatuses.push_back(status);
  }
  size_t connectionCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return connections.size();
  }
  // Number of bind_receiver requests answered with status 0.
  size_t boundCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return bound;
  }
  void closeConnection(size_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    if (connections[index].fd >= 0) ::shutdown(connections[index].fd, SHUT_RDWR);
  }

  void send(size_t index, uint32_t commandId, uint32_t sequence, const std::vector<uint8_t>& body = {}) {
    std::vector<uint8_t> pdu(kHeaderBytes + body.size());
    writeHeader(pdu.data(), PDUHeader{static_cast<uint32_t>(pdu.size()), commandId, 0, sequence});
    std::copy(body.begin(), body.end(), pdu.begin() + kHeaderBytes);
    sendBytes(index, pdu);
  }
  // Empty-bodied PDUs with sequence numbers first, first + 1, ... written with one send, so that
  // they arrive together.
  void sendMany(size_t index, uint32_t commandId, uint32_t first, size_t count) {
    std::vector<uint8_t> bytes(count * kHeaderBytes);
    for (size_t i = 0; i < count; ++i) {
      writeHeader(bytes.data() + i * kHeaderBytes, PDUHeader{static_cast<uint32_t>(kHeaderBytes), commandId,
                                                             0, first + static_cast<uint32_t>(i)});
    }
    sendBytes(index, bytes);
  }
  void sendBytes(size_t index, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n =
          ::send(connections.at(index).fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }

  // Waits for a PDU with that command (and sequence number unless 0) from connection `index`.
  bool waitFor(size_t index, uint32_t commandId, uint32_t sequence, std::chrono::milliseconds bound,
               ReceivedPDU* out = nullptr) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [&] {
      if (index >= connections.size()) return false;
      for (const ReceivedPDU& pdu : connections[index].received) {
        if (pdu.header.commandId == commandId && (sequence == 0 || pdu.header.sequenceNumber == sequence)) {
          if (out) *out = pdu;
          return true;
        }
      }
      return false;
    });
  }
  // Waits until `count` binds have been accepted.
  bool waitForBound(size_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, bound, [&] { return this->bound >= count; });
  }
  // Index of the latest connection that bound with that system_id; -1 if none.
  int connectionOf(const std::string& systemId) {
    std::lock_guard<std::mutex> lock(mutex);
    for (size_t i = connections.size(); i-- > 0;) {
      for (const ReceivedPDU& pdu : connections[i].received) {
        if (pdu.header.commandId == kBindReceiver &&
            std::string(reinterpret_cast<const char*>(pdu.body.data())) == systemId) {
          return static_cast<int>(i);
        }
      }
    }
    return -1;
  }

  // A deliver_sm body. deliver_sm and submit_sm share their layout, so the submit encoder serves.
  static std::vector<uint8_t> deliverSMBody(uint8_t esmClass, uint8_t dataCoding, const std::string& text,
                                            std::vector<Tlv> tlvs = {}) {
    SubmitSMParams params;
    params.source_addr = "447700900001";
    params.destination_addr = "12345";
    params.esm_class = esmClass;
    params.data_coding = dataCoding;
    params.short_message.assign(text.begin(), text.end());
    params.tlvs = std::move(tlvs);
    std::vector<uint8_t> body(kMaxCommandLength);
    size_t length = 0;
    if (!encodeSubmitSMBody(params, body.data(), body.size(), length)) throw std::runtime_error("body");
    body.resize(length);
    return body;
  }

 private:
  struct Connection {
    int fd = -1;
    std::vector<uint8_t> buffer;
    std::vector<ReceivedPDU> received;
  };

  void serve() {
    while (!stopping) {
      std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
      {
        std::lock_guard<std::mutex> lock(mutex);
        for (const Connection& c : connections) fds.push_back({c.fd, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 10) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int fd = accept(listenFd, nullptr, nullptr);
        if (fd >= 0) {
          std::lock_guard<std::mutex> lock(mutex);
          connections.push_back(Connection{fd, {}, {}});
          changed.notify_all();
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0 || fds[i].fd < 0) continue;
        uint8_t chunk[4096];
        ssize_t got = recv(fds[i].fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        std::lock_guard<std::mutex> lock(mutex);
        Connection& c = connections[i - 1];
        if (got <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.buffer.insert(c.buffer.end(), chunk, chunk + got);
        extract(c);
      }
    }
  }

  // Requires mutex.
  void extract(Connection& c) {
    while (c.buffer.size() >= kHeaderBytes) {
      PDUHeader header = readHeader(c.buffer.data());
      if (c.buffer.size() < header.commandLength) return;
      ReceivedPDU pdu{header, std::vector<uint8_t>(c.buffer.begin() + kHeaderBytes, c.buffer.begin() + header.commandLength),
                      std::chrono::steady_clock::now()};
      c.buffer.erase(c.buffer.begin(), c.buffer.begin() + header.commandLength);
      if (header.commandId == kBindReceiver) {
        uint32_t status = 0;
        if (!bindStatuses.empty()) {
          status = bindStatuses.front();
          bindStatuses.pop_front();
        }
        uint8_t response[kHeaderBytes + 1] = {};
        writeHeader(response, PDUHeader{sizeof(response), kBindReceiverResp, status, header.sequenceNumber});
        ::send(c.fd, response, sizeof(response), MSG_NOSIGNAL);
        if (status == 0) ++bound;
      }
      c.received.push_back(std::move(pdu));
      changed.notify_all();
    }
  }

  int listenFd = -1;
  int port_ = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Connection> connections;  // guarded by mutex; never shrinks, so indexes stay valid
  std::deque<uint32_t> bindStatuses;   // guarded by mutex
  size_t bound = 0;                    // guarded by mutex
};
