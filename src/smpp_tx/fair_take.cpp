#include "smpp_tx/fair_take.h"

#include <algorithm>
#include <iterator>

StoreResult takeDueFairly(MessageStore& store, const std::vector<std::string>& accounts, size_t max,
                          std::vector<StoredMessage>& out) {
  out.clear();
  if (accounts.empty() || max == 0) return StoreResult::kOk;
  const size_t share = std::max<size_t>(1, max / accounts.size());
  std::vector<std::string> filledTheirShare;
  for (const std::string& account : accounts) {
    const size_t room = max - out.size();
    if (room == 0) break;
    std::vector<StoredMessage> taken;
    const StoreResult result = store.takeDue({account}, std::min(share, room), taken);
    const size_t got = taken.size();
    out.insert(out.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    if (result != StoreResult::kOk) return result;
    if (got == std::min(share, room)) filledTheirShare.push_back(account);
  }
  // The rest of the room, to whoever may have more, in the same order.
  for (const std::string& account : filledTheirShare) {
    const size_t room = max - out.size();
    if (room == 0) break;
    std::vector<StoredMessage> taken;
    const StoreResult result = store.takeDue({account}, room, taken);
    out.insert(out.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    if (result != StoreResult::kOk) return result;
  }
  return StoreResult::kOk;
}
