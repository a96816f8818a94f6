// The figures of /metrics: sums over every thread's table, also after the
// threads ended, and the Prometheus text of each kind.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics.h"

namespace zavi::test {
namespace {

using namespace std::chrono_literals;

// Updates metrics from several threads and reads them back, first as plain values and then as the
// text renderText produces. The metrics are local to each test and renderText is not handed any of
// them, so the last test cuts its own families out of the whole text before comparing.
TEST(Metrics, CountersSumEveryThreadAlsoAfterTheThreadsEnded) {
  metrics::CounterFamily counter("test_threads_total", "Counted on many threads.");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) counter.add();
    });
  }
  // Joining first makes all 8 * 1000 additions complete before the sum is read.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter.value(), 8000u);
  // A new thread takes over an ended thread's table and adds to it.
  std::thread([&] { counter.add(0, 5); }).join();
  EXPECT_EQ(counter.value(), 8005u);
}

TEST(Metrics, GaugeMayRiseOnOneThreadAndFallOnAnother) {
  metrics::Gauge gauge("test_waiting", "Raised here, lowered there.");
  std::thread([&] { gauge.add(3); }).join();
  // The lowering thread never raised the gauge, so its own share is -2; only the sum with the
  // other thread's 3 gives 1. Shares must therefore be signed.
  gauge.add(-2);
  EXPECT_EQ(gauge.value(), 1);
}

TEST(Metrics, RendersLabelsHistogramsAndFunctionsInTheTextFormat) {
  metrics::CounterFamily grid("test_grid_total", "By route and status.",
                              {{"route", {"/upload", "/"}}, {"status", {"200", "404"}}}, {.omitZeroSeries = true});
  // Indexes pick label values in declaration order: {1, 1} is route "/" with status "404". It is
  // the only one of the four series raised, and omitZeroSeries keeps the other three out of the
  // text.
  grid.add(grid.series({1, 1}), 2);
  metrics::CounterFamily kinds("test_kinds_total", "Every kind, zeros too.", {{"kind", {"a\"b", "c\\d"}}});
  kinds.add(kinds.series({0}));
  // Buckets are cumulative: 5ms counts from le="0.01" on, 500ms from le="1" on, and 3s only in
  // +Inf, giving 1, 2 and 3. The sum is in seconds: 0.005 + 0.5 + 3 = 3.505.
  metrics::Histogram histogram("test_wait_seconds", "Waits.", {0.01, 1});
  histogram.observe(5ms);
  histogram.observe(500ms);
  histogram.observe(3s);
  metrics::GaugeFunction function("test_open", "Read when scraped.", [] { return 7.0; }, "version=\"x\"");

  std::string text = metrics::renderText();
  auto section = [&](std::string_view name) {
    // The space after the name keeps a longer name with the same beginning from matching. For the
    // last family no further "# HELP " exists, and substr cuts the oversized length to the end of
    // the text.
    std::size_t start = text.find("# HELP " + std::string(name) + " ");
    std::size_t end = text.find("# HELP ", start + 1);
    return start == std::string::npos ? std::string() : text.substr(start, end - start);
  };
  EXPECT_EQ(section("test_grid_total"),
            "# HELP test_grid_total By route and status.\n# TYPE test_grid_total counter\n"
            "test_grid_total{route=\"/\",status=\"404\"} 2\n");
  EXPECT_EQ(section("test_kinds_total"),
            "# HELP test_kinds_total Every kind, zeros too.\n# TYPE test_kinds_total counter\n"
            "test_kinds_total{kind=\"a\\\"b\"} 1\ntest_kinds_total{kind=\"c\\\\d\"} 0\n");
  EXPECT_EQ(section("test_wait_seconds"),
            "# HELP test_wait_seconds Waits.\n# TYPE test_wait_seconds histogram\n"
            "test_wait_seconds_bucket{le=\"0.01\"} 1\ntest_wait_seconds_bucket{le=\"1\"} 2\n"
            "test_wait_seconds_bucket{le=\"+Inf\"} 3\ntest_wait_seconds_sum 3.505\ntest_wait_seconds_count 3\n");
  EXPECT_EQ(section("test_open"), "# HELP test_open Read when scraped.\n# TYPE test_open gauge\ntest_open{version=\"x\"} 7\n");
}

}  // namespace
}  // namespace zavi::test
