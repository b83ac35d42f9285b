#include "smpp_tx/stored_message_codec.h"

#include <cstdint>

namespace {

constexpr uint8_t kVersion = 1;

void putNumber(std::string& out, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void putText(std::string& out, const std::string& text) {
  putNumber(out, text.size());
  out += text;
}

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  bool number(uint64_t& value) {
    if (bytes_.size() - offset_ < 8) return false;
    value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<uint8_t>(bytes_[offset_++]);
    return true;
  }
  template <typename T>
  bool small(T& value) {
    uint64_t wide = 0;
    if (!number(wide) || wide > static_cast<T>(~T{0})) return false;
    value = static_cast<T>(wide);
    return true;
  }
  bool text(std::string& value) {
    uint64_t length = 0;
    if (!number(length) || length > bytes_.size() - offset_) return false;
    value.assign(bytes_, offset_, length);
    offset_ += length;
    return true;
  }
  bool atEnd() const { return offset_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  size_t offset_ = 1;  // after the version byte
};

}  // namespace

std::string encodeStoredMessage(const SubmitMessage& message) {
  std::string out(1, static_cast<char>(kVersion));
  putText(out, message.source_addr);
  putNumber(out, message.destinations.size());
  for (const std::string& destination : message.destinations) putText(out, destination);
  putText(out, message.short_message);
  putText(out, message.system_id);
  putText(out, message.service_type);
  for (const uint64_t value :
       {uint64_t{message.data_coding}, uint64_t{message.esm_class}, uint64_t{message.protocol_id},
        uint64_t{message.priority_flag}, message.schedule_delivery_time, message.validity_period,
        uint64_t{message.registered_delivery}, uint64_t{message.replace_if_present_flag},
        uint64_t{message.source_addr_ton}, uint64_t{message.source_addr_npi}, uint64_t{message.dest_addr_ton},
        uint64_t{message.dest_addr_npi}}) {
    putNumber(out, value);
  }
  return out;
}

bool decodeStoredMessage(const std::string& bytes, SubmitMessage& message) {
  if (bytes.empty() || static_cast<uint8_t>(bytes[0]) != kVersion) return false;
  Reader in(bytes);
  uint64_t destinations = 0;
  if (!in.text(message.source_addr) || !in.number(destinations) || destinations > bytes.size()) return false;
  message.destinations.assign(destinations, std::string());
  for (std::string& destination : message.destinations) {
    if (!in.text(destination)) return false;
  }
  return in.text(message.short_message) && in.text(message.system_id) && in.text(message.service_type) &&
         in.small(message.data_coding) && in.small(message.esm_class) && in.small(message.protocol_id) &&
         in.small(message.priority_flag) && in.number(message.schedule_delivery_time) &&
         in.number(message.validity_period) && in.small(message.registered_delivery) &&
         in.small(message.replace_if_present_flag) && in.small(message.source_addr_ton) &&
         in.small(message.source_addr_npi) && in.small(message.dest_addr_ton) && in.small(message.dest_addr_npi) &&
         in.atEnd();
}
