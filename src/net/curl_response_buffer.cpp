// Write callback of libcurl transfers that read an answer.
#include "net/curl_response_buffer.h"

size_t appendToResponseBuffer(char* bytes, size_t size, size_t count, void* buffer) {
  if (size != 0 && count > static_cast<size_t>(-1) / size) return 0;
  const size_t total = size * count;
  auto* response = static_cast<CurlResponseBuffer*>(buffer);
  if (total > response->limit || response->data.size() > response->limit - total) return 0;
  // An exception must not unwind through libcurl's C frames; running out of memory fails the transfer.
  try {
    response->data.append(bytes, total);
  } catch (...) {  // bad_alloc or length_error
    return 0;
  }
  return total;
}
