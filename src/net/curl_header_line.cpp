#include "net/curl_header_line.h"

std::string curlHeaderLine(const std::string& line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || line.find_first_not_of(" \t", colon + 1) != std::string::npos)
    return line;
  return line.substr(0, colon) + ";";
}
