// The per-account webhook settings: the stored text of "webhookMo" or "webhookDlr", read as a JSON
// object with "url", optional "headers" and one member per document field naming the output key.
//
// Thread safety: pure functions on values; safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

struct WebhookConfig {
  std::string url;
  std::set<std::string> headerLines;  // "Name:value" per member of "headers", sorted, no duplicates
  nlohmann::json settings;            // the whole object, for the field-name lookups
};

// Throws nlohmann::json exceptions when the text is not JSON, is not an object, lacks a string
// "url", or has a "headers" member that is not an object of strings. A bare URL is not JSON, so it
// fails here, on every post.
WebhookConfig parseWebhookConfig(const std::string& text);

// The output key chosen for one document field: the value of `camelName` when that member exists,
// else of `snakeName`, else none (the field is left out). Throws when the chosen value is not a
// string.
std::optional<std::string> documentFieldName(const nlohmann::json& settings, const char* camelName,
                                             const char* snakeName);
