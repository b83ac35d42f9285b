// The head of every log line, "<sec>.<usec> <object> <level> <component>::<function> ", written by
// hand: printf parsing the same format on every line cost more than formatting a short message.
// The bytes are those of "%llu.%06llu %12p %7s %s::%s " with the C library's conventions (a null
// object is "(nil)"), so lines read exactly as before.
//
// Thread safety: a pure function, callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the head for the time `nowUs` (microseconds since the epoch) into `out` and returns its
// length; returns 0, with `out` unspecified, when the head and a terminating NUL need more than
// `room` bytes.
size_t formatLogPrefix(char* out, size_t room, uint64_t nowUs, const void* object, const char* level,
                       const char* component, const char* function);
