// Ending many sessions at once the way an SMSC expects at shutdown: an unbind on each bound one, then
// a bounded wait for the answers, so the SMSC frees our binds at once instead of holding them until
// its own timeout (and answering our next bind with "already bound").
//
// Thread safety: call on the loop thread that owns the sessions, after it stopped serving them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "smpp/smpp_session.h"

using SessionPDUHandler = std::function<void(const std::shared_ptr<SMPPSessionClient>&)>;

// Sends unbind on every session that beginUnbind accepts (sessions already unbinding wait too) and
// reads until each has its unbind_resp, has died or `boundUs` has passed since the call, whichever
// comes first; never longer than `boundUs` in all. Every other PDU read meanwhile goes to `onOther`
// (null: dropped). Closes nothing; the caller tears the sessions down afterwards.
void unbindSessions(const std::vector<std::shared_ptr<SMPPSessionClient>>& sessions, uint64_t boundUs,
                    const SessionPDUHandler& onOther);
