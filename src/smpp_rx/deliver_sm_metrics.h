// The receive side's count of deliver_sm read, by account and by what each one was: a message
// from a handset, a delivery receipt, a PDU of neither kind, or one that could not be parsed.
// Counted as the PDU is classified, before any webhook is tried, so the figure matches what the
// SMSC sent whatever became of the posts.
//
// Thread safety: safe from any thread; one atomic add per PDU.
#pragma once

#include <string>

// `kind` is "MO", "DLR", "other" or "malformed".
void countDeliverSMReceived(const std::string& systemId, const char* kind);
