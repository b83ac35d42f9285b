/*
 * Implements the counting cells, the label-set table and the text exposition declared in
 * metrics.h. A family keeps kMaxLabelSets + 1 cells from construction; slotFor maps a label set to
 * an index, and render reads only the published prefix of that table. The registry renders its
 * families while holding its lock, copies the collector list, and runs the collectors only after
 * the lock is released. Collected gauges always follow every family in the output.
 */
#include "metrics/metrics.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace {

// The fallback is reached only for a value outside the three enumerators.
const char* typeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter: return "counter";
    case MetricType::kGauge: return "gauge";
    case MetricType::kHistogram: return "histogram";
  }
  return "untyped";
}

// `{a="x",b="y"}` for the given names and values, or "" when there are no labels. `extra` is one
// more pair already formatted (the histogram's le), appended last.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      const std::string& extra = "") {
  std::string text;
  // Stops at the shorter list, so names {a,b} with values {"x"} give {a="x"}; values beyond the
  // label names are dropped.
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    text += text.empty() ? "{" : ",";
    text += names[i] + "=\"" + escapeLabelValue(values[i]) + "\"";
  }
  // With no labels, an extra of le="0.5" alone gives {le="0.5"}.
  if (!extra.empty()) text += (text.empty() ? "{" : ",") + extra;
  if (!text.empty()) text += "}";
  return text;
}

void appendSample(std::string& out, const std::string& name, const std::string& labels, const std::string& value) {
  out += name;
  out += labels;
  out += ' ';
  out += value;
  out += '\n';
}

void appendHeader(std::string& out, const std::string& name, const std::string& help, MetricType type) {
  out += "# HELP " + name + " " + escapeHelp(help) + "\n";
  out += "# TYPE " + name + " " + typeName(type) + "\n";
}

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '"') escaped += "\\\"";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return escaped;
}

std::string escapeHelp(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return escaped;
}

std::string formatSampleValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  // Whole numbers below this magnitude print as plain digits with no fraction or exponent, for
  // example 4096.0 gives "4096".
  if (value == std::trunc(value) && std::fabs(value) < 9.007199254740992e15) {
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
  }
  // The shortest text that reads back as the same double: bucket bounds such as 0.0025 stay as
  // written, so a scraper's le label matches the one in a query.
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

void MetricHistogram::setBounds(const std::vector<double>* bounds) {
  bounds_ = bounds;
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_->size() + 1);
}

void MetricHistogram::observe(double value) {
  size_t bucket = 0;
  while (bucket < bounds_->size() && value > (*bounds_)[bucket]) ++bucket;
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  // Only positive finite values reach the sum. Each is rounded to nano-units before the integer
  // add, so 0.0025 adds 2500000.
  if (value > 0 && std::isfinite(value)) {
    sumNano_.fetch_add(static_cast<uint64_t>(std::llround(value * 1e9)), std::memory_order_relaxed);
  }
}

std::vector<uint64_t> MetricHistogram::cumulativeCounts() const {
  // Running prefix sums, so the last entry is the total across all buckets. Each bucket is loaded
  // separately, so a concurrent observe may show in later buckets and not in earlier ones.
  std::vector<uint64_t> cumulative(bounds_->size() + 1);
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_->size(); ++i) {
    running += counts_[i].load(std::memory_order_relaxed);
    cumulative[i] = running;
  }
  return cumulative;
}

double MetricHistogram::sum() const { return static_cast<double>(sumNano_.load(std::memory_order_relaxed)) / 1e9; }

MetricFamilyBase::MetricFamilyBase(std::string name, std::string help, MetricType type,
                                   std::vector<std::string> labelNames)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      labelNames_(std::move(labelNames)),
      slotLabels_(std::make_unique<std::vector<std::string>[]>(kMaxLabelSets + 1)) {
  // The overflow slot: every label "other", so the total stays right when the table is full.
  slotLabels_[kMaxLabelSets].assign(labelNames_.size(), "other");
  // Slot 0's labels are the default empty vector, which matches an empty value list in slotFor, so
  // with() needs no labels.
  if (labelNames_.empty()) {
    // A family without labels has exactly one cell, published from the start.
    published_.store(1, std::memory_order_release);
  }
}

size_t MetricFamilyBase::slotFor(std::initializer_list<std::string_view> labelValues) {
  auto matches = [&](size_t slot) {
    const std::vector<std::string>& labels = slotLabels_[slot];
    if (labels.size() != labelValues.size()) return false;
    size_t i = 0;
    for (std::string_view value : labelValues) {
      if (labels[i++] != value) return false;
    }
    return true;
  };
  // The acquire load pairs with the release store below: any slot counted here already has its
  // labels written. That lets this first scan run without the lock.
  size_t count = published_.load(std::memory_order_acquire);
  for (size_t slot = 0; slot < count; ++slot) {
    if (matches(slot)) return slot;
  }
  // A second scan under the lock is needed because another thread may have added the same label
  // set between the first scan and taking the lock. Without it, the set would get two slots.
  std::lock_guard<std::mutex> guard(addLock_);
  count = published_.load(std::memory_order_relaxed);
  for (size_t slot = 0; slot < count; ++slot) {
    if (matches(slot)) return slot;
  }
  // Once the table is full, every new label set shares the overflow cell.
  if (count == kMaxLabelSets) return kMaxLabelSets;
  // A value list whose length differs from the label names never matches an existing slot, so it
  // still takes a slot of its own.
  slotLabels_[count].assign(labelValues.begin(), labelValues.end());
  published_.store(count + 1, std::memory_order_release);
  return count;
}

void MetricFamilyBase::render(std::string& out) const {
  appendHeader(out, name_, help_, type_);
  const size_t count = published_.load(std::memory_order_acquire);
  for (size_t slot = 0; slot < count; ++slot) renderSlot(out, slot, labelNames_, slotLabels_[slot]);
  // The overflow slot is rendered only when the table is full, because no with() call can reach it
  // before then.
  if (count == kMaxLabelSets) renderSlot(out, kMaxLabelSets, labelNames_, slotLabels_[kMaxLabelSets]);
}

template <>
std::unique_ptr<MetricCounter[]> MetricFamily<MetricCounter>::makeCells() {
  return std::make_unique<MetricCounter[]>(kMaxLabelSets + 1);
}
template <>
std::unique_ptr<MetricGauge[]> MetricFamily<MetricGauge>::makeCells() {
  return std::make_unique<MetricGauge[]>(kMaxLabelSets + 1);
}
template <>
std::unique_ptr<MetricHistogram[]> MetricFamily<MetricHistogram>::makeCells() {
  auto cells = std::make_unique<MetricHistogram[]>(kMaxLabelSets + 1);
  // bounds_ is declared before cells_, so it is already built when makeCells runs from the
  // constructor's initializer list. Every cell points at this one vector.
  for (size_t i = 0; i <= kMaxLabelSets; ++i) cells[i].setBounds(&bounds_);
  return cells;
}

template <>
void MetricFamily<MetricCounter>::renderSlot(std::string& out, size_t slot, const std::vector<std::string>& names,
                                             const std::vector<std::string>& values) const {
  // The counter's integer value is converted to double for formatting.
  appendSample(out, name(), labelText(names, values), formatSampleValue(static_cast<double>(cells_[slot].value())));
}
template <>
void MetricFamily<MetricGauge>::renderSlot(std::string& out, size_t slot, const std::vector<std::string>& names,
                                           const std::vector<std::string>& values) const {
  // The value is signed, so a negative gauge prints with a minus sign.
  appendSample(out, name(), labelText(names, values), formatSampleValue(static_cast<double>(cells_[slot].value())));
}
template <>
void MetricFamily<MetricHistogram>::renderSlot(std::string& out, size_t slot, const std::vector<std::string>& names,
                                               const std::vector<std::string>& values) const {
  const MetricHistogram& histogram = cells_[slot];
  // One snapshot feeds every bucket line and _count, so _count always equals the +Inf bucket line.
  const std::vector<uint64_t> cumulative = histogram.cumulativeCounts();
  const std::vector<double>& bounds = histogram.bounds();
  for (size_t i = 0; i <= bounds.size(); ++i) {
    // Bounds go through formatSampleValue, so 1 prints as le="1" and 0.0025 as le="0.0025".
    const std::string le = "le=\"" + (i < bounds.size() ? formatSampleValue(bounds[i]) : std::string("+Inf")) + "\"";
    appendSample(out, name() + "_bucket", labelText(names, values, le),
                 formatSampleValue(static_cast<double>(cumulative[i])));
  }
  const std::string labels = labelText(names, values);
  appendSample(out, name() + "_sum", labels, formatSampleValue(histogram.sum()));
  appendSample(out, name() + "_count", labels, formatSampleValue(static_cast<double>(cumulative.back())));
}

namespace {

template <typename Family>
Family& sameType(MetricFamilyBase* existing) {
  // The cast succeeds only when the existing family has the requested cell type.
  auto* family = dynamic_cast<Family*>(existing);
  if (family == nullptr) throw std::logic_error("metric " + existing->name() + " registered with another type");
  return *family;
}

}  // namespace

MetricsRegistry& MetricsRegistry::instance() {
  static MetricsRegistry* registry = new MetricsRegistry();  // never destroyed: threads may count at exit
  return *registry;
}

MetricFamilyBase* MetricsRegistry::find(const std::string& name) const {
  for (const auto& family : families_) {
    if (family->name() == name) return family.get();
  }
  return nullptr;
}

CounterFamily& MetricsRegistry::counter(const std::string& name, const std::string& help,
                                        std::vector<std::string> labelNames) {
  std::lock_guard<std::mutex> guard(lock_);
  // When the name already exists, the new help, label names and bounds are ignored, and the first
  // registration's values stay in effect.
  if (MetricFamilyBase* existing = find(name)) return sameType<CounterFamily>(existing);
  families_.push_back(std::make_unique<CounterFamily>(name, help, MetricType::kCounter, std::move(labelNames)));
  return static_cast<CounterFamily&>(*families_.back());
}

GaugeFamily& MetricsRegistry::gauge(const std::string& name, const std::string& help,
                                    std::vector<std::string> labelNames) {
  std::lock_guard<std::mutex> guard(lock_);
  if (MetricFamilyBase* existing = find(name)) return sameType<GaugeFamily>(existing);
  families_.push_back(std::make_unique<GaugeFamily>(name, help, MetricType::kGauge, std::move(labelNames)));
  return static_cast<GaugeFamily&>(*families_.back());
}

HistogramFamily& MetricsRegistry::histogram(const std::string& name, const std::string& help,
                                            std::vector<double> bounds, std::vector<std::string> labelNames) {
  std::lock_guard<std::mutex> guard(lock_);
  if (MetricFamilyBase* existing = find(name)) return sameType<HistogramFamily>(existing);
  families_.push_back(std::make_unique<HistogramFamily>(name, help, MetricType::kHistogram, std::move(labelNames),
                                                        std::move(bounds)));
  return static_cast<HistogramFamily&>(*families_.back());
}

void MetricsRegistry::collected(const std::string& name, const std::string& help, std::vector<std::string> labelNames,
                                MetricCollector collector) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& entry : collected_) {
    if (entry->name == name) {
      // The entry is replaced by a new shared_ptr, not changed in place. A render that copied the
      // old pointer keeps the old collector alive until it finishes.
      entry = std::make_shared<Collected>(Collected{name, help, std::move(labelNames), std::move(collector)});
      return;
    }
  }
  collected_.push_back(std::make_shared<Collected>(Collected{name, help, std::move(labelNames), std::move(collector)}));
}

std::string MetricsRegistry::render() const {
  std::string out;
  std::vector<std::shared_ptr<Collected>> collected;
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Families are rendered while the lock is held, so registration waits for the scrape to
    // finish.
    for (const auto& family : families_) family->render(out);
    collected = collected_;
  }
  for (const auto& entry : collected) {
    appendHeader(out, entry->name, entry->help, MetricType::kGauge);
    // Collectors run on the copied list after the lock is released. Each emit call appends one
    // sample under this entry's header, using its label names.
    entry->collector([&](const std::vector<std::string>& values, double value) {
      appendSample(out, entry->name, labelText(entry->labelNames, values), formatSampleValue(value));
    });
  }
  return out;
}

const std::vector<double>& latencyBucketsSeconds() {
  // A function-local static: built on first call, then shared by every caller.
  static const std::vector<double> buckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                              0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10,
                                              30,     60};
  return buckets;
}
