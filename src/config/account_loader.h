// The account loaders of the two SMPP clients. Each client's loadFromJSONFile calls its loader with
// itself as `owner`; lines are logged with that object, the client's name as component and
// "loadFromJSONFile" as function.
//
// Thread safety: a loader touches only the arguments passed in and reads the file; a client calls it
// on its own loop thread before the loop uses the results.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config/smsc_account.h"
#include "config/worker_pool_settings.h"

inline constexpr const char* kDeliverSideClientName = "SMPPDeliverSMClient";
inline constexpr const char* kSubmitSideClientName = "SMPPSubmitSMClient";

// Appends one record per "accounts" element, in file order, to `records`; overwrites the receipt
// worker settings present in "config"; stores each account's webhooks under its smscId (a string
// as it is, an object as its compact JSON text; a later entry for the same smscId replaces an
// earlier one). Returns true if at least one record was produced.
bool loadDeliverSideAccounts(const void* owner, const std::string& fileName,
                             std::vector<SMSCAccount>& records, WorkerPoolSettings& dlrSettings,
                             std::map<uint64_t, std::string>& webhookMo,
                             std::map<uint64_t, std::string>& webhookDlr);

// As above for the submit side: no webhooks, no receive-only keys, and bindQuantityTrxMin and
// bindQuantityRxMin default to 0; overwrites the message worker settings present in "config".
bool loadSubmitSideAccounts(const void* owner, const std::string& fileName, std::vector<SMSCAccount>& records,
                            WorkerPoolSettings& messageSettings);
