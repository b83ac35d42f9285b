/*
 * Counts SMPP traffic into counter families of the metrics registry: PDUs written by command, PDUs
 * read by command and status, connect attempts by account and side, and bind outcomes by account,
 * side and result. Each family is looked up once, on first use, through a function-local static
 * reference that later calls reuse, and labels are built per call in stack buffers.
 */
#include "smpp/smpp_metrics.h"

#include <cstdio>

#include "metrics/metrics.h"
#include "smpp/pdu.h"

namespace {

// Names for the commands of the protocol; an unknown id from the peer is shown in hex, and the
// family's bounded table keeps a hostile peer from growing it without end.
const char* commandLabel(uint32_t commandId, char (&fallback)[16]) {
  const char* name = commandName(commandId);
  // A null or empty name counts as unknown; its hex form, ten characters plus the terminator, fits
  // the 16-byte buffer.
  if (name != nullptr && *name != '\0') return name;
  std::snprintf(fallback, sizeof fallback, "0x%08x", commandId);
  return fallback;
}

CounterFamily& sentFamily() {
  static CounterFamily& family =
      MetricsRegistry::instance().counter("relvane_smpp_pdus_sent_total", "SMPP PDUs written, by command.", {"command"});
  return family;
}

CounterFamily& receivedFamily() {
  static CounterFamily& family = MetricsRegistry::instance().counter(
      "relvane_smpp_pdus_received_total", "SMPP PDUs read, by command and command_status.", {"command", "status"});
  return family;
}

}  // namespace

void countPDUSent(uint32_t commandId) {
  // The returned label may point into this buffer, so it must live until with() has taken it.
  char fallback[16];
  sentFamily().with({commandLabel(commandId, fallback)}).add();
}

void countPDUReceived(uint32_t commandId, uint32_t commandStatus) {
  char fallback[16];
  char status[16];
  // Every status, known or not, is rendered in hex, so each distinct value gets its own label.
  std::snprintf(status, sizeof status, "0x%08x", commandStatus);
  receivedFamily().with({commandLabel(commandId, fallback), status}).add();
}

void countConnectAttempt(const std::string& systemId, const char* side) {
  static CounterFamily& attempts = MetricsRegistry::instance().counter(
      "relvane_smpp_connect_attempts_total", "Connections opened towards an SMSC, by account and side.",
      {"account", "side"});
  attempts.with({systemId, side}).add();
}

namespace {

CounterFamily& bindsFamily() {
  static CounterFamily& family = MetricsRegistry::instance().counter(
      "relvane_smpp_binds_total", "Binds by account, side and result (bound, refused or unanswered).",
      {"account", "side", "result"});
  return family;
}

}  // namespace

void countBindAnswer(const std::string& systemId, const char* side, bool accepted) {
  // Any answer that is not accepted counts as "refused", whatever its status.
  bindsFamily().with({systemId, side, accepted ? "bound" : "refused"}).add();
}

void countBindUnanswered(const std::string& systemId, const char* side) {
  bindsFamily().with({systemId, side, "unanswered"}).add();
}
