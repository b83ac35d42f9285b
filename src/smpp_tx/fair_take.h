// takeDueFairly: how a node's consumer of a shared store divides the room of its sessions between
// the accounts it serves. One takeDue over every account fills the room account by account, so an
// account with a deep backlog could take all of it while another's messages wait. Here each account
// first gets an even share; what an account leaves unused goes, in a second pass, to those that
// used all of theirs.
//
// Thread safety: as the store's takeDue (safe from any thread); keeps no state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "store/message_store.h"

// Takes up to `max` due messages of `accounts` from `store` into `out` (replacing its contents).
// kOk when every call the store was asked succeeded; otherwise the store's result, with what was
// taken before the failure still in `out` (it is held and must be sent).
StoreResult takeDueFairly(MessageStore& store, const std::vector<std::string>& accounts, size_t max,
                          std::vector<StoredMessage>& out);
