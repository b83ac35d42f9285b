// The keys of the configuration file that become fields: the worker-pool keys of "config" and the
// account keys of each "accounts" element, each with its kind of value and the field it fills. The
// validation checks these tables and the loaders read through them, so the two cannot disagree.
//
// Thread safety: the tables are constant; the store functions touch only the record passed in.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <variant>

#include "config/config_value.h"
#include "config/smsc_account.h"
#include "config/worker_pool_settings.h"

// Which SMPP client reads a key.
enum class ConfigReader { kBoth, kDeliverSide, kSubmitSide };

struct WorkerPoolKey {
  const char* name;
  ConfigValueKind kind;
  ConfigReader reader;  // kDeliverSide or kSubmitSide
  std::variant<int WorkerPoolSettings::*, uint64_t WorkerPoolSettings::*> field;
};

struct AccountKey {
  const char* name;
  ConfigValueKind kind;
  ConfigReader reader;
  // monostate for the webhooks, which live outside the record.
  std::variant<std::monostate, uint64_t SMSCAccount::*, int32_t SMSCAccount::*, uint8_t SMSCAccount::*,
               bool SMSCAccount::*, std::string SMSCAccount::*, Gsm7Mode SMSCAccount::*>
      field;
};

inline constexpr const char* kWebhookMoKey = "webhookMo";
inline constexpr const char* kWebhookDlrKey = "webhookDlr";

std::span<const WorkerPoolKey> workerPoolKeys();

// In the order in which the loaders read them.
std::span<const AccountKey> accountKeys();

// Store a value that passed the validation of the key's kind.
void storeValue(const WorkerPoolKey& key, WorkerPoolSettings& settings, const nlohmann::json& value);
void storeValue(const AccountKey& key, SMSCAccount& account, const nlohmann::json& value);
