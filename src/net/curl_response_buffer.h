// Collects the body of an HTTP answer read through libcurl: give appendToResponseBuffer as the write
// callback and a CurlResponseBuffer as its data.
//
// Thread safety: a buffer belongs to the one transfer that fills it.
#pragma once

#include <cstddef>
#include <string>

// What the service reads from its peers (a public address, a forwarding answer) is small; a peer
// that streams without end must not fill the process.
inline constexpr size_t kDefaultResponseLimitBytes = 1024 * 1024;

struct CurlResponseBuffer {
  std::string data;  // every byte received so far, in order
  size_t limit = kDefaultResponseLimitBytes;  // a transfer whose answer would pass this fails

  void release() { std::string().swap(data); }
};

// libcurl write callback: appends size×count bytes to the CurlResponseBuffer at `buffer` and returns
// their number. Returns 0, which makes libcurl fail the transfer, when the bytes cannot be stored or
// would take the answer past the buffer's limit.
size_t appendToResponseBuffer(char* bytes, size_t size, size_t count, void* buffer);
