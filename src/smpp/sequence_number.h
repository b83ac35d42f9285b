// Sequence numbers for every request this process sends, from one counter shared by all sessions.
// Numbers are unique across sessions (until the counter wraps after 2^31 - 1 requests), so a
// response can be matched to its caller by number alone; each session still sees them increase,
// which is all SMPP asks of a client.
//
// Thread safety: safe from any thread (lock-free).
#pragma once

#include <cstdint>

inline constexpr uint32_t kMaxSequenceNumber = 0x7FFFFFFF;

// Next number in 1..0x7FFFFFFF; after 0x7FFFFFFF comes 1.
uint32_t takeSequenceNumber();

// Sets the number the next call returns (clamped into 1..0x7FFFFFFF). For tests of the wrap.
void setNextSequenceNumber(uint32_t next);
