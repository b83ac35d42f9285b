// Canonical text of the account list and its SHA-256.
#include "app/account_digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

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
