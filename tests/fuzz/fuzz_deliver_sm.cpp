// parseDeliverSM on arbitrary bodies: must never read outside them; a success must describe
// exactly the bytes it was given.
#include <cstdlib>

#include "smpp/pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DeliverSM parsed;
  if (parseDeliverSM(data, size, parsed)) {
    if (parsed.source_addr.size() > 20 || parsed.destination_addr.size() > 20 ||
        parsed.service_type.size() > 5 || parsed.short_message.size() > size) {
      std::abort();
    }
    classifyDeliverSM(parsed.esm_class);
  }
  return 0;
}
