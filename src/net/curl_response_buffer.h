// Collects the body of an HTTP answer read through libcurl: give appendToResponseBuffer as the write
// callback and a CurlResponseBuffer as its data.
//
// Thread safety: a buffer belongs to the one transfer that fills it.
#pragma once

#include <cstddef>
#include <string>

struct CurlResponseBuffer {
  std::string data;  // every byte received so far, in order

  void release() { std::string().swap(data); }
};

// libcurl write callback: appends size×count bytes to the CurlResponseBuffer at `buffer` and returns
// their number. Returns 0, which makes libcurl fail the transfer, when the bytes cannot be stored.
size_t appendToResponseBuffer(char* bytes, size_t size, size_t count, void* buffer);
