// Loader of the "hosts" member of the configuration file.
#include "config/host_list.h"

#include "config/config_file.h"
#include "log/app_log.h"

namespace {
constexpr const char* kLoaderName = "loadHostsFromJSON";
constexpr const char* kFallbackHost = "127.0.0.1";
}  // namespace

bool loadHostsFromJSON(const std::string& fileName) {
  hostList.clear();
  hostCount = 0;

  nlohmann::json document;
  std::string parseError;
  switch (readConfigFile(fileName, document, parseError)) {
    case ConfigFileStatus::kCannotOpen:
      appLog(WARNING, nullptr, kLoaderName, kLoaderName, "Failed to open JSON config file for hosts: %s",
             fileName.c_str());
      hostList.push_back(kFallbackHost);
      hostCount = 1;
      return true;
    case ConfigFileStatus::kNotJson:
      appLog(WARNING, nullptr, kLoaderName, kLoaderName, "Failed to parse JSON config file: %s",
             parseError.c_str());
      return false;
    case ConfigFileStatus::kOk:
      break;
  }

  // This is the first loader to run at start-up, so it checks the whole file for all three.
  if (!acceptConfigTypes(document, nullptr, kLoaderName, kLoaderName)) return false;

  if (document.is_object()) {
    if (auto hosts = document.find("hosts"); hosts != document.end()) {
      for (const nlohmann::json& host : *hosts) hostList.push_back(host.get<std::string>());
    }
  }
  hostCount = static_cast<int>(hostList.size());
  appLog(INFO, nullptr, kLoaderName, kLoaderName, "Loaded %d hosts from JSON config", hostCount);
  return true;
}
