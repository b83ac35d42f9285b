// Process-wide counters, gauges and histograms, and their text exposition for a Prometheus scraper
// (text format 0.0.4). Counting is one relaxed atomic operation on a cell; finding the cell of a
// label set that already exists takes no lock either, so a request never waits for a scrape or for
// another request. Values a component already keeps (queue depths, bound sessions) are read at
// scrape time through collectors instead of being mirrored.
//
// Thread safety: every operation is safe from any thread. A family keeps at most kMaxLabelSets
// label sets; further ones share one overflow cell (labelled "other") rather than grow without end.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class MetricCounter {
 public:
  void add(uint64_t amount = 1) { value_.fetch_add(amount, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class MetricGauge {
 public:
  void set(int64_t value) { value_.store(value, std::memory_order_relaxed); }
  void add(int64_t amount) { value_.fetch_add(amount, std::memory_order_relaxed); }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Bucket bounds are fixed at registration. The sum is kept in nanoseconds (or nano-units), so
// observing is two integer adds; it is shown in base units.
class MetricHistogram {
 public:
  // Its family gives the bounds once, before the cell can be reached.
  void setBounds(const std::vector<double>* bounds);
  void observe(double value);
  // Cumulative counts per bound, then the total (the +Inf bucket).
  std::vector<uint64_t> cumulativeCounts() const;
  double sum() const;
  const std::vector<double>& bounds() const { return *bounds_; }

 private:
  const std::vector<double>* bounds_ = nullptr;  // owned by the family
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound plus the +Inf bucket
  std::atomic<uint64_t> sumNano_{0};
};

enum class MetricType { kCounter, kGauge, kHistogram };

// One metric name with its label names, and a cell per label set seen.
class MetricFamilyBase {
 public:
  static constexpr size_t kMaxLabelSets = 512;

  MetricFamilyBase(std::string name, std::string help, MetricType type, std::vector<std::string> labelNames);
  virtual ~MetricFamilyBase() = default;
  const std::string& name() const { return name_; }
  void render(std::string& out) const;

 protected:
  // Index of the label set's slot, created on first use; the overflow slot when the table is full.
  size_t slotFor(std::initializer_list<std::string_view> labelValues);
  virtual void renderSlot(std::string& out, size_t slot, const std::vector<std::string>& labelNames,
                          const std::vector<std::string>& labelValues) const = 0;

 private:
  const std::string name_;
  const std::string help_;
  const MetricType type_;
  const std::vector<std::string> labelNames_;
  std::unique_ptr<std::vector<std::string>[]> slotLabels_;  // written once, before the slot is published
  std::atomic<size_t> published_{0};  // slots whose labels may be read without the lock
  std::mutex addLock_;                 // taken only to add a label set
};

template <typename Cell>
class MetricFamily : public MetricFamilyBase {
 public:
  MetricFamily(std::string name, std::string help, MetricType type, std::vector<std::string> labelNames,
               std::vector<double> bounds = {})
      : MetricFamilyBase(std::move(name), std::move(help), type, std::move(labelNames)),
        bounds_(std::move(bounds)),
        cells_(makeCells()) {}
  // The cell of one label set (values in the order of the label names).
  Cell& with(std::initializer_list<std::string_view> labelValues) { return cells_[slotFor(labelValues)]; }

 protected:
  void renderSlot(std::string& out, size_t slot, const std::vector<std::string>& labelNames,
                  const std::vector<std::string>& labelValues) const override;

 private:
  std::unique_ptr<Cell[]> makeCells();
  const std::vector<double> bounds_;
  std::unique_ptr<Cell[]> cells_;  // kMaxLabelSets + 1 (overflow)
};

// The three cell types' members are defined once, in metrics.cpp.
template <>
std::unique_ptr<MetricCounter[]> MetricFamily<MetricCounter>::makeCells();
template <>
std::unique_ptr<MetricGauge[]> MetricFamily<MetricGauge>::makeCells();
template <>
std::unique_ptr<MetricHistogram[]> MetricFamily<MetricHistogram>::makeCells();
template <>
void MetricFamily<MetricCounter>::renderSlot(std::string&, size_t, const std::vector<std::string>&,
                                             const std::vector<std::string>&) const;
template <>
void MetricFamily<MetricGauge>::renderSlot(std::string&, size_t, const std::vector<std::string>&,
                                           const std::vector<std::string>&) const;
template <>
void MetricFamily<MetricHistogram>::renderSlot(std::string&, size_t, const std::vector<std::string>&,
                                               const std::vector<std::string>&) const;

using CounterFamily = MetricFamily<MetricCounter>;
using GaugeFamily = MetricFamily<MetricGauge>;
using HistogramFamily = MetricFamily<MetricHistogram>;

// Adds samples at scrape time: `emit(labelValues, value)` once per label set.
using MetricEmitter = std::function<void(const std::vector<std::string>& labelValues, double value)>;
using MetricCollector = std::function<void(const MetricEmitter& emit)>;

class MetricsRegistry {
 public:
  // The process's registry; the service's metrics are registered on it.
  static MetricsRegistry& instance();

  // Each returns the family of that name, creating it on first call; families live as long as the
  // registry, so callers may keep the reference. A name already taken by another type throws
  // std::logic_error: two components disagree about what the metric is.
  CounterFamily& counter(const std::string& name, const std::string& help, std::vector<std::string> labelNames = {});
  GaugeFamily& gauge(const std::string& name, const std::string& help, std::vector<std::string> labelNames = {});
  HistogramFamily& histogram(const std::string& name, const std::string& help, std::vector<double> bounds,
                             std::vector<std::string> labelNames = {});
  // A gauge whose samples come from `collector` at each scrape. The collector runs without any
  // registry lock held, so it may take its component's own locks.
  void collected(const std::string& name, const std::string& help, std::vector<std::string> labelNames,
                 MetricCollector collector);

  // The whole exposition, families in registration order.
  std::string render() const;

 private:
  struct Collected {
    std::string name, help;
    std::vector<std::string> labelNames;
    MetricCollector collector;
  };
  MetricFamilyBase* find(const std::string& name) const;  // requires lock_

  mutable std::mutex lock_;  // guards the two lists, never held while a collector runs
  std::vector<std::unique_ptr<MetricFamilyBase>> families_;
  std::vector<std::shared_ptr<Collected>> collected_;
};

// Latency buckets in seconds shared by the request histograms: 100 us to 60 s.
const std::vector<double>& latencyBucketsSeconds();

// The exposition's escaping: label values escape \, " and newline; help text escapes \ and newline.
std::string escapeLabelValue(std::string_view value);
std::string escapeHelp(std::string_view text);
// A sample value as the format writes it ("+Inf", "NaN", integers without a fraction).
std::string formatSampleValue(double value);
