#include "smpp_rx/deliver_sm_metrics.h"

#include "metrics/metrics.h"

void countDeliverSMReceived(const std::string& systemId, const char* kind) {
  static CounterFamily& received = MetricsRegistry::instance().counter(
      "relvane_deliver_sm_received_total",
      "deliver_sm read, by account and kind (MO, DLR, other, malformed).", {"account", "kind"});
  received.with({systemId, kind}).add();
}
