#include "app/check_config.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include "config/account_loader.h"
#include "config/config_file.h"
#include "config/config_keys.h"
#include "config/host_list.h"
#include "config/worker_pool_settings.h"
#include "log/app_log.h"
#include "smpp_rx/webhook_config.h"

namespace {

// Both sides read the same "accounts" array; the receive side's view carries the webhooks.
struct LoadedConfiguration {
  std::vector<SMSCAccount> submitAccounts;
  std::vector<SMSCAccount> deliverAccounts;
  std::map<uint64_t, std::string> webhookMo;
  std::map<uint64_t, std::string> webhookDlr;
};

// Through the log writer's queue, like the loaders' own lines: a printf line waited in stdio's
// buffer (until the exit, when standard output is a pipe) and came out after later log lines.
void printProblem(const std::string& fileName, const std::string& problem) {
  logStandardOutput(fileName + ": " + problem + "\n");
}

// A webhook start-up cannot read still lets the service start; each post to it fails. Worth a
// warning line, not a refusal.
int warnAboutWebhooks(const std::string& fileName, const char* key, const std::map<uint64_t, std::string>& hooks) {
  int usable = 0;
  for (const auto& [smscId, text] : hooks) {
    try {
      parseWebhookConfig(text);
      ++usable;
    } catch (const std::exception& e) {
      printProblem(fileName, std::string("warning: ") + key + " of smscId " + std::to_string(smscId) +
                                 " cannot be used, every post to it will fail: " + e.what());
    }
  }
  return usable;
}

}  // namespace

int checkConfiguration(const std::string& fileName) {
  setLogFileEnabled(false);
  setLogLevel(WARNING);  // the loaders' INFO lines would only repeat the summary

  nlohmann::json document;
  std::string parseError;
  switch (readConfigFile(fileName, document, parseError)) {
    case ConfigFileStatus::kCannotOpen:
      printProblem(fileName, std::string("cannot open: ") + std::strerror(errno));
      return 1;
    case ConfigFileStatus::kNotJson:
      printProblem(fileName, "not JSON: " + parseError);
      return 1;
    case ConfigFileStatus::kOk:
      break;
  }
  const std::vector<std::string> typeErrors = findConfigTypeErrors(document);
  for (const std::string& error : typeErrors) printProblem(fileName, error);
  if (!typeErrors.empty()) {
    printProblem(fileName, "invalid: " + std::to_string(typeErrors.size()) + " value(s) of the wrong type");
    return 1;
  }

  int problems = 0;
  if (!loadHostsFromJSON(fileName)) {
    printProblem(fileName, "the hosts cannot be read");
    ++problems;
  } else if (hostList.empty()) {
    printProblem(fileName, "no hosts configured");
    ++problems;
  }

  LoadedConfiguration loaded;
  WorkerPoolSettings messageSettings;
  WorkerPoolSettings dlrSettings;
  const bool haveSubmit = loadSubmitSideAccounts(nullptr, fileName, loaded.submitAccounts, messageSettings);
  loadDeliverSideAccounts(nullptr, fileName, loaded.deliverAccounts, dlrSettings, loaded.webhookMo,
                          loaded.webhookDlr);
  if (!haveSubmit) {
    printProblem(fileName, "no accounts configured");
    ++problems;
  }
  const int moHooks = warnAboutWebhooks(fileName, kWebhookMoKey, loaded.webhookMo);
  const int dlrHooks = warnAboutWebhooks(fileName, kWebhookDlrKey, loaded.webhookDlr);
  if (problems > 0) {
    printProblem(fileName, "invalid: " + std::to_string(problems) + " problem(s)");
    return 1;
  }

  std::map<uint64_t, bool> accounts;  // smscId -> adminDown, after later entries updated earlier ones
  for (const SMSCAccount& account : loaded.submitAccounts) accounts[account.smscId] = account.adminDown;
  int down = 0;
  for (const auto& entry : accounts) down += entry.second ? 1 : 0;
  logStandardOutputFormatted(
      "%s: OK: %zu host(s), %zu account(s) (%d adminDown), %d MO webhook(s), %d DLR webhook(s)\n",
      fileName.c_str(), hostList.size(), accounts.size(), down, moHooks, dlrHooks);
  return 0;
}
