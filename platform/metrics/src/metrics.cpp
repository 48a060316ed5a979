/*
 * Implements the recording and exposition declared in metrics.h. Observe turns a duration into
 * whole nanoseconds, finds its bucket against bounds precomputed in nanoseconds, and adds to that
 * bucket and to the running sum. Read turns per-bucket counts into cumulative ones and converts
 * the sum to seconds. TextWriter appends everything to one string. Family writes the HELP and TYPE
 * lines, Sample writes a name, optional labels and a value, and Histogram writes one _bucket line
 * per bound plus +Inf, then _sum and _count through Sample.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace metrics {

namespace {

// Runs at compile time; adding 0.5 rounds each bound to the nearest nanosecond, so 0.0005 s
// becomes exactly 500000.
constexpr std::array<std::uint64_t, kLatencyBounds.size()> boundsInNanos() {
  std::array<std::uint64_t, kLatencyBounds.size()> out{};
  for (std::size_t i = 0; i < kLatencyBounds.size(); ++i)
    out[i] = static_cast<std::uint64_t>(kLatencyBounds[i] * 1e9 + 0.5);
  return out;
}
constexpr auto kBoundNanos = boundsInNanos();

// Backslash and line feed escaped, and the double quote too inside a label
// value (a HELP text keeps it).
std::string escape(std::string_view text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || (quote && c == '"')) {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void Histogram::Observe(std::chrono::nanoseconds duration) {
  // Negative durations are clamped to 0 and land in the first bucket.
  const auto nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(0, duration.count()));
  std::size_t i = 0;
  while (i < kBoundNanos.size() && nanos > kBoundNanos[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sumNanos_.fetch_add(nanos, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  std::uint64_t running = 0;
  // Running sums turn the counts into cumulative ones: per-bucket counts 1, 1, 1, 0… become 1, 2,
  // 3, 3…, and the last entry is the total count.
  for (std::size_t i = 0; i < kBuckets; ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.sumSeconds = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
  return s;
}

std::string EscapeLabelValue(std::string_view value) { return escape(value, true); }

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Bucket bounds such as 0.0005 read better in plain decimals.
  const double magnitude = std::fabs(value);
  // Fixed notation is used for zero and for magnitudes in [1e-4, 1e15); anything else uses
  // scientific. With no precision given, to_chars writes the shortest form that round-trips, so 3
  // gives "3" and 0.0005 gives "0.0005".
  const auto format = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e15) ? std::chars_format::fixed
                                                                                : std::chars_format::scientific;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  // If to_chars fails, the text falls back to "NaN".
  if (ec != std::errc()) return "NaN";
  return std::string(buffer, end);
}

void TextWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += escape(help, false);
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void TextWriter::labels(Labels labels, std::string_view le) {
  // With no labels and no le, no braces are written at all. Otherwise pairs are comma-separated
  // with le last. Only the values are escaped, not the names.
  if (labels.size() == 0 && le.empty()) return;
  out_ += '{';
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out_ += ',';
    first = false;
    out_ += name;
    out_ += "=\"";
    out_ += EscapeLabelValue(value);
    out_ += '"';
  }
  if (!le.empty()) {
    if (!first) out_ += ',';
    out_ += "le=\"";
    out_ += le;
    out_ += '"';
  }
  out_ += '}';
}

void TextWriter::Sample(std::string_view name, Labels labels, std::uint64_t value) {
  out_ += name;
  this->labels(labels);
  out_ += ' ';
  out_ += std::to_string(value);
  out_ += '\n';
}

void TextWriter::Sample(std::string_view name, Labels labels, double value) {
  out_ += name;
  this->labels(labels);
  out_ += ' ';
  out_ += FormatValue(value);
  out_ += '\n';
}

void TextWriter::Histogram(std::string_view name, Labels labels, const Histogram::Snapshot& snapshot) {
  const std::string bucket = std::string(name) + "_bucket";
  for (std::size_t i = 0; i < Histogram::kBuckets; ++i) {
    // The le text comes from FormatValue, so bounds print as "0.0005" or "30". The final slot is
    // written as "+Inf".
    const std::string le = i < kLatencyBounds.size() ? FormatValue(kLatencyBounds[i]) : "+Inf";
    out_ += bucket;
    this->labels(labels, le);
    out_ += ' ';
    out_ += std::to_string(snapshot.cumulative[i]);
    out_ += '\n';
  }
  Sample(std::string(name) + "_sum", labels, snapshot.sumSeconds);
  // The count is the last cumulative entry, so it always equals the +Inf bucket of the same
  // snapshot.
  Sample(std::string(name) + "_count", labels, snapshot.cumulative.back());
}

}  // namespace metrics
