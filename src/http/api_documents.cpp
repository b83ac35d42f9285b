#include "http/api_documents.h"

#include "http/http_responses.h"

using nlohmann::json;

namespace {

json withRequestId(json document, const OptionalRequestId& requestId) {
  if (requestId) document["request_id"] = *requestId;
  return document;
}

}  // namespace

namespace {

json destinationList(const std::vector<DestinationIds>& destinations) {
  json list = json::array();
  for (const DestinationIds& entry : destinations) {
    list.push_back({{"destination", entry.destination},
                    {"message_ids", entry.messageIds},
                    {"parts", entry.messageIds.size()}});
  }
  return list;
}

}  // namespace

json submissionSuccessDocument(const std::string& requestId, const std::vector<DestinationIds>& destinations) {
  return {{"success", true},
          {"request_id", requestId},
          {"message", "Message submitted successfully"},
          {"destinations", destinationList(destinations)}};
}

json smppErrorDocument(const std::string& requestId, const std::string& error,
                       const std::vector<DestinationIds>& accepted) {
  json document = {{"success", false}, {"request_id", requestId}, {"error", error}, {"error_code", "SMPP_ERROR"}};
  if (!accepted.empty()) document["destinations"] = destinationList(accepted);
  return document;
}

json timeoutDocument(const std::string& requestId) {
  return {{"success", false}, {"request_id", requestId}, {"error", "Request timeout"}, {"error_code", "TIMEOUT"}};
}

json validationErrorDocument(const std::string& error, const OptionalRequestId& requestId) {
  return withRequestId({{"success", false}, {"error", error}, {"error_code", "VALIDATION_ERROR"}}, requestId);
}

json noSessionsDocument(const OptionalRequestId& requestId) {
  return withRequestId(
      {{"success", false}, {"error", "No SMPP sessions available"}, {"error_code", "SMPP_NO_SESSIONS"}}, requestId);
}

json internalErrorDocument(const std::string& details, const OptionalRequestId& requestId) {
  return withRequestId({{"success", false},
                        {"error", "Internal server error"},
                        {"error_code", "INTERNAL_ERROR"},
                        {"details", details}},
                       requestId);
}

json noEndpointDocument() {
  return {{"success", false}, {"error", "Internal server error - no parent endpoint"}, {"error_code", "INTERNAL_ERROR"}};
}

json statisticsFailureDocument() {
  return {{"success", false}, {"error", "Internal server error"}, {"error_code", "INTERNAL_ERROR"}};
}

json queueFullDocument() {
  return {{"success", false},
          {"error", "Message queue full, nothing of the request was queued; try again later"},
          {"error_code", "QUEUE_FULL"}};
}

json queuedSingleDocument(std::size_t destinations) {
  return {{"success", true}, {"message", "Message queued for processing"}, {"destinations", destinations}, {"async", true}};
}

json queuedBatchDocument(std::size_t messages) {
  return {{"success", true},
          {"message", "Batch messages queued for processing"},
          {"message_count", messages},
          {"async", true}};
}

json storeUnavailableDocument() {
  return {{"success", false},
          {"error", "Message store unavailable; nothing was queued, try again later"},
          {"error_code", "STORE_UNAVAILABLE"}};
}

json healthDocument(uint64_t nowUs, int connectedSessions, bool ready) {
  return {{"timestamp", formatISOTimestamp(nowUs)},
          {"service", "HTTPAPIEndpoint"},
          {"status", ready ? "healthy" : "degraded"},
          {"smpp_client", {{"connected_sessions", connectedSessions}, {"has_connections", ready}}}};
}

json healthFailureDocument(const std::string& details) {
  return {{"success", false}, {"error", "Health check failed"}, {"details", details}};
}

json statisticsDocument(int connectedSessions, bool ready, const WorkerStats& workers) {
  return {{"success", true},
          {"smpp_submit_client",
           {{"connected_sessions", connectedSessions},
            {"has_connections", ready},
            {"message_workers",
             {{"current", workers.current}, {"target", workers.target}, {"min", workers.min}, {"max", workers.max}}},
            {"message_queue_size", workers.queueSize}}}};
}
