// How a configured header line is handed to libcurl. libcurl leaves out a header given as "Name:"
// or "Name: " (that is its way of removing one of its own); "Name;" sends the header with an empty
// value, which is what the receiving side expects.
//
// Thread safety: a pure function.
#pragma once

#include <string>

// `line` as "Name: value" goes through unchanged; one whose value is empty or blanks becomes "Name;".
std::string curlHeaderLine(const std::string& line);
