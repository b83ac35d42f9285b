// Reading and type-checking of the configuration file.
#include "config/config_file.h"

#include <fstream>
#include <sstream>

#include "config/config_keys.h"
#include "json/bounded_json.h"
#include "log/app_log.h"

namespace {

void checkValue(const nlohmann::json& value, ConfigValueKind kind, const std::string& path,
                std::vector<std::string>& errors) {
  std::string problem = configValueProblem(value, kind);
  if (!problem.empty()) errors.push_back(path + ": " + problem);
}

void checkHosts(const nlohmann::json& hosts, std::vector<std::string>& errors) {
  if (!hosts.is_array()) {
    errors.push_back(std::string("hosts: expected an array, got ") + hosts.type_name());
    return;
  }
  for (size_t i = 0; i < hosts.size(); ++i) {
    checkValue(hosts[i], ConfigValueKind::kText, "hosts[" + std::to_string(i) + "]", errors);
  }
}

void checkWorkerPools(const nlohmann::json& config, std::vector<std::string>& errors) {
  if (!config.is_object()) return;
  for (const WorkerPoolKey& key : workerPoolKeys()) {
    auto it = config.find(key.name);
    if (it != config.end()) checkValue(*it, key.kind, std::string("config.") + key.name, errors);
  }
}

void checkAccounts(const nlohmann::json& accounts, std::vector<std::string>& errors) {
  if (!accounts.is_array()) {
    errors.push_back(std::string("accounts: expected an array, got ") + accounts.type_name());
    return;
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    const nlohmann::json& account = accounts[i];
    if (!account.is_object()) continue;
    const std::string prefix = "accounts[" + std::to_string(i) + "].";
    for (const AccountKey& key : accountKeys()) {
      auto it = account.find(key.name);
      if (it != account.end()) checkValue(*it, key.kind, prefix + key.name, errors);
    }
  }
}

}  // namespace

ConfigFileStatus readConfigFile(const std::string& fileName, nlohmann::json& document,
                                std::string& parseError) {
  std::ifstream in(fileName);
  if (!in.is_open()) return ConfigFileStatus::kCannotOpen;
  try {
    std::ostringstream text;
    text << in.rdbuf();
    if (jsonNestingDepth(text.view()) > kMaxJSONNesting) throw JSONNestingError();
    std::istringstream value(text.str());
    value >> document;  // stream input: the first complete value, the rest is not looked at
  } catch (const nlohmann::json::exception& e) {
    parseError = e.what();
    return ConfigFileStatus::kNotJson;
  } catch (const std::exception& e) {
    // The stream itself failed, for example on a directory of that name: no usable document either.
    parseError = e.what();
    return ConfigFileStatus::kNotJson;
  }
  return ConfigFileStatus::kOk;
}

std::vector<std::string> findConfigTypeErrors(const nlohmann::json& document) {
  std::vector<std::string> errors;
  if (document.is_null()) return errors;
  if (!document.is_object()) {
    errors.push_back(std::string("top level: expected an object, got ") + document.type_name());
    return errors;
  }
  if (auto it = document.find("hosts"); it != document.end()) checkHosts(*it, errors);
  if (auto it = document.find("config"); it != document.end()) checkWorkerPools(*it, errors);
  if (auto it = document.find("accounts"); it != document.end()) checkAccounts(*it, errors);
  return errors;
}

bool acceptConfigTypes(const nlohmann::json& document, const void* object, const char* component,
                       const char* function) {
  const std::vector<std::string> errors = findConfigTypeErrors(document);
  for (size_t i = 0; i < errors.size() && i < kMaxLoggedConfigErrors; ++i) {
    appLog(SEVERE, object, component, function, "%s", errors[i].c_str());
  }
  if (errors.size() > kMaxLoggedConfigErrors) {
    appLog(SEVERE, object, component, function, "%zu more type errors in the configuration",
           errors.size() - kMaxLoggedConfigErrors);
  }
  return errors.empty();
}
