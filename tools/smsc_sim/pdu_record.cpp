// Writing of the JSON-lines record.
#include "smsc_sim/pdu_record.h"

#include <cerrno>
#include <cstring>

namespace smsc_sim {

PduRecord::~PduRecord() {
  if (file_ != nullptr) std::fclose(file_);
}

bool PduRecord::open(const std::string& path, std::string& error) {
  if (path.empty()) return true;
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    error = "cannot open record file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void PduRecord::write(const nlohmann::json& line) {
  if (file_ == nullptr) return;
  // Message texts are arbitrary bytes; invalid UTF-8 is replaced rather than dropping the line.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), file_);
  dirty_ = true;
}

void PduRecord::flush() {
  if (file_ != nullptr && dirty_) {
    std::fflush(file_);
    dirty_ = false;
  }
}

}  // namespace smsc_sim
