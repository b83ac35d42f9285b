// Building the webhook documents from the configured field names.
#include "smpp_rx/webhook_documents.h"

#include <ctime>

#include "smpp_rx/webhook_config.h"

namespace {

// nlohmann::json keeps object members in a std::map, so dump() already yields byte-ordered keys.
void addField(nlohmann::json& document, const nlohmann::json& settings, const char* camelName,
              const char* snakeName, nlohmann::json value) {
  if (auto name = documentFieldName(settings, camelName, snakeName)) document[*name] = std::move(value);
}

// Handset text in a single-byte coding is not UTF-8; posting it with its invalid bytes replaced
// (U+FFFD) is better than failing the post and losing a message that is answered all the same.
std::string compactDocument(const nlohmann::json& document) {
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

const char* dlrStatusText(uint8_t status) {
  if (status == 2) return "delivered";
  if (status <= 1) return "pending";
  return "undelivered";
}

std::string formatCompletionTime(uint64_t completedAtUs) {
  time_t seconds = static_cast<time_t>(completedAtUs / 1000000ULL);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  size_t length = strftime(text, sizeof(text), "%FT%T.000000+00:00", &utc);
  return std::string(text, length);
}

std::string buildMODocument(const nlohmann::json& settings, const MODocumentFields& fields) {
  nlohmann::json document = nlohmann::json::object();
  addField(document, settings, "sourceAddress", "source_address", fields.sourceAddress);
  addField(document, settings, "destinationAddr", "destination_addr", fields.destinationAddr);
  addField(document, settings, "shortMessage", "short_message", fields.shortMessage);
  return compactDocument(document);
}

std::string buildDLRDocument(const nlohmann::json& settings, const DLRDocumentFields& fields) {
  nlohmann::json document = nlohmann::json::object();
  addField(document, settings, "sourceAddress", "source_address", fields.sourceAddress);
  addField(document, settings, "destinationAddr", "destination_addr", fields.destinationAddr);
  addField(document, settings, "completionTs", "completion_ts", formatCompletionTime(fields.completedAtUs));
  addField(document, settings, "msgId", "msgid", fields.messageId);
  addField(document, settings, "statusNum", "status_num", fields.status);
  addField(document, settings, "statusTxt", "status_txt", dlrStatusText(fields.status));
  addField(document, settings, "errorNum", "error_num", fields.errorCode);
  return compactDocument(document);
}
