// What the submit side adds to the shared session loop (smpp/session_loop.h): submit_sm_resp and
// generic_nack settle submissions, a bind wakes parked messages, a lost session settles what it
// left unanswered, and the "[TX Session count=...]" line with the message store's counts.
#include <algorithm>
#include <cstdio>

#include "config/slot_key.h"
#include "log/app_log.h"
#include "log/wall_clock.h"
#include "smpp/send_pdu.h"
#include "smpp_tx/smpp_submit_sm_client.h"
#include "thread/thread_name.h"

namespace {
unsigned keyText(uint64_t slotKey) { return static_cast<unsigned>(slotKey); }
}  // namespace

void SMPPSubmitSMClient::runLoop() {
  nameThisThread("smpp-tx");
  loopRunning = true;
  submitRespRead = 0;
  loop_.run();
  loopRunning = false;
}

PDUOutcome SMPPSubmitSMClient::handlePDU(const SessionPtr& session, uint64_t nowUs) {
  const SMPPConnection& c = session->connection;
  const unsigned key = keyText(session->slotKey);
  switch (c.commandId) {
    case kSubmitSMResp: {
      session->submitRespReceived.record(nowUs);
      appLog(INFO, this, component, "run", "Received SubmitSMResp TX 0x%x seqno=%u status=0x%x", key,
             c.sequenceNumber, c.commandStatus);
      submitRespRead += 1;
      // An answer to nothing this session sent (late, duplicated, or the SMSC's mistake) must not
      // complete someone else's submission.
      if (!session->settleSubmit(c.sequenceNumber)) {
        appLog(WARNING, this, component, "run", "SubmitSMResp TX 0x%x for unknown seqno=%u ignored", key,
               c.sequenceNumber);
        return PDUOutcome::kHandled;
      }
      const std::string messageId = parseSubmitSMResp(c.body.data(), c.bodyLength);
      noteSubmitOutcome(*session, c.commandStatus, nowUs);
      handleSubmitSMResp(c.sequenceNumber, c.commandStatus, messageId);
      return PDUOutcome::kHandled;
    }
    case kGenericNack:
      // A nack of one of our submissions is its answer: the SMSC refused the PDU itself.
      if (session->settleSubmit(c.sequenceNumber)) {
        appLog(WARNING, this, component, "run", "GenericNack TX 0x%x for seqno=%u status=0x%x", key,
               c.sequenceNumber, c.commandStatus);
        const uint32_t status = c.commandStatus != 0 ? c.commandStatus : kSubmitErrorLinkLost;
        // A throttling status pauses the session whichever PDU carries it: the part is sent again
        // only once the pause is over.
        noteSubmitOutcome(*session, status, nowUs);
        handleSubmitSMResp(c.sequenceNumber, status, "");
      } else {
        appLog(WARNING, this, component, "run", "GenericNack TX 0x%x seqno=%u status=0x%x", key,
               c.sequenceNumber, c.commandStatus);
      }
      return PDUOutcome::kHandled;
    default:
      return PDUOutcome::kNotHandled;  // other responses: activity only; requests: generic_nack
  }
}

void SMPPSubmitSMClient::onBound(const SessionPtr&) { wakeParkedMessages(); }

void SMPPSubmitSMClient::onSessionEnded(SMPPSessionClient& session) { settleLostSubmits(session); }

void SMPPSubmitSMClient::logStatsLine(size_t sessionCount, size_t slotCount) {
  const StoreCounts stored = storeCounts();
  appLog(INFO, this, component, "run",
         "[TX Session count=%lu/%lu; SubmitSM sent=%lu] stored queued=%llu sending=%llu failed=%llu",
         static_cast<unsigned long>(sessionCount), static_cast<unsigned long>(slotCount),
         static_cast<unsigned long>(submitRespRead), static_cast<unsigned long long>(stored.queued),
         static_cast<unsigned long long>(stored.sending), static_cast<unsigned long long>(stored.failed));
}

void SMPPSubmitSMClient::handlePDUWhileStopping(const SessionPtr& session) {
  // A submit_sm_resp read while the unbinds are answered still completes its submission.
  handlePDU(session, wallClockUs());
}
