// SHA-256 of a byte string as 64 lower-case hex digits: short fixed-length names for values that
// may be long or hold any byte (webhook URLs in Redis key names), and digests that nodes compare
// without sharing the values (their account lists). "" only if the digest could not be computed.
//
// Thread safety: a pure function, safe from any thread.
#pragma once

#include <string>

std::string sha256Hex(const std::string& bytes);
