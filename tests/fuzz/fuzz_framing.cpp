// Session framing on an arbitrary byte stream delivered in arbitrary pieces. The first input byte
// chooses the piece size; the rest is the stream. Every extracted PDU must lie inside the stream
// and carry a legal length; its body goes through the decoders as a peer's deliver_sm would.
#include <errno.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "smpp/pdu.h"
#include "smpp/smpp_session.h"

namespace {

// Serves a fixed buffer in pieces, like a socket receiving segments.
class MemorySocket : public SMPPSocket {
 public:
  MemorySocket(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  bool readByte(uint8_t* buf) override { return read(buf, 1) > 0; }
  bool readExact(uint8_t* buf, size_t length) override {
    return read(buf, length) == static_cast<ssize_t>(length);
  }
  ssize_t read(uint8_t* buf, size_t length) override {
    if (pos_ == size_) {
      errno = EAGAIN;
      return -1;
    }
    const size_t n = std::min({length, piece_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const uint8_t*, size_t length) override { return static_cast<ssize_t>(length); }
  ssize_t peek() override {
    if (pos_ == size_) {
      errno = EAGAIN;
      return -1;
    }
    return 1;
  }
  long bytesAvailable() override { return static_cast<long>(std::min(piece_, size_ - pos_)); }
  int fd() const override { return -1; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] * 64;
  // One session for the whole run (its buffers are large), reset to a fresh connection per input.
  static SMPPSessionClient session;
  session.connection.ownsFd = false;
  session.connection.readCount = 0;
  session.connection.closed = false;
  session.connection.peerClosed = false;
  session.connection.pduPending = false;
  session.connection.socket = std::make_unique<MemorySocket>(data + 1, size - 1, piece);

  size_t extracted = 0;
  for (size_t round = 0; round < size + 2; ++round) {
    if (!session.readPDU()) continue;
    const SMPPConnection& c = session.connection;
    if (c.commandLength < kHeaderBytes || c.commandLength > kMaxCommandLength) std::abort();
    extracted += c.commandLength;
    if (extracted > size - 1) std::abort();
    DeliverSM deliver;
    parseDeliverSM(c.body.data(), c.bodyLength, deliver);
    parseSubmitSMResp(c.body.data(), c.bodyLength);
  }
  return 0;
}
