// Start-up of the receive side's shared parts when several nodes share one Redis (RELVANE_STORE is a
// redis:// URL): the webhook outbox in Redis instead of the SQLite file, and the check that every
// node runs with the same account list. Without a redis:// URL the outbox stays in the SQLite file.
//
// Thread safety: start-up only, on the main thread, before the receive side's loop starts.
#pragma once

#include <memory>
#include <string>

#include "smpp_rx/smpp_deliver_sm_client.h"
#include "store/redis_connection.h"

inline constexpr const char* kAccountsDigestKey = "relvane:accounts-digest";

// The redis:// URL of RELVANE_STORE, or "" when the store is not shared.
std::string sharedStoreUrlFromEnvironment();

// Opens the receive side's webhook outbox: in the shared Redis when `sharedUrl` is set (then also
// compares the account digest of `configFile`), else in the SQLite file at `sqlitePath`. False,
// after a SEVERE line, only when the shared Redis cannot be used at all (a malformed URL, or no
// answer at start-up): a node that would keep its failed webhooks to itself is not started. An
// unusable SQLite file is logged and left closed, so failed posts are refused, as before.
bool openReceiveSideOutbox(SMPPDeliverSMClient& receiveSide, const std::string& sharedUrl,
                           const std::string& sqlitePath, const std::string& configFile,
                           const WebhookRetrySettings& settings);

// Compares `digest` with the one in Redis: stores it when none is there; logs a WARNING naming both
// when they differ. The node keeps running either way. False when Redis did not answer.
bool compareAccountsDigest(RedisConnection& connection, const std::string& digest);
