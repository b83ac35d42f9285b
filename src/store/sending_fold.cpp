#include "store/sending_fold.h"

#include <unordered_map>

std::vector<size_t> foldSendingChanges(std::span<const FoldableChange> changes) {
  std::vector<size_t> foldedInto(changes.size(), kNotFolded);
  // Walked backwards: `nextOf` holds, per message, its change after the current one.
  std::unordered_map<uint64_t, size_t> nextOf;
  for (size_t i = changes.size(); i-- > 0;) {
    const FoldableChange& change = changes[i];
    auto next = nextOf.find(change.id);
    if (change.sending && next != nextOf.end() && changes[next->second].carrier) foldedInto[i] = next->second;
    nextOf[change.id] = i;
  }
  return foldedInto;
}
