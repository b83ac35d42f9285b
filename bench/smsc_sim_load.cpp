// smsc_sim_load: how many submit_sm per second the SMSC simulator answers. One transmitter session
// keeps a window of outstanding submit_sm full over loopback and counts the submit_sm_resp. Without
// --port it runs the simulator itself on one thread of this process (its loop is single-threaded,
// so it uses one core at most); with --port it measures a simulator started elsewhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "smsc_sim/pdu_codec.h"
#include "smsc_sim/smsc_server.h"

namespace {

using smsc_sim::Bytes;

// Port 0 means running the simulator in this process; by default two million submissions, with at
// most 512 outstanding at once.
struct LoadOptions {
  uint16_t port = 0;
  uint64_t count = 2000000;
  uint32_t window = 512;
};

// Loops until everything is written; a return of zero or less gives false, and MSG_NOSIGNAL avoids
// SIGPIPE.
bool sendAll(int fd, const Bytes& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Reads PDUs until `wanted` of them have come; returns the number of non-zero statuses, -1 on error.
class PduReader {
 public:
  explicit PduReader(int fd) : fd_(fd) {}
  // Reads whatever is there (blocking for at least one byte) and counts the whole PDUs.
  bool readSome(uint64_t& pdus, uint64_t& failures) {
    // Reads into the free tail of the buffer; a partial PDU from the previous call already sits at
    // its front.
    ssize_t n = recv(fd_, buffer_.data() + used_, buffer_.size() - used_, 0);
    if (n <= 0) return false;
    used_ += static_cast<size_t>(n);
    size_t offset = 0;
    // Steps through whole PDUs by the length in each header; a PDU whose header or body has not
    // fully arrived stops the walk and waits for the next read.
    while (used_ - offset >= smsc_sim::kHeaderBytes) {
      smsc_sim::PduHeader header = smsc_sim::decodeHeader(buffer_.data() + offset);
      if (used_ - offset < header.commandLength) break;
      ++pdus;
      if (header.commandStatus != 0) ++failures;
      offset += header.commandLength;
    }
    // Moves the leftover partial PDU to the start so that the next recv appends right after it.
    std::memmove(buffer_.data(), buffer_.data() + offset, used_ - offset);
    used_ -= offset;
    return true;
  }

 private:
  int fd_;
  Bytes buffer_ = Bytes(1 << 20);
  size_t used_ = 0;
};

// The sizeof - 1 keeps the string literal's terminating NUL out of short_message.
Bytes submitPdu(uint32_t sequence) {
  smsc_sim::ShortMessage message;
  message.sourceAddr = "4930123456";
  message.destinationAddr = "491701234567";
  message.dataCoding = 1;
  const char kText[] = "A benchmark message of a typical length, some sixty characters.";
  message.shortMessage.assign(kText, kText + sizeof kText - 1);
  Bytes body;
  smsc_sim::encodeShortMessage(message, body);
  Bytes pdu;
  smsc_sim::appendPdu(pdu, smsc_sim::kSubmitSm, 0, sequence, body.data(), body.size());
  return pdu;
}

// A failed connect ends the process with status 1 after perror.
int connectTo(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  LoadOptions options;
  // Values go through strtoull, so a non-number becomes 0, and a port of 0 then means the
  // in-process simulator; a trailing name with no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
    if (name == "--port") options.port = static_cast<uint16_t>(value);
    else if (name == "--count") options.count = value;
    else if (name == "--window") options.window = static_cast<uint32_t>(value);
    else {
      std::fprintf(stderr, "usage: smsc_sim_load [--port P] [--count N] [--window W]\n");
      return 2;
    }
  }

  std::unique_ptr<smsc_sim::SmscServer> server;
  std::thread serverThread;
  // The in-process simulator has its control port off and rate interval 0, accepts any account,
  // and runs on its own thread; the port it picked replaces options.port.
  if (options.port == 0) {
    smsc_sim::ServerOptions serverOptions;
    serverOptions.smppPort = 0;
    serverOptions.controlEnabled = false;
    serverOptions.rateIntervalMs = 0;
    serverOptions.behaviour.anyAccount = true;
    server = std::make_unique<smsc_sim::SmscServer>(serverOptions);
    std::string error;
    if (!server->open(error)) {
      std::fprintf(stderr, "smsc_sim_load: %s\n", error.c_str());
      return 1;
    }
    options.port = server->smppPort();
    serverThread = std::thread([&server] { server->run(); });
  }

  int fd = connectTo(options.port);
  const uint8_t bindBody[] = {'l', 'o', 'a', 'd', 0, 'p', 'w', 0, 0, 0x34, 0, 0, 0};
  Bytes bind;
  smsc_sim::appendPdu(bind, smsc_sim::kBindTransmitter, 0, 1, bindBody, sizeof bindBody);
  PduReader reader(fd);
  uint64_t answered = 0;
  uint64_t failures = 0;
  // The bind goes out with sequence 1 and has to come back as one PDU with status 0.
  if (!sendAll(fd, bind) || !reader.readSome(answered, failures) || answered != 1 || failures != 0) {
    std::fprintf(stderr, "smsc_sim_load: bind failed (use an account the simulator accepts)\n");
    return 1;
  }
  // Reset so that only submit_sm responses are counted from here on.
  answered = 0;

  // Every submission copies this one encoded PDU and changes only its sequence number.
  Bytes templatePdu = submitPdu(0);
  Bytes batch;
  uint64_t sent = 0;
  auto started = std::chrono::steady_clock::now();
  while (answered < options.count) {
    batch.clear();
    // Tops the window up: e.g. with window 512, sent 600 and answered 100, 500 are outstanding, so
    // 12 more go into this batch unless count is reached first.
    while (sent < options.count && sent - answered < options.window) {
      size_t at = batch.size();
      batch.insert(batch.end(), templatePdu.begin(), templatePdu.end());
      // Numbering starts at 2 because the bind took 1; bytes 12 to 15 of an SMPP header are the
      // big-endian sequence number.
      uint32_t sequence = static_cast<uint32_t>(sent + 2);
      batch[at + 12] = static_cast<uint8_t>(sequence >> 24);
      batch[at + 13] = static_cast<uint8_t>(sequence >> 16);
      batch[at + 14] = static_cast<uint8_t>(sequence >> 8);
      batch[at + 15] = static_cast<uint8_t>(sequence);
      ++sent;
    }
    // When the window is full the batch is empty, nothing is sent, and the loop only waits for
    // responses.
    if (!batch.empty() && !sendAll(fd, batch)) {
      std::fprintf(stderr, "smsc_sim_load: send failed\n");
      return 1;
    }
    // Blocks until at least one byte of response arrives; this wait is what paces the loop.
    if (!reader.readSome(answered, failures)) {
      std::fprintf(stderr, "smsc_sim_load: connection lost after %llu answers\n",
                   static_cast<unsigned long long>(answered));
      return 1;
    }
  }
  // Measures the submit phase only, after the bind.
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  close(fd);
  if (server) {
    server->stop();
    serverThread.join();
  }
  std::printf("smsc_sim_load: %llu submit_sm answered in %.3f s = %.0f submit_sm/s "
              "(window %u, one session, %u-byte PDUs, %llu failed, %u hardware threads)\n",
              static_cast<unsigned long long>(answered), seconds, static_cast<double>(answered) / seconds,
              options.window, static_cast<unsigned>(templatePdu.size()), static_cast<unsigned long long>(failures),
              std::thread::hardware_concurrency());
  // Status 1 when any response carried a non-zero command status.
  return failures == 0 ? 0 : 1;
}
