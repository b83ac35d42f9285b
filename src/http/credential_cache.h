// Remembers the outcome of credential checks so the submit side is not asked for every request.
// Entries are keyed by system_id and hold the password they were checked with; a hit needs the
// same password, compared in constant time. The cache holds at most maxEntries and is emptied
// when a new entry would pass that. A check made before the accounts are loaded is not cached, or
// valid credentials would stay refused for as long as the entry lives.
//
// Thread safety: safe from any thread. authMutex guards the map and the validator and is never
// held while the validator runs.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>

enum class CredentialCheck {
  kAccepted,
  kRejected,
  kAccountsNotLoaded,  // nothing to compare with yet; the answer is "no" but must not be kept
};

using CredentialValidator = std::function<CredentialCheck(const std::string& systemId, const std::string& password)>;

inline constexpr std::size_t kCredentialCacheEntries = 1000;

class CredentialCache {
 public:
  explicit CredentialCache(std::size_t maxEntries = kCredentialCacheEntries) : maxEntries_(maxEntries) {}

  void setValidator(CredentialValidator validator);
  // True when the validator accepts (or has accepted) this pair. Without a validator nothing is
  // accepted and nothing is cached.
  // `asker` is the object named in the log line of a failed validation (the asking session).
  bool check(const std::string& systemId, const std::string& password, const void* asker = nullptr);
  std::size_t size() const;

 private:
  struct Entry {
    std::string password;
    bool valid;
  };

  const std::size_t maxEntries_;
  mutable std::mutex authMutex;
  std::map<std::string, Entry> authCache;  // guarded by authMutex
  CredentialValidator validator_;          // guarded by authMutex
};

// Compares without an early exit, so the time taken tells nothing about where texts differ.
bool equalInConstantTime(const std::string& a, const std::string& b);
