// JSON-lines record of what the simulator receives, one object per line, for tests to read back.
// Used only on the server loop thread; thread-compatible.
#pragma once

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace smsc_sim {

class PduRecord {
 public:
  PduRecord() = default;
  ~PduRecord();
  PduRecord(const PduRecord&) = delete;
  PduRecord& operator=(const PduRecord&) = delete;

  // Opens (truncating) `path`; an empty path records nothing.
  bool open(const std::string& path, std::string& error);
  bool enabled() const { return file_ != nullptr; }

  // Buffers one line; flush() makes it visible to readers of the file.
  void write(const nlohmann::json& line);
  void flush();

 private:
  FILE* file_ = nullptr;
  bool dirty_ = false;  // lines written since the last flush
};

}  // namespace smsc_sim
