#include "app/service_metrics.h"

#include "metrics/metrics.h"
#include "smpp_rx/smpp_deliver_sm_client.h"
#include "smpp_tx/smpp_submit_sm_client.h"

void registerServiceMetrics(SMPPSubmitSMClient& submitSide, SMPPDeliverSMClient& receiveSide) {
  MetricsRegistry& registry = MetricsRegistry::instance();
  registry.collected("relvane_smpp_sessions", "SMPP sessions: transmitters bound, receivers open, slots configured.",
                     {"side", "state"}, [&submitSide, &receiveSide](const MetricEmitter& emit) {
                       emit({"transmitter", "bound"}, submitSide.connectedSessionCount());
                       emit({"transmitter", "slots"}, static_cast<double>(submitSide.slotCount()));
                       emit({"receiver", "open"}, static_cast<double>(receiveSide.sessionCount()));
                       emit({"receiver", "slots"}, static_cast<double>(receiveSide.slotCount()));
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
  registry.collected("relvane_webhook_documents", "Webhook documents in the retry outbox, by state.", {"state"},
                     [&receiveSide](const MetricEmitter& emit) {
                       const WebhookOutboxCounts counts = receiveSide.webhookOutboxCounts();
                       emit({"waiting"}, static_cast<double>(counts.waiting));
                       emit({"dead"}, static_cast<double>(counts.dead));
                     });
}
