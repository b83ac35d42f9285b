// Counters of the receive side's webhooks: every post made (first tries and retries) by result, and
// what became of each document as its deliver_sm was answered.
//
// Thread safety: safe from any thread; atomic adds only.
#pragma once

// `kind` is "MO" or "DLR".
void countWebhookPost(const char* kind, bool succeeded);
// `outcome` is "delivered", "queued" (stored for retry), "refused" (could not be stored) or "dropped".
void countWebhookDocument(const char* kind, const char* outcome);
