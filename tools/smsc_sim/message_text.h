// What the PDU record shows of a submitted text besides its bytes: the GSM 7-bit reading of a
// data_coding 0 short message, so a test can compare it with the text it posted.
// Pure functions; thread-compatible.
#pragma once

#include <cstdint>
#include <string>

#include "smsc_sim/pdu_codec.h"

namespace smsc_sim {

// The text of `shortMessage` read as GSM 7-bit septets, after the user-data header when esm_class
// says there is one. Packed: septets packed 8 in 7 octets, starting on the septet boundary after
// the header; otherwise one septet per octet. False when the bytes cannot be such text (a header
// longer than the message, an unpacked octet above 127).
bool gsm7TextOf(const Bytes& shortMessage, uint8_t esmClass, bool packed, std::string& text);

}  // namespace smsc_sim
