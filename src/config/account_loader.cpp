// Reading "config" and "accounts" for the receive-side and the submit-side client.
#include "config/account_loader.h"

#include <set>

#include "config/config_file.h"
#include "config/config_keys.h"
#include "log/app_log.h"

namespace {

constexpr const char* kFunctionName = "loadFromJSONFile";

struct Webhooks {
  std::map<uint64_t, std::string>* mo;
  std::map<uint64_t, std::string>* dlr;
};

// What differs between the two clients.
struct LoaderSide {
  const void* owner;
  const char* component;
  ConfigReader reader;
  WorkerPoolSettings* settings;
  Webhooks webhooks;  // both null on the submit side
};

bool readsKey(const LoaderSide& side, ConfigReader keyReader) {
  return keyReader == ConfigReader::kBoth || keyReader == side.reader;
}

void readWorkerPoolSettings(const LoaderSide& side, const nlohmann::json& config) {
  if (config.is_object()) {
    for (const WorkerPoolKey& key : workerPoolKeys()) {
      if (!readsKey(side, key.reader)) continue;
      if (auto it = config.find(key.name); it != config.end()) storeValue(key, *side.settings, *it);
    }
  }
  const WorkerPoolSettings& s = *side.settings;
  const auto intervalMs = static_cast<unsigned long>(s.intervalUs / 1000);
  if (side.reader == ConfigReader::kDeliverSide) {
    appLog(INFO, side.owner, side.component, kFunctionName,
           "DLR worker config: min=%d, max=%d, initial=%d, queue_threshold=%d, scaling_interval=%lu ms",
           s.minWorkers, s.maxWorkers, s.initialWorkers, s.queueThreshold, intervalMs);
  } else {
    appLog(INFO, side.owner, side.component, kFunctionName,
           "Message worker config: min=%d, max=%d, initial=%d, queue_threshold=%d, submit_interval=%lu ms",
           s.minWorkers, s.maxWorkers, s.initialWorkers, s.queueThreshold, intervalMs);
  }
}

void storeWebhook(const LoaderSide& side, const char* key, const nlohmann::json& account, uint64_t smscId,
                  std::map<uint64_t, std::string>& target) {
  auto it = account.find(key);
  if (it == account.end()) return;
  if (it->is_string()) {
    target[smscId] = it->get<std::string>();
  } else if (it->is_object()) {
    // Compact, keys in order, non-ASCII kept as UTF-8; the parser let only valid UTF-8 in.
    target[smscId] = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    appLog(WARNING, side.owner, side.component, kFunctionName,
           "%s for SMSC %lu is neither string nor object, skipping", key, static_cast<unsigned long>(smscId));
  }
}

SMSCAccount readAccount(const LoaderSide& side, const nlohmann::json& element, uint64_t position) {
  SMSCAccount account;
  account.smscId = position;
  if (side.reader == ConfigReader::kSubmitSide) {
    account.bindQuantityTrxMin = 0;
    account.bindQuantityRxMin = 0;
  }
  if (!element.is_object()) return account;
  for (const AccountKey& key : accountKeys()) {
    if (!readsKey(side, key.reader)) continue;
    if (auto it = element.find(key.name); it != element.end()) storeValue(key, account, *it);
  }
  return account;
}

bool loadAccounts(const LoaderSide& side, const std::string& fileName, std::vector<SMSCAccount>& records) {
  nlohmann::json document;
  std::string parseError;
  switch (readConfigFile(fileName, document, parseError)) {
    case ConfigFileStatus::kCannotOpen:
      appLog(WARNING, side.owner, side.component, kFunctionName, "Failed to open JSON config file: %s",
             fileName.c_str());
      return false;
    case ConfigFileStatus::kNotJson:
      // Start-up refuses such a file before any client runs; this is a file changed since then.
      appLog(WARNING, side.owner, side.component, kFunctionName, "Failed to parse JSON config file: %s",
             parseError.c_str());
      return false;
    case ConfigFileStatus::kOk:
      break;
  }
  if (!acceptConfigTypes(document, side.owner, side.component, kFunctionName)) return false;

  auto accounts = document.end();
  if (document.is_object() && !document.empty()) {
    if (auto config = document.find("config"); config != document.end())
      readWorkerPoolSettings(side, *config);
    accounts = document.find("accounts");
  }
  if (accounts == document.end()) {
    appLog(WARNING, side.owner, side.component, kFunctionName, "JSON config missing 'accounts' array");
    return false;
  }

  int produced = 0;
  std::set<uint64_t> seenIds;
  for (const nlohmann::json& element : *accounts) {
    SMSCAccount account = readAccount(side, element, static_cast<uint64_t>(produced) + 1);
    ++produced;
    if (!seenIds.insert(account.smscId).second) {
      appLog(WARNING, side.owner, side.component, kFunctionName,
             "smscId %lu appears again at accounts[%d]; this entry updates the earlier account",
             static_cast<unsigned long>(account.smscId), produced - 1);
    }
    if (side.webhooks.mo != nullptr && element.is_object()) {
      storeWebhook(side, kWebhookMoKey, element, account.smscId, *side.webhooks.mo);
      storeWebhook(side, kWebhookDlrKey, element, account.smscId, *side.webhooks.dlr);
    }
    records.push_back(std::move(account));
  }
  appLog(INFO, side.owner, side.component, kFunctionName, "Loaded %d records from JSON file", produced);
  return produced > 0;
}

}  // namespace

bool loadDeliverSideAccounts(const void* owner, const std::string& fileName,
                             std::vector<SMSCAccount>& records, WorkerPoolSettings& dlrSettings,
                             std::map<uint64_t, std::string>& webhookMo,
                             std::map<uint64_t, std::string>& webhookDlr) {
  const LoaderSide side{
      owner, kDeliverSideClientName, ConfigReader::kDeliverSide, &dlrSettings, {&webhookMo, &webhookDlr}};
  return loadAccounts(side, fileName, records);
}

bool loadSubmitSideAccounts(const void* owner, const std::string& fileName, std::vector<SMSCAccount>& records,
                            WorkerPoolSettings& messageSettings) {
  const LoaderSide side{
      owner, kSubmitSideClientName, ConfigReader::kSubmitSide, &messageSettings, {nullptr, nullptr}};
  return loadAccounts(side, fileName, records);
}
