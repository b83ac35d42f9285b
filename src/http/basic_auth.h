// HTTP Basic credentials: the lenient base64 decoder the API has always used (unknown characters
// skipped, '=' ends the text, padding optional) and the credentials it yields.
//
// Thread safety: pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

struct SMPPCredentials {
  std::string system_id;
  std::string password;
  bool is_valid = false;  // a user and a password were extracted
};

std::string base64Decode(std::string_view encoded);

// Splits "Basic <base64 of id:password>" at the first ':' of the decoded text; is_valid false when
// the scheme word is not exactly "Basic " or the decoded text has no ':'.
SMPPCredentials credentialsFromBasicAuth(std::string_view authorization);
