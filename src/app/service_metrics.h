// The gauges of the running service, read from the two SMPP clients at each scrape (the counters
// live beside the code that counts them).
//
// Thread safety: call once at start-up on the main thread; the collectors then run on whichever
// thread serves a scrape and only use the clients' thread-safe getters.
#pragma once

class SMPPSubmitSMClient;
class SMPPDeliverSMClient;

void registerServiceMetrics(SMPPSubmitSMClient& submitSide, SMPPDeliverSMClient& receiveSide);
