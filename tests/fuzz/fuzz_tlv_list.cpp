// parseTlvList on arbitrary bytes: a success must account for every byte, a failure leaves nothing.
#include <cstdlib>

#include "smpp/pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<Tlv> tlvs;
  if (parseTlvList(data, size, tlvs)) {
    size_t total = 0;
    for (const Tlv& tlv : tlvs) {
      if (tlv.value.size() != tlv.length) std::abort();
      total += 4 + tlv.value.size();
    }
    if (total != size) std::abort();
  } else if (!tlvs.empty()) {
    std::abort();
  }
  return 0;
}
