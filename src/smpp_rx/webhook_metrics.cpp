#include "smpp_rx/webhook_metrics.h"

#include "metrics/metrics.h"

void countWebhookPost(const char* kind, bool succeeded) {
  static CounterFamily& posts = MetricsRegistry::instance().counter(
      "relvane_webhook_posts_total", "Webhook posts made, first tries and retries, by kind and result.",
      {"kind", "result"});
  posts.with({kind, succeeded ? "success" : "failure"}).add();
}

void countWebhookDocument(const char* kind, const char* outcome) {
  static CounterFamily& documents = MetricsRegistry::instance().counter(
      "relvane_webhook_documents_total", "Webhook documents by kind and what became of them when answered.",
      {"kind", "outcome"});
  documents.with({kind, outcome}).add();
}
