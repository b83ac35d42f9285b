// Canonical text of the account list and its SHA-256.
#include "app/account_digest.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "store/sha256_hex.h"

std::string accountListDigest(const std::vector<SMSCAccount>& accounts,
                              const std::vector<std::string>& hosts) {
  // Each account as a JSON array, so no separator inside a value can make two lists read alike;
  // sorted, so the same accounts listed in another order give the same digest.
  std::vector<std::string> entries;
  entries.reserve(accounts.size());
  for (const SMSCAccount& account : accounts) {
    const nlohmann::json entry = {
        account.smscId, account.systemId,           account.host, account.port, account.systemType,
        account.useTls, sha256Hex(account.password)};
    entries.push_back(entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  std::sort(entries.begin(), entries.end());
  std::vector<std::string> sortedHosts = hosts;
  std::sort(sortedHosts.begin(), sortedHosts.end());
  const nlohmann::json canonical = {{"accounts", entries}, {"hosts", sortedHosts}};
  return sha256Hex(canonical.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
