#pragma once
// Counters and latency histograms that are cheap to record from any thread,
// and a writer of the Prometheus text exposition format (version 0.0.4).
//
// Recording is a few relaxed atomic increments: no lock, no allocation, no
// formatting. A scrape reads the values without stopping the writers, so a
// histogram read while observations land may show one in a bucket before
// its sum; every total is exact once the writers are quiet. The library
// knows nothing of what is counted: names, labels and help texts come from
// the caller.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// The Content-Type of an exposition written by TextWriter.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A count that only grows. Thread-safe.
class Counter {
 public:
  void Add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Upper bounds (seconds) of the buckets of a latency histogram: from half a
// millisecond to the store's 30-second limit.
inline constexpr std::array<double, 15> kLatencyBounds{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,   0.5,   1,      2.5,   5,     10,    30};

// A distribution of durations over kLatencyBounds. Observe is thread-safe.
class Histogram {
 public:
  static constexpr std::size_t kBuckets = kLatencyBounds.size() + 1;  // the last is +Inf

  void Observe(std::chrono::nanoseconds duration);

  struct Snapshot {
    std::array<std::uint64_t, kBuckets> cumulative{};  // observations <= each bound; the last is the count
    double sumSeconds = 0;
  };
  Snapshot Read() const;

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

// A label name and its value.
using Label = std::pair<std::string_view, std::string_view>;
using Labels = std::initializer_list<Label>;

// Builds one exposition. A family's HELP and TYPE lines come first, then its
// samples; a family is written once, in one piece. Not thread-safe: one
// writer per scrape.
class TextWriter {
 public:
  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, Labels labels, std::uint64_t value);
  void Sample(std::string_view name, Labels labels, double value);
  // The _bucket (with le), _sum and _count samples of a histogram.
  void Histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void labels(Labels labels, std::string_view le = {});
  std::string out_;
};

// A label value as the format writes it inside double quotes: backslash,
// double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A double as the format writes it: shortest round-trip form, +Inf, -Inf, NaN.
std::string FormatValue(double value);

}  // namespace metrics
