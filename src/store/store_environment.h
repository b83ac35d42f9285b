// The environment settings of the message store and of the life of a stored message. An unset or
// empty variable means the default; a set but malformed one is an error the caller reports.
//
// Thread safety: safe from any thread as long as nobody changes the environment.
#pragma once

#include <cstdint>
#include <string>

// The store's file (RELVANE_STORE_PATH, storePathFromEnvironment) is shared with the webhook outbox,
// so its name and default are defined once, with the other variables of the service.
#include "config/environment.h"

inline constexpr const char* kMessageMaxAgeVariable = "RELVANE_MESSAGE_MAX_AGE_S";
inline constexpr const char* kDoneRetentionVariable = "RELVANE_STORE_DONE_RETENTION_S";

inline constexpr uint64_t kDefaultMessageMaxAgeS = 86400;
inline constexpr uint64_t kDefaultDoneRetentionS = 600;

// How long a queued message is tried before it fails: RELVANE_MESSAGE_MAX_AGE_S, a positive decimal
// number of seconds. False, with `error` saying why, when the variable is set but malformed.
bool messageMaxAgeUsFromEnvironment(uint64_t& maxAgeUs, std::string& error);

// How long done messages stay in the store: RELVANE_STORE_DONE_RETENTION_S, a decimal number of
// seconds (0: deleted at the next purge). False, with `error`, when set but malformed.
bool doneRetentionUsFromEnvironment(uint64_t& retentionUs, std::string& error);

// The rule both use: up to nine decimal digits; exposed for tests.
bool parseSeconds(const std::string& text, uint64_t& seconds);
