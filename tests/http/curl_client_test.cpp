// A real HTTP library as the client: it reuses its connection and waits for "100 Continue" on
// larger bodies, and the endpoint must serve both the way the library expects.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "running_endpoint.h"

namespace {

size_t collect(char* bytes, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(bytes, size * count);
  return size * count;
}

TEST(CurlClient, ReusesTheConnectionAndKeepsCredentialsAcrossContinue) {
  RunningEndpoint server;
  server.endpoint().setCredentialValidator([](const std::string& id, const std::string& password) {
    return id == "user" && password == "pass" ? CredentialCheck::kAccepted : CredentialCheck::kRejected;
  });
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect: 100-continue");
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/sms/submit";
  const std::string body = "{\"from\":\"a\",\"to\":\"b\",\"text\":\"" + std::string(4000, 'x') + "\"}";
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, "user:pass");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  // Longer than the test's wait for the interim answer would be without it: a pass shows it came.
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 3000L);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    answer.clear();
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    long newConnections = -1;
    double seconds = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections);
    curl_easy_getinfo(curl, CURLINFO_TOTAL_TIME, &seconds);
    EXPECT_EQ(status, 200) << answer;  // authenticated: not 401
    EXPECT_EQ(newConnections, round == 0 ? 1 : 0);
    EXPECT_LT(seconds, 1.0);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace
