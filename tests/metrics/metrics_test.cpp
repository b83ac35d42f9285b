// The registry's exposition: exact text for a small registry, the same text read back by the
// reference parser of the Prometheus Python client, exact totals under concurrent counting, and a
// bounded label table.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "metrics/metrics.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

// Help text escapes a newline as \n and a backslash as \\. Label values also escape quotes.
// Families appear in registration order, and a gauge with no label names is written without
// braces.
TEST(Metrics, ExpositionTextIsExact) {
  MetricsRegistry registry;
  CounterFamily& requests = registry.counter("relvane_test_requests_total", "Requests by route.\nSecond line \\ here",
                                             {"route", "code"});
  requests.with({"submit", "200"}).add(3);
  requests.with({"odd \"route\"\\\n", "503"}).add();
  registry.gauge("relvane_test_depth", "Queue depth.").with({}).set(-2);
  // Buckets are cumulative: 0.0004 is at or below 0.001, 0.25 is at or below 0.5, and 7 falls only
  // in +Inf. That gives counts of 1, 2 and 3, and a sum of 0.0004 + 0.25 + 7 = 7.2504.
  HistogramFamily& latency = registry.histogram("relvane_test_seconds", "Latency.", {0.001, 0.5}, {"route"});
  latency.with({"sync"}).observe(0.0004);
  latency.with({"sync"}).observe(0.25);
  latency.with({"sync"}).observe(7);
  // A collected family keeps no cells of its own. Its callback emits label values and numbers at
  // render time, and the family is written with the gauge type.
  registry.collected("relvane_test_bound_sessions", "Bound sessions.", {"account"}, [](const MetricEmitter& emit) {
    emit({"a"}, 2);
    emit({"b"}, 0.5);
  });

  EXPECT_EQ(registry.render(),
            "# HELP relvane_test_requests_total Requests by route.\\nSecond line \\\\ here\n"
            "# TYPE relvane_test_requests_total counter\n"
            "relvane_test_requests_total{route=\"submit\",code=\"200\"} 3\n"
            "relvane_test_requests_total{route=\"odd \\\"route\\\"\\\\\\n\",code=\"503\"} 1\n"
            "# HELP relvane_test_depth Queue depth.\n"
            "# TYPE relvane_test_depth gauge\n"
            "relvane_test_depth -2\n"
            "# HELP relvane_test_seconds Latency.\n"
            "# TYPE relvane_test_seconds histogram\n"
            "relvane_test_seconds_bucket{route=\"sync\",le=\"0.001\"} 1\n"
            "relvane_test_seconds_bucket{route=\"sync\",le=\"0.5\"} 2\n"
            "relvane_test_seconds_bucket{route=\"sync\",le=\"+Inf\"} 3\n"
            "relvane_test_seconds_sum{route=\"sync\"} 7.2504\n"
            "relvane_test_seconds_count{route=\"sync\"} 3\n"
            "# HELP relvane_test_bound_sessions Bound sessions.\n"
            "# TYPE relvane_test_bound_sessions gauge\n"
            "relvane_test_bound_sessions{account=\"a\"} 2\n"
            "relvane_test_bound_sessions{account=\"b\"} 0.5\n");
}

// The format's reference parser reads every sample back with its labels and value.
TEST(Metrics, ReferenceParserReadsTheExposition) {
  MetricsRegistry registry;
  // Asking again for the same counter name and label names reaches the same cell, so 41 plus 1
  // reads back as 42.
  registry.counter("relvane_parse_total", "Counted.", {"status"}).with({"0x00000058"}).add(41);
  registry.counter("relvane_parse_total", "Counted.", {"status"}).with({"0x00000058"}).add();
  // The checks below rely on the default latency buckets having bounds at 0.001 and 0.0025. The
  // observation 0.002 is therefore counted from the 0.0025 bucket upward only.
  registry.histogram("relvane_parse_seconds", "Timed.", latencyBucketsSeconds()).with({}).observe(0.002);
  registry.collected("relvane_parse_sessions", "Quoted \"label\".", {"account"},
                     [](const MetricEmitter& emit) { emit({"x\"y\\z\n"}, 4); });

  TempDir dir;
  ASSERT_TRUE(dir.write("exposition.txt", registry.render()));
  // The script prints each sample as [type, name, labels, value], and the lookups below index that
  // array by position.
  ASSERT_TRUE(dir.write("parse.py", R"(import json, sys
from prometheus_client.parser import text_string_to_metric_families
samples = []
for family in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in family.samples:
        samples.append([family.type, s.name, s.labels, s.value])
print(json.dumps(samples))
)"));
  ChildOptions options;
  options.program = "/usr/bin/python3";
  options.args = {dir.file("parse.py"), dir.file("exposition.txt")};
  options.workingDirectory = dir.path();
  ChildProcess parser(options);
  ASSERT_TRUE(parser.waitForExit(std::chrono::seconds(30)));
  // Needs python3 with prometheus_client installed. The script's stderr is shown when it fails.
  ASSERT_TRUE(parser.exitStatus().exited && parser.exitStatus().code == 0) << parser.stderrText();
  const nlohmann::json samples = nlohmann::json::parse(parser.stdoutText());

  // Returns the first sample whose name and whole label map both match, or JSON null when none
  // does.
  auto find = [&](const std::string& name, const nlohmann::json& labels) -> nlohmann::json {
    for (const auto& sample : samples) {
      if (sample[1] == name && sample[2] == labels) return sample;
    }
    return nullptr;
  };
  const nlohmann::json counted = find("relvane_parse_total", {{"status", "0x00000058"}});
  ASSERT_FALSE(counted.is_null()) << samples.dump();
  EXPECT_EQ(counted[0], "counter");
  EXPECT_EQ(counted[3], 42.0);
  EXPECT_EQ(find("relvane_parse_seconds_bucket", {{"le", "0.001"}})[3], 0.0);
  EXPECT_EQ(find("relvane_parse_seconds_bucket", {{"le", "0.0025"}})[3], 1.0);
  EXPECT_EQ(find("relvane_parse_seconds_count", nlohmann::json::object())[3], 1.0);
  // The value containing a quote, a backslash and a newline must come back unescaped, so the
  // escaping round-trips through a standard parser.
  EXPECT_EQ(find("relvane_parse_sessions", {{"account", "x\"y\\z\n"}})[3], 4.0);
}

TEST(Metrics, ConcurrentCountingLosesNothing) {
  MetricsRegistry registry;
  CounterFamily& family = registry.counter("relvane_race_total", "Race.", {"code"});
  HistogramFamily& histogram = registry.histogram("relvane_race_seconds", "Race.", {0.5});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread picks its label from (i + t) % 40. All threads therefore create and hit the same
    // 40 label sets from different starting points, while the scraper renders at the same time.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // New label sets appear while others count on existing ones.
        family.with({std::to_string((i + t) % 40)}).add();
        histogram.with({}).observe(i % 2 == 0 ? 0.1 : 1.0);
      }
    });
  }
  std::thread scraper([&] {
    for (int i = 0; i < 50; ++i) registry.render();
  });
  for (auto& thread : threads) thread.join();
  scraper.join();
  uint64_t total = 0;
  // Only codes 0 to 39 are ever used, so their sum must account for every increment: 8 × 20000 =
  // 160000.
  for (int code = 0; code < 40; ++code) total += family.with({std::to_string(code)}).value();
  EXPECT_EQ(total, static_cast<uint64_t>(kThreads) * kPerThread);
  const std::vector<uint64_t> buckets = histogram.with({}).cumulativeCounts();
  // Even iterations observe 0.1, which is below the 0.5 bound. Since 20000 is even, exactly half
  // of the observations, 80000, land in the first bucket, and +Inf holds all 160000.
  EXPECT_EQ(buckets[0], static_cast<uint64_t>(kThreads) * kPerThread / 2);
  EXPECT_EQ(buckets[1], static_cast<uint64_t>(kThreads) * kPerThread);
}

TEST(Metrics, LabelSetsBeyondTheTableShareOneCell) {
  MetricsRegistry registry;
  CounterFamily& family = registry.counter("relvane_many_total", "Many.", {"peer"});
  // The first kMaxLabelSets label sets get cells of their own. The 100 sets after them all share
  // one overflow cell.
  const size_t sets = MetricFamilyBase::kMaxLabelSets + 100;
  for (size_t i = 0; i < sets; ++i) family.with({"p" + std::to_string(i)}).add();
  EXPECT_EQ(family.with({"p0"}).value(), 1u);
  // A label set past the table resolves to the overflow cell, which holds one count from each of
  // the 100 late sets.
  EXPECT_EQ(family.with({"p" + std::to_string(sets - 1)}).value(), 100u);  // the overflow cell
  const std::string text = registry.render();
  // The overflow cell is rendered under the label value "other".
  EXPECT_NE(text.find("relvane_many_total{peer=\"other\"} 100\n"), std::string::npos);
  // A name already registered as a counter cannot be registered again as a gauge; the registry
  // throws std::logic_error.
  EXPECT_THROW(registry.gauge("relvane_many_total", "Same name, another type."), std::logic_error);
}

}  // namespace
