// The JSON documents posted to the MO and DLR webhooks. Member names come from the webhook
// settings; a field whose name is not configured is left out. Documents are compact, with keys in
// ascending byte order and non-ASCII text left as UTF-8.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

struct MODocumentFields {
  std::string sourceAddress;
  std::string destinationAddr;
  std::string shortMessage;  // already decoded to the text to post
};

struct DLRDocumentFields {
  std::string sourceAddress;
  std::string destinationAddr;
  uint64_t completedAtUs = 0;  // microseconds since the epoch
  std::string messageId;
  uint8_t status = 0;          // SMPP message_state
  uint16_t errorCode = 0;
};

// "delivered" for 2, "pending" for 0 and 1, "undelivered" for 3 and above.
const char* dlrStatusText(uint8_t status);

// UTC, whole seconds: "2023-04-15T09:30:00.000000+00:00".
std::string formatCompletionTime(uint64_t completedAtUs);

// Both throw nlohmann::json exceptions when a configured name is not a string or a text is not
// valid UTF-8.
std::string buildMODocument(const nlohmann::json& settings, const MODocumentFields& fields);
std::string buildDLRDocument(const nlohmann::json& settings, const DLRDocumentFields& fields);
