// GET /metrics of the built binary against the simulator: the counters agree with what the
// simulator recorded and what the client was answered, and the route can sit behind a token.
#include <gtest/gtest.h>

#include <csignal>
#include <cctype>
#include <cstdio>
#include <string>

#include "e2e/gateway_fixture.h"

namespace e2e {
namespace {

int statusOf(const std::string& response) {
  return response.size() > 12 ? std::atoi(response.substr(9, 3).c_str()) : 0;
}

// The value of one sample line, or -1 when the exposition has no such line.
double sampleValue(const std::string& exposition, const std::string& series) {
  const std::string prefix = series + " ";
  std::size_t at = 0;
  while ((at = exposition.find(prefix, at)) != std::string::npos) {
    if (at == 0 || exposition[at - 1] == '\n') return std::stod(exposition.substr(at + prefix.size()));
    at += prefix.size();
  }
  return -1;
}

TEST_F(GatewayTest, MetricsCountWhatTheSimulatorSaw) {
  startBoth();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(statusOf(submit({{"from", "Metrics"}, {"to", "4900" + std::to_string(i)}, {"text", "Hi"}})), 200);
  }
  ASSERT_EQ(statusOf(submit({{"from", "Metrics"}, {"to", {"4910", "4911"}}, {"text", "Later"}, {"async", true}})), 200);
  ASSERT_TRUE(waitForSubmits(5));
  exchange(postJSON("/v1/sms/submit", "{\"from\":", ""));  // 400: not JSON

  std::string exposition;
  // The async answers' submit_sm_resp (and their store updates) may still be on their way; wait for
  // the counters to settle.
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string response = exchange(get("/metrics"));
        exposition = body(response);
        return sampleValue(exposition, "relvane_smpp_pdus_received_total{command=\"SubmitSMResp\",status=\"0x00000000\"}") == 5 &&
               sampleValue(exposition, "relvane_store_messages{state=\"done\"}") == 2;
      },
      kStartBound))
      << exposition;
  const size_t submitsSeen = recordedSubmits().size();
  EXPECT_EQ(sampleValue(exposition, "relvane_smpp_pdus_sent_total{command=\"SubmitSM\"}"), submitsSeen);
  EXPECT_EQ(sampleValue(exposition, "relvane_http_requests_total{route=\"submit\",code=\"200\"}"), 4);
  EXPECT_EQ(sampleValue(exposition, "relvane_http_requests_total{route=\"submit\",code=\"400\"}"), 1);
  EXPECT_EQ(sampleValue(exposition, "relvane_http_request_duration_seconds_count{route=\"submit\",mode=\"sync\"}"), 3);
  EXPECT_EQ(sampleValue(exposition, "relvane_http_request_duration_seconds_count{route=\"submit\",mode=\"async\"}"), 1);
  EXPECT_EQ(sampleValue(exposition, std::string("relvane_smpp_sessions{account=\"") + kSystemId +
                                        "\",side=\"transmitter\",state=\"bound\"}"),
            1);
  for (const char* state : {"queued", "sending", "failed"}) {
    EXPECT_EQ(sampleValue(exposition, std::string("relvane_store_messages{state=\"") + state + "\"}"), 0) << state;
  }
  // Both async messages were answered and are kept as done for the retention time.
  EXPECT_EQ(sampleValue(exposition, "relvane_store_messages{state=\"done\"}"), 2);
  EXPECT_EQ(sampleValue(exposition, "relvane_async_queue_messages"), 0);
  EXPECT_EQ(sampleValue(exposition, "relvane_message_parts_bucket{le=\"1\"}"), 5);
  EXPECT_GT(sampleValue(exposition, "relvane_log_lines_total{level=\"INFO\"}"), 0);
  const std::string account = std::string("{account=\"") + kSystemId + "\",side=\"transmitter\"";
  EXPECT_GE(sampleValue(exposition, "relvane_smpp_connect_attempts_total" + account + "}"), 1);
  EXPECT_GE(sampleValue(exposition, "relvane_smpp_binds_total" + account + ",result=\"bound\"}"), 1);

  const std::string response = exchange(get("/metrics"));
  EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\nContent-type: text/plain; version=0.0.4; charset=utf-8\r\n", 0), 0u)
      << response.substr(0, 200);
}

TEST_F(GatewayTest, MetricsBehindATokenWantTheBearer) {
  startSimulator();
  startService({{"RELVANE_METRICS_TOKEN", "s3cret"}});
  waitHealthy();
  const std::string refused = exchange(get("/metrics"));
  EXPECT_EQ(refused.rfind("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=\"metrics\"\r\n", 0), 0u) << refused;
  const std::string wrong =
      exchange("GET /metrics HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer s3cre\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(wrong.rfind("HTTP/1.1 401 ", 0), 0u) << wrong;
  const std::string allowed =
      exchange("GET /metrics HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer s3cret\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(allowed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << allowed;
  EXPECT_NE(allowed.find("relvane_http_requests_total{route=\"metrics\",code=\"401\"} 2\n"), std::string::npos)
      << allowed;
}

// Two transmitters and a receiver for the account: the session gauges agree with the sessions the
// simulator holds, and deliver_sm are counted by kind as the simulator sent them (one receipt of a
// registered submission, one injected MO), each posted to its webhook.
TEST_F(GatewayTest, SessionsAndDeliverSMAreCountedPerAccount) {
  HttpStub webhook;
  startSimulator();
  startService({}, {{"bindQuantityTxMin", 2},
                    {"bindQuantityRxMin", 1},
                    {"webhookMo", {{"url", webhook.url("/mo")}, {"sourceAddress", "from"}, {"shortMessage", "text"}}},
                    {"webhookDlr", {{"url", webhook.url("/dlr")}, {"msgId", "id"}, {"statusTxt", "status"}}}});
  // The simulator's open sessions of the account in `mode`.
  auto simulatorSessions = [&](const std::string& mode) {
    const json sessions = simulatorGet("/sessions");
    int count = 0;
    if (!sessions.is_array()) return -1;
    for (const json& s : sessions) count += s.value("system_id", "") == kSystemId && s.value("mode", "") == mode;
    return count;
  };
  ASSERT_TRUE(waitUntil([&] { return simulatorSessions("transmitter") == 2 && simulatorSessions("receiver") == 1; },
                        kStartBound))
      << service_->stdoutText();
  waitHealthy();

  ASSERT_EQ(statusOf(submit({{"from", "5500"}, {"to", "447700900009"}, {"text", "receipt"}, {"registered_delivery", 1}})),
            200);
  ASSERT_EQ(simulatorPost("/mo", {{"system_id", kSystemId}, {"source_addr", "447700900001"},
                                  {"destination_addr", "5500"}, {"text", "hello"}}),
            200);
  ASSERT_TRUE(webhook.waitForRequests(2, kStartBound)) << service_->stdoutText();

  const std::string account = std::string("account=\"") + kSystemId + "\"";
  std::string exposition;
  ASSERT_TRUE(waitUntil(
      [&] {
        exposition = body(exchange(get("/metrics")));
        return sampleValue(exposition, "relvane_webhook_posts_total{kind=\"DLR\",result=\"success\"}") == 1 &&
               sampleValue(exposition, "relvane_webhook_posts_total{kind=\"MO\",result=\"success\"}") == 1;
      },
      kStartBound))
      << exposition;
  const json counters = simulatorGet("/counters");
  struct Expected {
    std::string series;
    double value;
  };
  const Expected expected[] = {
      {"relvane_smpp_sessions{" + account + ",side=\"transmitter\",state=\"bound\"}",
       static_cast<double>(simulatorSessions("transmitter"))},
      {"relvane_smpp_sessions{" + account + ",side=\"transmitter\",state=\"slots\"}", 2},
      {"relvane_smpp_sessions{" + account + ",side=\"receiver\",state=\"bound\"}",
       static_cast<double>(simulatorSessions("receiver"))},
      {"relvane_smpp_sessions{" + account + ",side=\"receiver\",state=\"open\"}", 1},
      {"relvane_smpp_sessions{" + account + ",side=\"receiver\",state=\"slots\"}", 1},
      {"relvane_deliver_sm_received_total{" + account + ",kind=\"DLR\"}", counters.value("receipts_sent", -1.0)},
      {"relvane_deliver_sm_received_total{" + account + ",kind=\"MO\"}", counters.value("mo_sent", -1.0)},
      {"relvane_webhook_documents_total{kind=\"DLR\",outcome=\"delivered\"}", 1},
      {"relvane_webhook_documents{state=\"waiting\"}", 0},
      {"relvane_webhook_documents{state=\"dead\"}", 0},
  };
  for (const Expected& e : expected) EXPECT_EQ(sampleValue(exposition, e.series), e.value) << e.series;
  EXPECT_EQ(counters.value("receipts_sent", 0), 1);
  EXPECT_EQ(counters.value("mo_sent", 0), 1);
  EXPECT_EQ(sampleValue(exposition, "relvane_deliver_sm_received_total{" + account + ",kind=\"other\"}"), -1)
      << "no series for a kind never seen";
}

// The message store's depth by state follows each asynchronous message: failed on a permanent
// status, waiting (queued or sending) while the SMSC throttles it, done once it is taken.
TEST_F(GatewayTest, StoreDepthFollowsEachStateOfAMessage) {
  startSimulator({"submit_status=69"});
  startService();
  waitHealthy();
  std::string exposition;
  auto storeIs = [&](double waiting, double failed, double done) {
    return waitUntil(
        [&] {
          exposition = body(exchange(get("/metrics")));
          auto state = [&](const char* name) {
            return sampleValue(exposition, std::string("relvane_store_messages{state=\"") + name + "\"}");
          };
          return state("queued") + state("sending") == waiting && state("failed") == failed && state("done") == done;
        },
        kStartBound, milliseconds(50));
  };
  ASSERT_EQ(statusOf(submit({{"from", "1"}, {"to", "6000"}, {"text", "p"}, {"async", true}})), 200);
  EXPECT_TRUE(storeIs(0, 1, 0)) << exposition;

  simulatorBehaviour({{"submit_status", 0x58}});  // throttled: a temporary status, sent again later
  ASSERT_EQ(statusOf(submit({{"from", "1"}, {"to", "6001"}, {"text", "t"}, {"async", true}})), 200);
  ASSERT_TRUE(waitUntil([&] { return recordedSubmits().size() >= 3; }, kStartBound, milliseconds(50)));
  EXPECT_TRUE(storeIs(1, 1, 0)) << exposition;

  simulatorBehaviour({{"submit_status", 0}});
  EXPECT_TRUE(storeIs(0, 1, 1)) << exposition;
}

// A real Prometheus server scrapes the gateway: the target is up, and what it stored agrees with
// what the simulator received.
TEST_F(GatewayTest, APrometheusServerScrapesTheGateway) {
  startBoth();
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(statusOf(submit({{"from", "Scraped"}, {"to", "4920" + std::to_string(i)}, {"text", "Hi"}})), 200);
  }
  ASSERT_TRUE(waitForSubmits(4));

  const int prometheusPort = unusedLocalPort();
  ASSERT_TRUE(dir_.write("prometheus.yml", "global:\n  scrape_interval: 1s\n"
                                           "scrape_configs:\n  - job_name: relvane\n    static_configs:\n"
                                           "      - targets: ['127.0.0.1:" + std::to_string(httpPort_) + "']\n"));
  ChildOptions options;
  options.program = "/usr/bin/prometheus";
  options.args = {"--config.file=" + dir_.file("prometheus.yml"), "--storage.tsdb.path=" + dir_.file("tsdb"),
                  "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)};
  options.workingDirectory = dir_.path();
  options.outputDirectory = dir_.file("");
  ChildProcess prometheus(options);

  // The value of an instant query's first sample, or "" while there is none.
  auto query = [&](const std::string& expression) -> std::string {
    std::string encoded;
    for (unsigned char c : expression) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    RawHTTPClient client(prometheusPort);
    if (!client.connected()) return "";
    client.send("GET /api/v1/query?query=" + encoded + " HTTP/1.1\r\nHost: p\r\nConnection: close\r\n\r\n");
    const json answer = json::parse(responseBody(client.readResponse(5000)), nullptr, false);
    if (answer.is_discarded() || answer.value("status", "") != "success") return "";
    const json& result = answer["data"]["result"];
    return result.empty() ? "" : result[0]["value"][1].get<std::string>();
  };
  const std::string submits = std::to_string(recordedSubmits().size());
  ASSERT_TRUE(waitUntil([&] { return query("up{job=\"relvane\"}") == "1"; }, milliseconds(30000)))
      << prometheus.stderrText();
  EXPECT_TRUE(waitUntil([&] { return query("relvane_smpp_pdus_sent_total{command=\"SubmitSM\"}") == submits; },
                        milliseconds(15000)))
      << query("relvane_smpp_pdus_sent_total{command=\"SubmitSM\"}") << " != " << submits;
  EXPECT_EQ(query("relvane_http_requests_total{route=\"submit\",code=\"200\"}"), "4");
  EXPECT_EQ(query(std::string("relvane_smpp_sessions{account=\"") + kSystemId +
                  "\",side=\"transmitter\",state=\"bound\"}"),
            "1");
  prometheus.sendSignal(SIGTERM);
  prometheus.waitForExit(milliseconds(10000));
}

}  // namespace
}  // namespace e2e
