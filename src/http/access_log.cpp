#include "http/access_log.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log/log_writer.h"

namespace {

std::atomic<bool> enabled{false};

// Appends a field, "-" for an empty one. Escaping every byte a reader could mistake for structure
// (blank, line end, quote, backslash) and every byte outside ASCII keeps one request one line
// whatever a client puts in its request line or its user name.
void appendField(std::string& line, std::string_view field) {
  if (field.empty()) {
    line += '-';
    return;
  }
  for (const char c : field) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '\\' || c == '"') {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      line += escaped;
    } else {
      line += c;
    }
  }
}

// "2026-12-13T07:11:12.345Z".
void appendTime(std::string& line, uint64_t timeUs) {
  const time_t seconds = static_cast<time_t>(timeUs / 1000000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  const size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  line.append(text, length);
  std::snprintf(text, sizeof text, ".%03uZ", static_cast<unsigned>(timeUs / 1000 % 1000));
  line += text;
}

}  // namespace

std::string_view requestMethod(std::string_view requestLine) {
  return requestLine.substr(0, requestLine.find(' '));
}

std::string_view requestPath(std::string_view requestLine) {
  const size_t blank = requestLine.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view target = requestLine.substr(blank + 1);
  target = target.substr(0, target.find(' '));
  // An absolute target ("http://user:pass@host/path") is logged by its path alone: its authority
  // may carry credentials.
  const size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && target.find('/') > scheme) {
    const size_t pathStart = target.find('/', scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
  }
  // The query (and a fragment a client should not have sent) may hold keys and personal data.
  return target.substr(0, target.find_first_of("?#"));
}

std::string formatAccessLogLine(const AccessLogEntry& entry) {
  std::string line;
  line.reserve(128 + entry.requestLine.size());
  appendTime(line, entry.timeUs);
  line += ' ';
  appendField(line, entry.peer);
  line += ' ';
  appendField(line, requestMethod(entry.requestLine));
  line += ' ';
  appendField(line, requestPath(entry.requestLine));
  char numbers[80];
  std::snprintf(numbers, sizeof numbers, " %03d %zu %" PRIu64 ".%03u ", entry.status, entry.responseBytes,
                entry.durationUs / 1000, static_cast<unsigned>(entry.durationUs % 1000));
  line += numbers;
  appendField(line, entry.systemId);
  line += '\n';
  return line;
}

void enableAccessLog(const std::string& path) {
  setAccessLogPath(path);
  enabled.store(!path.empty(), std::memory_order_relaxed);
}

void enableAccessLogFromEnvironment() {
  const char* value = std::getenv(kAccessLogVariable);
  enableAccessLog(value != nullptr ? value : "");
}

bool accessLogEnabled() { return enabled.load(std::memory_order_relaxed); }

void writeAccessLogLine(const AccessLogEntry& entry) {
  if (!accessLogEnabled()) return;
  appendLogText(formatAccessLogLine(entry), LogDestination::kAccessLog, false);
}
