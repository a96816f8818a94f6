// The process's own figures for the admin listener's /metrics: counters,
// gauges and histograms, written out in the Prometheus text format.
//
// Counting must cost next to nothing on the hot path (a request, an
// upload), so nothing is shared between threads while counting: every
// thread that counts has a table of slots of its own, written only by that
// thread (a plain load and store, no locked instruction, no cache line
// shared with another writer), and a scrape sums each slot over all the
// tables. A table outlives its thread: when a thread ends, its table, with
// its figures, goes to the next thread that starts counting, so sums never
// go down. Figures are registered once (families of series whose label
// values are all known when they are made) and live as long as the process.
//
// Free of Asio: every layer can count.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace zavi::metrics {

namespace detail {

// The calling thread's table (taken on first use).
std::atomic<std::uint64_t>* threadSlots();

inline void addToSlot(std::uint32_t slot, std::uint64_t n) {
  std::atomic<std::uint64_t>& s = threadSlots()[slot];
  // Only this thread writes the slot; a scrape reads it at any time.
  s.store(s.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace detail

// A label and every value it can take, e.g. {"status", {"200", "404"}}.
struct Label {
  std::string name;
  std::vector<std::string> values;
};

// What every kind has in common: name, help, registration.
class Family {
 public:
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;
  virtual ~Family();

  const std::string& name() const { return name_; }
  // Appends the family's "# HELP", "# TYPE" and sample lines to `out`.
  virtual void render(std::string& out) const = 0;

 protected:
  Family(std::string name, std::string help, std::string_view type);
  void renderHeader(std::string& out) const;

  std::string name_;
  std::string help_;
  std::string_view type_;
};

struct CounterOptions {
  // Series still at zero are left out (for families with many label
  // combinations, most of which never happen, like route by status).
  bool omitZeroSeries = false;
};

// A counter family: one series per combination of label values (one series
// when there are no labels). The name should end in "_total".
class CounterFamily final : public Family {
 public:
  CounterFamily(std::string name, std::string help, std::vector<Label> labels = {}, CounterOptions options = {});

  // The series of these label value indices, one per label in order.
  std::uint32_t series(std::initializer_list<std::size_t> valueIndices) const;
  void add(std::uint32_t series, std::uint64_t n = 1) const { detail::addToSlot(firstSlot_ + series, n); }
  // The one series of a family without labels.
  void add() const { detail::addToSlot(firstSlot_, 1); }
  std::uint64_t value(std::uint32_t series = 0) const;

  void render(std::string& out) const override;

 private:
  std::vector<Label> labels_;
  CounterOptions options_;
  std::uint32_t seriesCount_;
  std::uint32_t firstSlot_;
};

// A gauge kept as the sum of every thread's rises and falls, so it may rise
// on one thread and fall on another.
class Gauge final : public Family {
 public:
  Gauge(std::string name, std::string help);
  void add(std::int64_t delta) const { detail::addToSlot(slot_, static_cast<std::uint64_t>(delta)); }
  std::int64_t value() const;
  void render(std::string& out) const override;

 private:
  std::uint32_t slot_;
};

// A gauge read when scraped (open connections, configured jobs). `labels`,
// when not empty, is written between braces as it is: `version="1.2"`.
class GaugeFunction final : public Family {
 public:
  GaugeFunction(std::string name, std::string help, std::function<double()> read, std::string labels = "");
  void render(std::string& out) const override;

 private:
  std::function<double()> read_;
  std::string labels_;
};

// A histogram of durations, in seconds. `bounds` are the upper bounds of
// the buckets, increasing; a "+Inf" bucket follows them.
class Histogram final : public Family {
 public:
  Histogram(std::string name, std::string help, std::vector<double> bounds);
  void observe(std::chrono::nanoseconds duration) const;
  std::uint64_t count() const;
  void render(std::string& out) const override;

 private:
  std::vector<double> bounds_;
  std::vector<std::int64_t> boundNanoseconds_;
  std::uint32_t firstSlot_;  // buckets (bounds + 1), then the sum in nanoseconds
};

// Bucket bounds from 1 ms to about a minute, for waits on other programs.
std::vector<double> latencyBounds();

// Every family registered so far, in the Prometheus text format (version
// 0.0.4), in the order they were registered.
std::string renderText();

// The Content-Type of renderText()'s output.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace zavi::metrics
