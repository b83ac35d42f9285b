#include "http/pending_request_table.h"

#include <cstdlib>

#include "http/api_documents.h"
#include "log/app_log.h"

namespace {

constexpr const char* kComponent = "HTTPAPIEndpoint";
constexpr const char* kPendingPrefix = "pending_";

bool sequenceFromPendingId(const std::string& id, uint32_t& sequence) {
  if (id.rfind(kPendingPrefix, 0) != 0) return false;
  const char* digits = id.c_str() + std::char_traits<char>::length(kPendingPrefix);
  char* end = nullptr;
  const unsigned long value = std::strtoul(digits, &end, 10);
  if (end == digits || *end != '\0') return false;
  sequence = static_cast<uint32_t>(value);
  return true;
}

bool outstanding(const PendingRequest& request) {
  return request.sending || request.received_responses < request.expected_responses;
}

}  // namespace

std::string smppErrorText(uint32_t status) { return "SMPP error: " + std::to_string(status); }

bool PendingRequestTable::addPendingRequest(PendingRequest request) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const bool wasEmpty = pendingRequests.empty();
  const std::string id = request.request_id;
  pendingRequests[id] = std::move(request);
  return wasEmpty;
}

std::optional<uint64_t> PendingRequestTable::oldestCreatedAt() const {
  std::lock_guard<std::mutex> lock(pendingMutex);
  std::optional<uint64_t> oldest;
  for (const auto& [id, request] : pendingRequests) {
    if (!oldest || request.created_at < *oldest) oldest = request.created_at;
  }
  return oldest;
}

bool PendingRequestTable::expectResult(const std::string& requestId, uint32_t sequenceNumber) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const auto entry = pendingRequests.find(requestId);
  if (entry == pendingRequests.end()) return false;
  sequenceToRequest[sequenceNumber] = requestId;
  entry->second.sequence_numbers.push_back(sequenceNumber);
  ++entry->second.expected_responses;
  return true;
}

void PendingRequestTable::cancelResult(const std::string& requestId, uint32_t sequenceNumber) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const auto mapped = sequenceToRequest.find(sequenceNumber);
  if (mapped == sequenceToRequest.end() || mapped->second != requestId) return;
  sequenceToRequest.erase(mapped);
  const auto entry = pendingRequests.find(requestId);
  if (entry == pendingRequests.end()) return;
  std::erase(entry->second.sequence_numbers, sequenceNumber);
  --entry->second.expected_responses;
}

void PendingRequestTable::recordSubmission(const std::string& requestId, const std::vector<DestinationResult>& results) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const auto entry = pendingRequests.find(requestId);
  if (entry == pendingRequests.end()) return;
  PendingRequest& request = entry->second;
  for (const DestinationResult& result : results) {
    if (!request.is_batch) {
      std::vector<uint32_t> sequences;
      for (const std::string& id : result.message_ids) {
        uint32_t sequence = 0;
        if (sequenceFromPendingId(id, sequence)) sequences.push_back(sequence);
      }
      request.sequencesByDestination.push_back(std::move(sequences));
      request.sentWhole.push_back(result.success && result.error_code == 0);
    }
    if (!result.success || result.error_code != 0) {
      request.has_error = true;
      request.error_message = smppErrorText(result.error_code != 0 ? result.error_code : kSubmitErrorNotSent);
    }
  }
}

std::optional<ReadyResponse> PendingRequestTable::finishSubmitting(const std::string& requestId) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const auto entry = pendingRequests.find(requestId);
  if (entry == pendingRequests.end()) return std::nullopt;
  entry->second.sending = false;
  // Logged here rather than when the entry is opened: only now is the number of results known.
  appLog(INFO, owner_, kComponent, "addPendingRequest", "Added pending request: %s, expecting %d responses",
         requestId.c_str(), entry->second.expected_responses);
  if (outstanding(entry->second)) return std::nullopt;
  return completeLocked(entry);
}

void PendingRequestTable::abandon(const std::string& requestId) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const auto entry = pendingRequests.find(requestId);
  if (entry != pendingRequests.end()) eraseLocked(entry);
}

std::optional<ReadyResponse> PendingRequestTable::handleSMPPResponse(uint32_t sequenceNumber, uint32_t status,
                                                                     const std::string& messageId) {
  std::lock_guard<std::mutex> lock(pendingMutex);
  const auto mapped = sequenceToRequest.find(sequenceNumber);
  if (mapped == sequenceToRequest.end()) return std::nullopt;
  const std::string requestId = mapped->second;
  const auto entry = pendingRequests.find(requestId);
  if (entry == pendingRequests.end()) {
    appLog(WARNING, owner_, kComponent, "handleSMPPResponse", "Pending request not found for seq_num: %u", sequenceNumber);
    sequenceToRequest.erase(mapped);
    return std::nullopt;
  }
  // A result is counted once, however often the SMSC repeats it.
  sequenceToRequest.erase(mapped);
  PendingRequest& request = entry->second;
  ++request.received_responses;
  if (status != 0) {
    request.has_error = true;
    request.error_message = smppErrorText(status);
  } else {
    request.messageIdBySequence[sequenceNumber] = messageId;
  }
  appLog(INFO, owner_, kComponent, "handleSMPPResponse",
         "SMPP response for request %s: seq=%u, status=0x%x, msg_id=%s, progress=%d/%d", requestId.c_str(),
         sequenceNumber, status, messageId.c_str(), request.received_responses, request.expected_responses);
  if (outstanding(request)) return std::nullopt;
  return completeLocked(entry);
}

std::vector<ReadyResponse> PendingRequestTable::cleanupExpiredRequests(uint64_t nowUs, uint64_t timeoutUs) {
  std::vector<ReadyResponse> expired;
  std::lock_guard<std::mutex> lock(pendingMutex);
  for (auto entry = pendingRequests.begin(); entry != pendingRequests.end();) {
    const auto current = entry++;
    if (nowUs - current->second.created_at <= timeoutUs) continue;
    appLog(WARNING, owner_, kComponent, "cleanupExpiredRequests", "HTTP request timeout: %s", current->first.c_str());
    expired.push_back(ReadyResponse{current->first, current->second.connection, timeoutDocument(current->first)});
    eraseLocked(current);
  }
  return expired;
}

std::size_t PendingRequestTable::size() const {
  std::lock_guard<std::mutex> lock(pendingMutex);
  return pendingRequests.size();
}

std::size_t PendingRequestTable::mappedSequenceCount() const {
  std::lock_guard<std::mutex> lock(pendingMutex);
  return sequenceToRequest.size();
}

ReadyResponse PendingRequestTable::completeLocked(std::map<std::string, PendingRequest>::iterator entry) {
  const PendingRequest& request = entry->second;
  ReadyResponse ready{request.request_id, request.connection, {}};
  std::vector<DestinationIds> destinations;
  std::vector<DestinationIds> accepted;  // every part has its message id
  for (std::size_t i = 0; i < request.destinations.size(); ++i) {
    DestinationIds filed{request.destinations[i], {}};
    bool whole = i < request.sentWhole.size() && request.sentWhole[i] && !request.sequencesByDestination[i].empty();
    if (i < request.sequencesByDestination.size()) {
      for (uint32_t sequence : request.sequencesByDestination[i]) {
        const auto id = request.messageIdBySequence.find(sequence);
        if (id != request.messageIdBySequence.end()) {
          filed.messageIds.push_back(id->second);
        } else {
          whole = false;
        }
      }
    }
    if (whole) accepted.push_back(filed);
    destinations.push_back(std::move(filed));
  }
  if (request.has_error) {
    ready.document = smppErrorDocument(request.request_id, request.error_message, accepted);
  } else {
    ready.document = submissionSuccessDocument(request.request_id, destinations);
  }
  eraseLocked(entry);
  return ready;
}

void PendingRequestTable::eraseLocked(std::map<std::string, PendingRequest>::iterator entry) {
  for (uint32_t sequence : entry->second.sequence_numbers) {
    const auto mapped = sequenceToRequest.find(sequence);
    if (mapped != sequenceToRequest.end() && mapped->second == entry->first) sequenceToRequest.erase(mapped);
  }
  pendingRequests.erase(entry);
}
