// Reading the webhook settings object.
#include "smpp_rx/webhook_config.h"

#include "json/bounded_json.h"

WebhookConfig parseWebhookConfig(const std::string& text) {
  WebhookConfig config;
  config.settings = parseBoundedJSON(text);
  config.url = config.settings.at("url").get<std::string>();
  if (config.settings.contains("headers")) {
    const nlohmann::json& headers = config.settings["headers"];
    if (!headers.is_object()) {
      throw nlohmann::json::type_error::create(302, "\"headers\" must be an object", &headers);
    }
    for (const auto& [name, value] : headers.items()) {
      config.headerLines.insert(name + ":" + value.get<std::string>());
    }
  }
  return config;
}

std::optional<std::string> documentFieldName(const nlohmann::json& settings, const char* camelName,
                                             const char* snakeName) {
  for (const char* member : {camelName, snakeName}) {
    auto it = settings.find(member);
    if (it != settings.end()) return it->get<std::string>();
  }
  return std::nullopt;
}
