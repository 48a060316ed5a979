/*
 * Tests for metrics: escaping of label values and HELP text, the text form of numbers, sample
 * lines with and without labels, bucket placement and histogram exposition, and exact totals from
 * several threads once they are joined.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(MetricsTextTest, LabelValuesAndHelpAreEscaped) {
  struct Case {
    const char* name;
    std::string value;
    std::string escaped;
  };
  const Case cases[] = {
      {"plain", "/mac/names", "/mac/names"},
      {"quote", R"(a"b)", R"(a\"b)"},
      {"backslash", R"(a\b)", R"(a\\b)"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::EscapeLabelValue(c.value), c.escaped) << c.name;

  metrics::TextWriter w;
  w.Family("x_total", "counter", "Lines with \\ and\nbreaks.");
  // HELP text escapes backslash and line feed, so "\" becomes "\\" and the line break becomes "\n"
  // in the output.
  EXPECT_EQ(w.Text(), "# HELP x_total Lines with \\\\ and\\nbreaks.\n# TYPE x_total counter\n");
}

TEST(MetricsTextTest, ValuesAreWrittenInTheFormatsForm) {
  struct Case {
    const char* name;
    double value;
    const char* text;
  };
  const Case cases[] = {
      {"integral", 3, "3"},
      {"fraction", 0.25, "0.25"},
      {"small", 0.0005, "0.0005"},
      {"positive infinity", std::numeric_limits<double>::infinity(), "+Inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(metrics::FormatValue(c.value), c.text) << c.name;
}

TEST(MetricsTextTest, SamplesWithAndWithoutLabels) {
  metrics::TextWriter w;
  w.Sample("a", {}, std::uint64_t{7});
  w.Sample("b", {{"route", "/mac/"}, {"method", "GET"}}, std::uint64_t{1});
  w.Sample("c", {{"k", "v\""}}, 1.5);
  // A label-less sample has no braces. Labels keep the order given, and a quote inside a value
  // gains a backslash.
  EXPECT_EQ(w.Text(), "a 7\nb{route=\"/mac/\",method=\"GET\"} 1\nc{k=\"v\\\"\"} 1.5\n");
}

TEST(MetricsHistogramTest, BucketsAreCumulativeAndInfIsTheCount) {
  metrics::Histogram h;
  // On a bound counts in that bucket; past the last bound only in +Inf.
  h.Observe(500us);
  // 501 µs is just past the 0.5 ms bound, so it falls in the ≤1 ms bucket. 2 ms falls in ≤2.5 ms,
  // and 40 s passes the 30 s bound, so it counts only in +Inf.
  h.Observe(501us);
  h.Observe(2ms);
  h.Observe(40s);
  const auto s = h.Read();
  EXPECT_EQ(s.cumulative[0], 1u);   // le 0.0005
  EXPECT_EQ(s.cumulative[1], 2u);   // le 0.001
  EXPECT_EQ(s.cumulative[2], 3u);   // le 0.0025
  EXPECT_EQ(s.cumulative[14], 3u);  // le 30
  EXPECT_EQ(s.cumulative[15], 4u);  // +Inf
  // The sum is 0.0005 + 0.000501 + 0.002 + 40 = 40.003001 seconds.
  EXPECT_NEAR(s.sumSeconds, 40.003001, 1e-9);

  metrics::TextWriter w;
  w.Histogram("d_seconds", {{"op", "get"}}, s);
  const std::string& text = w.Text();
  EXPECT_NE(text.find("d_seconds_bucket{op=\"get\",le=\"0.0005\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_seconds_bucket{op=\"get\",le=\"30\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_seconds_bucket{op=\"get\",le=\"+Inf\"} 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_seconds_count{op=\"get\"} 4\n"), std::string::npos) << text;
  // The sum is written in shortest fixed form, which is why it reads "40.003001".
  EXPECT_NE(text.find("d_seconds_sum{op=\"get\"} 40.003001\n"), std::string::npos) << text;
}

TEST(MetricsConcurrencyTest, CountsFromManyThreadsAddUp) {
  metrics::Counter counter;
  metrics::Histogram histogram;
  constexpr int kThreads = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        counter.Add();
        histogram.Observe(1ms);
      }
    });
  // Joining every thread before reading makes all relaxed increments visible. The totals must be 4
  // × 20000 = 80000 observations and 80 seconds.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Value(), std::uint64_t{kThreads} * kEach);
  const auto s = histogram.Read();
  EXPECT_EQ(s.cumulative.back(), std::uint64_t{kThreads} * kEach);
  EXPECT_NEAR(s.sumSeconds, kThreads * kEach * 0.001, 1e-6);
}

}  // namespace
