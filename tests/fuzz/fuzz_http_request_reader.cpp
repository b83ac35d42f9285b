// readHTTPRequest on one connection that receives arbitrary bytes in pieces, several requests in a
// row. The first input byte seeds the piece sizes (0: everything in one piece); the rest is what
// the client sends before it closes. Each piece is one packet of a SOCK_SEQPACKET pair, so every
// receive returns exactly one piece and the split points are the same on every run. Each request
// read must be the next bytes of the stream, its body exactly Content-Length long, and the bytes
// kept for the next read must be the ones that follow it.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_connection.h"
#include "http/http_request_reader.h"
#include "log/app_log.h"

namespace {

// Enough pieces to cut a head at every interesting place, few enough that all of them fit the
// socket's send buffer at once, so the writer never has to wait for the reader.
constexpr size_t kMaxPieces = 48;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

HTTPServerLimits fuzzLimits() {
  HTTPServerLimits limits;
  // Every byte is queued before reading starts, so no wait is ever needed; the bounds only keep a
  // harness mistake from stalling the run. The size limits are small so inputs can cross them.
  limits.idleTimeoutMs = 200;
  limits.requestReadTimeoutMs = 5000;
  limits.sendTimeoutMs = 200;
  limits.maxHeadBytes = 512;
  limits.maxBodyBytes = 1024;
  return limits;
}

// Writes `stream` as packets whose sizes come from a small generator seeded with `seed`; returns
// the bytes actually queued.
std::string_view sendInPieces(int fd, std::string_view stream, uint8_t seed) {
  uint32_t state = 0x9E3779B9u ^ seed;
  size_t sent = 0;
  for (size_t piece = 0; sent < stream.size(); ++piece) {
    size_t length = stream.size() - sent;
    if (seed != 0 && piece + 1 < kMaxPieces) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // Mostly short pieces, now and then a long one.
      const size_t limit = (state & 0x700) == 0 ? 512 : 16;
      length = std::min(length, 1 + state % limit);
    }
    const ssize_t n = ::send(fd, stream.data() + sent, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(length)) break;
    sent += length;
  }
  return stream.substr(0, sent);
}

// Drops whatever the reader answered (100 Continue, error documents) so the pair can be closed.
void drain(int fd) {
  char buffer[4096];
  while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A line per request into application.log would cost more than the reading itself.
  setLogLevel(static_cast<LogLevel>(SEVERE + 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    std::perror("socketpair");
    std::abort();
  }
  const int sendBufferBytes = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
  const std::string_view stream =
      sendInPieces(fds[1], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0]);
  ::shutdown(fds[1], SHUT_WR);

  const HTTPServerLimits limits = fuzzLimits();
  {
    HTTPConnection connection(fds[0], "fuzz", limits.sendTimeoutMs);
    std::string pending;
    size_t consumed = 0;  // stream bytes that belong to requests already returned
    for (size_t round = 0; round <= stream.size() + 1; ++round) {
      HTTPRequest request;
      const ReadStatus status = readHTTPRequest(connection, pending, limits, request);
      if (status == ReadStatus::kRequest && !request.closeWithoutAnswer) {
        const std::string_view rest = stream.substr(consumed);
        if (!request.hasBody) {
          // A head the client ended by closing: everything that was left, nothing kept.
          if (!pending.empty()) fail("bytes kept after a head cut short by the close");
          consumed = stream.size();
        } else {
          const size_t headEnd = rest.find("\r\n\r\n");
          if (headEnd == std::string_view::npos) fail("request returned without a blank line");
          const size_t bodyStart = headEnd + 4;
          if (!request.hasContentLength && request.contentLength != 0) fail("length without Content-Length");
          if (request.contentLength > limits.maxBodyBytes) fail("body beyond the limit accepted");
          if (request.body.size() != request.contentLength) fail("body is not Content-Length bytes");
          if (rest.substr(bodyStart, request.contentLength) != request.body)
            fail("body is not the bytes after the head");
          const std::string_view firstLine = rest.substr(0, std::min(rest.find('\r'), headEnd));
          if (request.firstLine != firstLine) fail("first line is not the stream's");
          consumed += bodyStart + request.contentLength;
        }
      }
      if (pending.size() > stream.size() - consumed || stream.substr(consumed, pending.size()) != pending)
        fail("kept bytes are not the next bytes of the stream");
      // The session closes after anything but a request, and without reading on after a request
      // line it cannot route.
      if (status != ReadStatus::kRequest || request.closeWithoutAnswer) break;
    }
  }
  drain(fds[1]);
  ::close(fds[1]);
  return 0;
}
