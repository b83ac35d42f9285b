// takeHTTPRequest on arbitrary bytes arriving in pieces, several requests in a row, as an event
// loop feeds it. The first input byte seeds the piece sizes (0: everything in one piece); the rest
// is what the client sends before it closes. Each request taken must be the next bytes of the
// stream (after any empty lines before it, which the reader drops), its body exactly
// Content-Length long, and the bytes kept for the next request must be the ones that follow it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http_request_reader.h"
#include "log/app_log.h"

namespace {

// Enough pieces to cut a head at every interesting place.
constexpr size_t kMaxPieces = 48;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

HTTPServerLimits fuzzLimits() {
  HTTPServerLimits limits;
  // Small, so inputs can cross them.
  limits.maxHeadBytes = 512;
  limits.maxBodyBytes = 1024;
  return limits;
}

// Cuts `stream` into pieces whose sizes come from a small generator seeded with `seed`.
std::vector<std::string_view> pieces(std::string_view stream, uint8_t seed) {
  std::vector<std::string_view> cut;
  uint32_t state = 0x9E3779B9u ^ seed;
  size_t taken = 0;
  for (size_t piece = 0; taken < stream.size(); ++piece) {
    size_t length = stream.size() - taken;
    if (seed != 0 && piece + 1 < kMaxPieces) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // Mostly short pieces, now and then a long one.
      const size_t limit = (state & 0x700) == 0 ? 512 : 16;
      length = std::min(length, 1 + state % limit);
    }
    cut.push_back(stream.substr(taken, length));
    taken += length;
  }
  return cut;
}

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A line per request into application.log would cost more than the reading itself.
  setLogLevel(static_cast<LogLevel>(SEVERE + 1));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string_view> cut = pieces(stream, data[0]);
  const HTTPServerLimits limits = fuzzLimits();

  std::string pending;
  RequestReadState state;
  std::string answer;
  size_t received = 0;  // pieces handed to the reader
  size_t consumed = 0;  // stream bytes that belong to requests already returned
  // As the event loop does: read on after each request, a piece more whenever more is needed, and
  // the end of stream once every piece is in.
  for (size_t round = 0; round <= 2 * (stream.size() + cut.size()) + 2; ++round) {
    const bool peerClosed = received == cut.size();
    HTTPRequest request;
    const ReadStatus status = takeHTTPRequest(pending, peerClosed, limits, state, request, answer);
    if (status == ReadStatus::kNeedMore) {
      if (peerClosed) fail("more wanted after the end of stream");
      pending.append(cut[received++]);
      continue;
    }
    if (status == ReadStatus::kRequest && !request.closeWithoutAnswer) {
      if (!request.hasBody) {
        // A head the client ended by closing: everything that was left, nothing kept.
        if (!pending.empty()) fail("bytes kept after a head cut short by the close");
        consumed = stream.size();
      } else {
        // Line ends before the request line belong to no request.
        while (consumed < stream.size() && isLineEnd(stream[consumed])) ++consumed;
        const std::string_view rest = stream.substr(consumed);
        const size_t headEnd = rest.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) fail("request returned without a blank line");
        const size_t bodyStart = headEnd + 4;
        if (!request.hasContentLength && request.contentLength != 0) fail("length without Content-Length");
        if (request.contentLength > limits.maxBodyBytes) fail("body beyond the limit accepted");
        if (request.body.size() != request.contentLength) fail("body is not Content-Length bytes");
        if (rest.substr(bodyStart, request.contentLength) != request.body) fail("body is not the bytes after the head");
        const std::string_view firstLine = rest.substr(0, std::min(rest.find('\r'), headEnd));
        if (request.firstLine != firstLine) fail("first line is not the stream's");
        consumed += bodyStart + request.contentLength;
      }
    }
    // The reader may already have dropped line ends in front of the next request.
    const std::string_view unread = stream.substr(consumed);
    size_t dropped = 0;
    while (pending.size() > unread.size() - dropped || unread.substr(dropped, pending.size()) != pending) {
      if (dropped == unread.size() || !isLineEnd(unread[dropped]))
        fail("kept bytes are not the next bytes of the stream");
      ++dropped;
    }
    if (status == ReadStatus::kRefused && answer.rfind("HTTP/1.1 4", 0) != 0) fail("refusal without an error document");
    // The session closes after anything but a request, and without reading on after a request
    // line it cannot route.
    if (status != ReadStatus::kRequest || request.closeWithoutAnswer) break;
  }
  return 0;
}
