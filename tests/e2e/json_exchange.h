// One JSON request on its own connection, to the simulator's control port or a gateway's API: the
// request asks for the connection to be closed, so the whole answer is what arrived before the
// close. Shared by the end-to-end tests that drive several peers by hand.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/raw_http_client.h"

// The answer's status code and its body parsed as JSON (discarded when it is not JSON); {0, null}
// when nothing answered.
inline std::pair<int, nlohmann::json> jsonExchange(int port, const std::string& method, const std::string& path,
                                                   const nlohmann::json& body = nullptr,
                                                   const std::string& extraHeaders = "") {
  RawHTTPClient client(port);
  if (!client.connected()) return {0, nullptr};
  const std::string text = body.is_null() ? "" : body.dump();
  client.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders +
              "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" +
              text);
  client.readUntilClosed();
  const std::string response = client.buffered();
  if (response.size() < 12) return {0, nullptr};
  return {std::atoi(response.c_str() + 9), nlohmann::json::parse(responseBody(response), nullptr, false)};
}
