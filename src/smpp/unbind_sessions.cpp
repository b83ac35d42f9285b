// The bounded unbind at shutdown.
#include "smpp/unbind_sessions.h"

#include <errno.h>
#include <poll.h>

#include <algorithm>

#include "log/wall_clock.h"

namespace {
constexpr uint64_t kPollSliceUs = 10000;
}  // namespace

void unbindSessions(const std::vector<std::shared_ptr<SMPPSessionClient>>& sessions, uint64_t boundUs,
                    const SessionPDUHandler& onOther) {
  const uint64_t start = wallClockUs();
  const uint64_t deadline = start + boundUs;
  std::vector<std::shared_ptr<SMPPSessionClient>> waiting;
  for (const auto& session : sessions) {
    if (session->unbindWaitUntil != 0 || session->beginUnbind(start, boundUs)) {
      session->unbindWaitUntil = std::min(session->unbindWaitUntil, deadline);
      waiting.push_back(session);
    }
  }
  while (true) {
    const uint64_t now = wallClockUs();
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [now](const auto& session) { return session->unbindOver(now); }),
                  waiting.end());
    if (waiting.empty() || now >= deadline) return;

    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<SMPPSessionClient>> ready;
    std::vector<std::shared_ptr<SMPPSessionClient>> polled;
    for (const auto& session : waiting) {
      if (session->hasBufferedInput()) {
        ready.push_back(session);
      } else {
        fds.push_back(pollfd{session->connection.fd, POLLIN, 0});
        polled.push_back(session);
      }
    }
    const uint64_t sliceUs = std::min(kPollSliceUs, deadline - now);
    const int count = poll(fds.data(), fds.size(), ready.empty() ? static_cast<int>((sliceUs + 999) / 1000) : 0);
    for (size_t i = 0; count > 0 && i < fds.size(); ++i) {
      if (fds[i].revents != 0) ready.push_back(polled[i]);
    }
    for (const auto& session : ready) {
      while (session->readPDU()) {
        if (session->connection.commandId == kUnbindResp) break;
        if (onOther) onOther(session);
      }
    }
  }
}
