/*
 * Caches the result of each credential check per system_id so a repeated pair skips the validator.
 * check looks up the cache and copies the validator under authMutex, calls the validator unlocked,
 * then stores the result under the lock again. setValidator swaps the validator under the same
 * lock.
 */
#include "http/credential_cache.h"

#include <exception>

#include "log/app_log.h"

// Pads the shorter text with zero bytes and starts difference at 1 when lengths differ, so "ab"
// against "abc" runs three rounds and returns false.
bool equalInConstantTime(const std::string& a, const std::string& b) {
  const std::size_t length = a.size() > b.size() ? a.size() : b.size();
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

void CredentialCache::setValidator(CredentialValidator validator) {
  std::lock_guard<std::mutex> lock(authMutex);
  validator_ = std::move(validator);
}

bool CredentialCache::check(const std::string& systemId, const std::string& password, const void* asker) {
  CredentialValidator validator;
  {
    std::lock_guard<std::mutex> lock(authMutex);
    const auto found = authCache.find(systemId);
    // A hit needs the same password. A different password for a known system_id falls through, and
    // its result replaces the entry.
    if (found != authCache.end() && equalInConstantTime(found->second.password, password)) return found->second.valid;
    validator = validator_;
  }
  if (!validator) return false;

  CredentialCheck result = CredentialCheck::kRejected;
  try {
    result = validator(systemId, password);
  } catch (const std::exception& e) {
    appLog(WARNING, asker, "HTTPAPIEndpointSession", "validateSMPPCredentials", "Error validating SMPP credentials: %s",
           e.what());
  }
  if (result == CredentialCheck::kAccountsNotLoaded) return false;

  const bool valid = result == CredentialCheck::kAccepted;
  std::lock_guard<std::mutex> lock(authMutex);
  // With maxEntries 1000 all taken and a new system_id, the map is emptied and then holds one
  // entry; replacing an existing key never clears.
  if (authCache.size() >= maxEntries_ && authCache.find(systemId) == authCache.end()) authCache.clear();
  authCache[systemId] = Entry{password, valid};
  return valid;
}

std::size_t CredentialCache::size() const {
  std::lock_guard<std::mutex> lock(authMutex);
  return authCache.size();
}
