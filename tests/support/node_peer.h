// A node script from tests/interop as a child process, for the interoperability tests against the
// npm "smpp" package: the script reports events as JSON lines on its standard output and ends when
// its standard input closes.
//
// Thread safety: one NodePeer is used from one test thread.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

class NodePeer {
 public:
  // Starts `node <script> <args...>`; its standard error goes to /dev/null. When node cannot be
  // run, the first next() returns null.
  explicit NodePeer(const std::string& scriptPath, const std::vector<std::string>& args = {});
  // Closes the script's input, gives it a moment to end, then kills and reaps it.
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  // The next JSON line within `timeoutMs`; null on time-out or end of output (a line that is not
  // JSON reads as a discarded value).
  nlohmann::json next(int timeoutMs);
  // Writes one line (a newline is added) to the script's standard input; false when it cannot.
  bool send(const std::string& line);
  // The next line whose "event" member equals `event`, skipping others; null as for next().
  nlohmann::json nextEvent(const std::string& event, int timeoutMs);

 private:
  pid_t pid_ = -1;
  int out_ = -1;  // the script's standard output
  int in_ = -1;   // the script's standard input
  std::string buffer_;
};
