// The shared webhook outbox and the account digest check at start-up.
#include "app/shared_node_setup.h"

#include <cstdlib>
#include <vector>

#include "app/account_digest.h"
#include "config/account_loader.h"
#include "config/host_list.h"
#include "log/app_log.h"
#include "store/redis_message_store.h"

namespace {
constexpr const char* kComponent = "Application";
constexpr const char* kFunction = "main";
constexpr const char* kRedisScheme = "redis://";
}  // namespace

std::string sharedStoreUrlFromEnvironment() {
  const char* value = std::getenv(kStoreVariable);
  if (value == nullptr) return std::string();
  const std::string url(value);
  return url.rfind(kRedisScheme, 0) == 0 ? url : std::string();
}

bool compareAccountsDigest(RedisConnection& connection, const std::string& digest) {
  RedisReply reply;
  // SET NX first: of two nodes starting together exactly one writes, and the other compares.
  if (!connection.command({"SET", kAccountsDigestKey, digest, "NX"}, reply) || reply.isError()) return false;
  if (reply.isOk()) {
    appLog(INFO, nullptr, kComponent, kFunction, "Account list digest %s recorded in the shared store",
           digest.c_str());
    return true;
  }
  if (!connection.command({"GET", kAccountsDigestKey}, reply) || reply.isError()) return false;
  const std::string shared = reply.type == RedisReply::Type::kString ? reply.text : std::string("(none)");
  if (shared == digest) {
    appLog(INFO, nullptr, kComponent, kFunction, "Account list digest %s matches the shared store",
           digest.c_str());
  } else {
    appLog(WARNING, nullptr, kComponent, kFunction,
           "Shared store is used with a different account list (this node %s, shared %s)", digest.c_str(),
           shared.c_str());
  }
  return true;
}

bool openReceiveSideOutbox(SMPPDeliverSMClient& receiveSide, const std::string& sharedUrl,
                           const std::string& sqlitePath, const std::string& configFile,
                           const WebhookRetrySettings& settings) {
  if (sharedUrl.empty()) {
    std::string error;
    if (!receiveSide.openWebhookOutbox(sqlitePath, settings, error)) {
      appLog(SEVERE, nullptr, kComponent, kFunction,
             "Webhook outbox unavailable, failed posts will be refused: %s", error.c_str());
    }
    return true;
  }
  RedisConnectionOptions options;
  std::string error;
  if (!parseRedisUrl(sharedUrl, options.endpoint, error)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "%s: %s", kStoreVariable, error.c_str());
    return false;
  }
  // A connection of its own, so that webhook retries never queue behind the message store's commands.
  auto connection = std::make_shared<RedisConnection>(options);
  if (!connection->connect(error)) {
    appLog(SEVERE, nullptr, kComponent, kFunction, "Shared store %s unreachable for the webhook outbox: %s",
           redisUrlForLog(sharedUrl).c_str(), error.c_str());
    return false;
  }

  std::vector<SMSCAccount> accounts;
  WorkerPoolSettings unusedSettings;
  std::map<uint64_t, std::string> unusedMo;
  std::map<uint64_t, std::string> unusedDlr;
  loadDeliverSideAccounts(nullptr, configFile, accounts, unusedSettings, unusedMo, unusedDlr);
  if (!compareAccountsDigest(*connection, accountListDigest(accounts, hostList))) {
    appLog(WARNING, nullptr, kComponent, kFunction, "Account list digest not compared: %s",
           connection->lastError().c_str());
  }

  receiveSide.openSharedWebhookOutbox(connection, nodeIdFromEnvironment(), settings);
  return true;
}
