// Every JSON document the API answers with, built from its fields. Objects keep their keys in
// ascending byte order, so compactJSON writes them exactly as clients expect.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

inline constexpr const char* kMissingSingleFields = "Missing required fields: from, to, text";
inline constexpr const char* kMissingMessages = "Missing required field: messages (array)";
inline constexpr const char* kIncompleteBatchMessage = "Each message must have: from, to, text";
inline constexpr const char* kInvalidJSONBody = "Invalid JSON body: ";  // followed by the parser's reason

struct DestinationIds {
  std::string destination;
  std::vector<std::string> messageIds;  // in part order
};

// The request identifier is present when a worker answers, absent when the route itself does.
using OptionalRequestId = std::optional<std::string>;

nlohmann::json submissionSuccessDocument(const std::string& requestId, const std::vector<DestinationIds>& destinations);
// `accepted`: destinations of the request whose every part the SMSC accepted, so that a client
// retrying the request can leave them out; the member is absent when there are none.
nlohmann::json smppErrorDocument(const std::string& requestId, const std::string& error,
                                 const std::vector<DestinationIds>& accepted = {});
nlohmann::json timeoutDocument(const std::string& requestId);
nlohmann::json validationErrorDocument(const std::string& error, const OptionalRequestId& requestId = std::nullopt);
nlohmann::json noSessionsDocument(const OptionalRequestId& requestId = std::nullopt);
nlohmann::json internalErrorDocument(const std::string& details, const OptionalRequestId& requestId = std::nullopt);
nlohmann::json noEndpointDocument();
nlohmann::json statisticsFailureDocument();
// The asynchronous queue had no room for the whole request; nothing of it was queued.
nlohmann::json queueFullDocument();
nlohmann::json queuedSingleDocument(std::size_t destinations);
nlohmann::json queuedBatchDocument(std::size_t messages);
// An asynchronous request that could not be stored durably, so nothing of it was queued (HTTP 503).
nlohmann::json storeUnavailableDocument();
nlohmann::json healthDocument(uint64_t nowUs, int connectedSessions, bool ready);
nlohmann::json healthFailureDocument(const std::string& details);

struct WorkerStats {
  int current = 0;
  int target = 0;
  int min = 0;
  int max = 0;
  std::size_t queueSize = 0;
};
nlohmann::json statisticsDocument(int connectedSessions, bool ready, const WorkerStats& workers);
