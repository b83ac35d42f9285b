// Key tables of the configuration file.
#include "config/config_keys.h"

#include <nlohmann/json.hpp>
#include <type_traits>

namespace {

using K = ConfigValueKind;
using R = ConfigReader;
using P = WorkerPoolSettings;
using A = SMSCAccount;

const WorkerPoolKey kWorkerPoolKeys[] = {
    {"dlrWorkersMin", K::kInteger, R::kDeliverSide, &P::minWorkers},
    {"dlrWorkersMax", K::kInteger, R::kDeliverSide, &P::maxWorkers},
    {"dlrWorkersInitial", K::kInteger, R::kDeliverSide, &P::initialWorkers},
    {"dlrQueueThreshold", K::kInteger, R::kDeliverSide, &P::queueThreshold},
    {"dlrScalingIntervalMs", K::kIntervalMs, R::kDeliverSide, &P::intervalUs},
    {"messageWorkersMin", K::kInteger, R::kSubmitSide, &P::minWorkers},
    {"messageWorkersMax", K::kInteger, R::kSubmitSide, &P::maxWorkers},
    {"messageWorkersInitial", K::kInteger, R::kSubmitSide, &P::initialWorkers},
    {"messageQueueThreshold", K::kInteger, R::kSubmitSide, &P::queueThreshold},
    {"submitIntervalMs", K::kIntervalMs, R::kSubmitSide, &P::intervalUs},
};

const AccountKey kAccountKeys[] = {
    {"smscId", K::kSmscId, R::kBoth, &A::smscId},
    {"host", K::kText, R::kBoth, &A::host},
    {"port", K::kPort, R::kBoth, &A::port},
    {"systemId", K::kText, R::kBoth, &A::systemId},
    {"password", K::kText, R::kBoth, &A::password},
    {"systemType", K::kText, R::kBoth, &A::systemType},
    {"bindQuantityRxMin", K::kInteger, R::kDeliverSide, &A::bindQuantityRxMin},
    {"enquireLinkInterval", K::kInteger, R::kBoth, &A::enquireLinkInterval},
    {"adminDown", K::kBoolean, R::kBoth, &A::adminDown},
    {"bindQuantityTrxMin", K::kInteger, R::kBoth, &A::bindQuantityTrxMin},
    {"bindQuantityTxMin", K::kInteger, R::kBoth, &A::bindQuantityTxMin},
    {"bindQuantityTrxMax", K::kInteger, R::kBoth, &A::bindQuantityTrxMax},
    {"bindQuantityTxMax", K::kInteger, R::kBoth, &A::bindQuantityTxMax},
    {"bindQuantityRxMax", K::kInteger, R::kDeliverSide, &A::bindQuantityRxMax},
    {"smppVersion", K::kInteger, R::kBoth, &A::smppVersion},
    {"addrTon", K::kInteger, R::kBoth, &A::addrTon},
    {"addrNpi", K::kInteger, R::kBoth, &A::addrNpi},
    {"addressRange", K::kText, R::kBoth, &A::addressRange},
    {"useTls", K::kBoolean, R::kBoth, &A::useTls},
    {"tlsCaFile", K::kText, R::kBoth, &A::tlsCaFile},
    {"tlsCertFile", K::kText, R::kBoth, &A::tlsCertFile},
    {"tlsKeyFile", K::kText, R::kBoth, &A::tlsKeyFile},
    {"pduTimeout", K::kInteger, R::kBoth, &A::pduTimeout},
    {"smscDefaultCharacterSet", K::kInteger, R::kBoth, &A::smscDefaultCharacterSet},
    {"suspendSubmit", K::kBoolean, R::kBoth, &A::suspendSubmit},
    {"submitWindow", K::kInteger, R::kBoth, &A::submitWindow},
    {"submitLimit", K::kInteger, R::kBoth, &A::submitLimit},
    {"gsm7", K::kGsm7Mode, R::kSubmitSide, &A::gsm7},
    {kWebhookMoKey, K::kWebhook, R::kDeliverSide, std::monostate{}},
    {kWebhookDlrKey, K::kWebhook, R::kDeliverSide, std::monostate{}},
};

}  // namespace

std::span<const WorkerPoolKey> workerPoolKeys() { return kWorkerPoolKeys; }

std::span<const AccountKey> accountKeys() { return kAccountKeys; }

void storeValue(const WorkerPoolKey& key, WorkerPoolSettings& settings, const nlohmann::json& value) {
  if (key.kind == ConfigValueKind::kIntervalMs) {
    settings.*std::get<uint64_t P::*>(key.field) = intervalUsFromMs(value);
  } else {
    settings.*std::get<int P::*>(key.field) = static_cast<int>(wrappedInteger(value));
  }
}

void storeValue(const AccountKey& key, SMSCAccount& account, const nlohmann::json& value) {
  std::visit(
      [&](auto member) {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, std::monostate>) {
          return;
        } else {
          using Field = std::remove_reference_t<decltype(account.*member)>;
          if constexpr (std::is_same_v<Field, Gsm7Mode>) {
            gsm7ModeFromText(value.get<std::string>(), account.*member);
          } else if constexpr (std::is_same_v<Field, std::string> || std::is_same_v<Field, bool>) {
            account.*member = value.get<Field>();
          } else {
            account.*member = static_cast<Field>(wrappedInteger(value));
          }
        }
      },
      key.field);
}
