// Identity of one connection slot: the account's smscId in the high bits and the slot's index in
// the low 8, so an account has at most 256 slots and a slot key names its account.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>

inline constexpr uint64_t kSlotsPerAccount = 256;

constexpr uint64_t makeSlotKey(uint64_t smscId, uint64_t slotIndex) { return (smscId << 8) + slotIndex; }

constexpr uint64_t smscIdOfSlot(uint64_t slotKey) { return slotKey >> 8; }
