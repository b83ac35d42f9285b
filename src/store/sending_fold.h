// Folding a "sending" change into the final change of the same message: both stores write a pass
// of state changes at once, and under load most submit_sm are answered before the next pass, so a
// pass often holds a message's "sending" and its done or failed change. The final change then
// records the sequence number itself and the message is written once instead of twice.
//
// Pure function; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// One change of a pass, as far as folding goes.
struct FoldableChange {
  uint64_t id = 0;         // the message
  bool sending = false;    // a "sending" change that may be folded away
  bool carrier = false;    // a done or failed change that can carry a folded sequence number
};

inline constexpr size_t kNotFolded = SIZE_MAX;

// Per change: for a "sending" whose next change of the same message in the pass is a carrier, the
// index of that carrier; kNotFolded for every other change.
std::vector<size_t> foldSendingChanges(std::span<const FoldableChange> changes);
