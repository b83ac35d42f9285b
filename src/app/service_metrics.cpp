#include "app/service_metrics.h"

#include "metrics/metrics.h"
#include "smpp_rx/smpp_deliver_sm_client.h"
#include "smpp_tx/smpp_submit_sm_client.h"

void registerServiceMetrics(SMPPSubmitSMClient& submitSide, SMPPDeliverSMClient& receiveSide) {
  MetricsRegistry& registry = MetricsRegistry::instance();
  registry.collected(
      "relvane_smpp_sessions",
      "SMPP sessions per account: transmitters bound, receivers open and bound, slots configured.",
      {"account", "side", "state"}, [&submitSide, &receiveSide](const MetricEmitter& emit) {
        for (const AccountSessionCount& account : submitSide.sessionsByAccount()) {
          emit({account.systemId, "transmitter", "bound"}, static_cast<double>(account.bound));
          emit({account.systemId, "transmitter", "slots"}, static_cast<double>(account.slots));
        }
        for (const AccountSessionCount& account : receiveSide.sessionsByAccount()) {
          emit({account.systemId, "receiver", "open"}, static_cast<double>(account.open));
          emit({account.systemId, "receiver", "bound"}, static_cast<double>(account.bound));
          emit({account.systemId, "receiver", "slots"}, static_cast<double>(account.slots));
        }
      });
  registry.collected("relvane_submit_outstanding", "submit_sm written and not yet answered (window occupancy).", {},
                     [&submitSide](const MetricEmitter& emit) {
                       emit({}, static_cast<double>(submitSide.pendingCount()));
                     });
  registry.collected("relvane_submit_retry_parts", "Parts waiting to be sent again after a temporary failure.", {},
                     [&submitSide](const MetricEmitter& emit) {
                       emit({}, static_cast<double>(submitSide.retryCount()));
                     });
  registry.collected("relvane_async_queue_messages", "Asynchronous messages accepted and not yet sent.", {},
                     [&submitSide](const MetricEmitter& emit) {
                       int current = 0, target = 0, min = 0, max = 0;
                       size_t queued = 0;
                       submitSide.getWorkerStats(current, target, min, max, queued);
                       emit({}, static_cast<double>(queued));
                     });
  registry.collected("relvane_store_messages",
                     "Asynchronous messages in the message store, by state (done ones only while retained).",
                     {"state"}, [&submitSide](const MetricEmitter& emit) {
                       const StoreCounts counts = submitSide.storeCounts();
                       emit({"queued"}, static_cast<double>(counts.queued));
                       emit({"sending"}, static_cast<double>(counts.sending));
                       emit({"failed"}, static_cast<double>(counts.failed));
                       emit({"done"}, static_cast<double>(counts.done));
                     });
  registry.collected("relvane_webhook_documents", "Webhook documents in the retry outbox, by state.", {"state"},
                     [&receiveSide](const MetricEmitter& emit) {
                       const WebhookOutboxCounts counts = receiveSide.webhookOutboxCounts();
                       emit({"waiting"}, static_cast<double>(counts.waiting));
                       emit({"dead"}, static_cast<double>(counts.dead));
                     });
}
