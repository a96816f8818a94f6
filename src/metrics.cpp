// Slot tables, registration and the text format.
#include "metrics.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace zavi::metrics {
namespace {

// Enough for every family of both programs with room to spare; 16 KiB per
// counting thread.
constexpr std::uint32_t kSlotsPerThread = 2048;

// One thread's counts. A slot index means the same in every table, so the value of a series is the
// sum of that slot over all tables.
struct SlotTable {
  std::atomic<std::uint64_t> slots[kSlotsPerThread] = {};
};

struct Registry {
  std::mutex mutex;  // guards everything below; held at registration, thread start and end, and scrapes
  std::vector<const Family*> families;
  // Tables are added and never removed, so what an ended thread counted stays in the totals.
  std::vector<std::unique_ptr<SlotTable>> tables;
  std::vector<SlotTable*> freeTables;  // tables of threads that ended
  // Only grows: destroying a family does not hand its slots back, so no two families ever get the
  // same slot.
  std::uint32_t slotsUsed = 0;
};

Registry& registry() {
  // Never destroyed: threads may still count while the process exits.
  static Registry* r = new Registry;
  return *r;
}

// Returns the first of `count` consecutive slots: with 10 used, asking for 3 returns 10 and leaves
// 13 used. The check comes before the change, so a request that throws reserves nothing.
std::uint32_t reserveSlots(std::size_t count) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.slotsUsed + count > kSlotsPerThread) throw std::logic_error("metrics: out of slots");
  std::uint32_t first = r.slotsUsed;
  r.slotsUsed += static_cast<std::uint32_t>(count);
  return first;
}

// The lock keeps the list of tables from growing during the walk. It is not recursive, so a caller
// must not already hold it. Relaxed loads suffice because each slot is a count of its own;
// additions made during the walk may or may not be included.
std::uint64_t sumSlot(std::uint32_t slot) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::uint64_t sum = 0;
  for (const auto& table : r.tables) sum += table->slots[slot].load(std::memory_order_relaxed);
  return sum;
}

// Holds this thread's table and hands it on when the thread ends.
struct ThreadTable {
  SlotTable* table = nullptr;
  ThreadTable() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.freeTables.empty()) {
      // A reused table is not cleared: its old counts still belong to the totals, and the new
      // thread adds on top of them.
      table = r.freeTables.back();
      r.freeTables.pop_back();
    } else {
      r.tables.push_back(std::make_unique<SlotTable>());
      table = r.tables.back().get();
    }
  }
  ~ThreadTable() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.freeTables.push_back(table);
  }
};

// The shortest text that reads back as the same value, whatever the locale: 0.0025 gives "0.0025"
// and 1.0 gives "1".
void appendNumber(std::string& out, double value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, ec == std::errc{} ? end : text);
}

void appendNumber(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char text[24];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

void appendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

namespace detail {

// The first call on a thread builds its ThreadTable and so takes the registry lock; later calls
// take none.
std::atomic<std::uint64_t>* threadSlots() {
  thread_local ThreadTable mine;
  return mine.table->slots;
}

}  // namespace detail

Family::Family(std::string name, std::string help, std::string_view type)
    : name_(std::move(name)), help_(std::move(help)), type_(type) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Families are rendered in the order they register here.
  r.families.push_back(this);
}

Family::~Family() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.families.erase(std::remove(r.families.begin(), r.families.end(), this), r.families.end());
}

void Family::renderHeader(std::string& out) const {
  out.append("# HELP ").append(name_).append(" ").append(help_).append("\n");
  out.append("# TYPE ").append(name_).append(" ").append(type_).append("\n");
}

CounterFamily::CounterFamily(std::string name, std::string help, std::vector<Label> labels, CounterOptions options)
    : Family(std::move(name), std::move(help), "counter"), labels_(std::move(labels)), options_(options) {
  // One slot per combination of label values: labels with 2 and 3 values take 6 slots, and a
  // family without labels takes 1.
  std::size_t count = 1;
  for (const Label& label : labels_) count *= label.values.size();
  seriesCount_ = static_cast<std::uint32_t>(count);
  firstSlot_ = reserveSlots(count);
}

// Takes one index per label, in the order of labels_, each below that label's number of values.
// With 2 and 3 values, {1, 2} becomes 1 * 3 + 2 = 5. An empty list gives 0, the single series of a
// family without labels.
std::uint32_t CounterFamily::series(std::initializer_list<std::size_t> valueIndices) const {
  std::size_t series = 0;
  std::size_t i = 0;
  for (std::size_t index : valueIndices) {
    series = series * labels_[i].values.size() + index;
    ++i;
  }
  return static_cast<std::uint32_t>(series);
}

std::uint64_t CounterFamily::value(std::uint32_t series) const { return sumSlot(firstSlot_ + series); }

void CounterFamily::render(std::string& out) const {
  renderHeader(out);
  for (std::uint32_t series = 0; series < seriesCount_; ++series) {
    std::uint64_t total = value(series);
    if (total == 0 && options_.omitZeroSeries) continue;
    out.append(name_);
    if (!labels_.empty()) {
      // The label value indices of `series`, last label varying fastest.
      std::vector<std::size_t> indices(labels_.size());
      // Undoes series(): with 2 and 3 values, 5 gives 5 % 3 = 2 for the last label, then 5 / 3 = 1
      // for the first.
      std::size_t rest = series;
      for (std::size_t i = labels_.size(); i-- > 0;) {
        indices[i] = rest % labels_[i].values.size();
        rest /= labels_[i].values.size();
      }
      out.push_back('{');
      for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.append(labels_[i].name).append("=\"");
        appendLabelValue(out, labels_[i].values[indices[i]]);
        out.push_back('"');
      }
      out.push_back('}');
    }
    out.push_back(' ');
    appendNumber(out, total);
    out.push_back('\n');
  }
}

Gauge::Gauge(std::string name, std::string help) : Family(std::move(name), std::move(help), "gauge") {
  slot_ = reserveSlots(1);
}

// The slots are unsigned and their sum wraps, so the cast back is what makes a total below zero
// read as negative.
std::int64_t Gauge::value() const { return static_cast<std::int64_t>(sumSlot(slot_)); }

void Gauge::render(std::string& out) const {
  renderHeader(out);
  out.append(name_).append(" ").append(std::to_string(value())).append("\n");
}

// No slot is reserved: `read` is called at each render. `labels` is written between the braces as
// it stands, so it must already be in the form name="value", with any escaping done.
GaugeFunction::GaugeFunction(std::string name, std::string help, std::function<double()> read, std::string labels)
    : Family(std::move(name), std::move(help), "gauge"), read_(std::move(read)), labels_(std::move(labels)) {}

void GaugeFunction::render(std::string& out) const {
  renderHeader(out);
  out.append(name_);
  if (!labels_.empty()) out.append("{").append(labels_).append("}");
  out.push_back(' ');
  appendNumber(out, read_());
  out.push_back('\n');
}

Histogram::Histogram(std::string name, std::string help, std::vector<double> bounds)
    : Family(std::move(name), std::move(help), "histogram"), bounds_(std::move(bounds)) {
  // Whole nanoseconds let observe() compare integers; adding 0.5 rounds to the nearest instead of
  // cutting off.
  for (double bound : bounds_) boundNanoseconds_.push_back(static_cast<std::int64_t>(bound * 1e9 + 0.5));
  // One slot per bound, one for durations above the last bound, and one for the sum in
  // nanoseconds: 15 bounds take 17 slots.
  firstSlot_ = reserveSlots(bounds_.size() + 2);
}

// Bounds must ascend, since the search stops at the first one not exceeded, and each is inclusive.
// With latencyBounds(), 2.5 ms lands in bucket 1 and 3 ms in bucket 2. A negative duration counts
// as 0.
void Histogram::observe(std::chrono::nanoseconds duration) const {
  std::int64_t ns = std::max<std::int64_t>(duration.count(), 0);
  std::size_t bucket = 0;
  while (bucket < boundNanoseconds_.size() && ns > boundNanoseconds_[bucket]) ++bucket;
  detail::addToSlot(firstSlot_ + static_cast<std::uint32_t>(bucket), 1);
  detail::addToSlot(firstSlot_ + static_cast<std::uint32_t>(bounds_.size() + 1), static_cast<std::uint64_t>(ns));
}

std::uint64_t Histogram::count() const {
  std::uint64_t total = 0;
  // Includes the bucket above the last bound and stops short of the sum slot.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) total += sumSlot(firstSlot_ + static_cast<std::uint32_t>(i));
  return total;
}

void Histogram::render(std::string& out) const {
  renderHeader(out);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    // Each slot counts its own bucket only, while the format wants running totals: counts of 2, 0,
    // 1 come out as 2, 2, 3.
    cumulative += sumSlot(firstSlot_ + static_cast<std::uint32_t>(i));
    out.append(name_).append("_bucket{le=\"");
    if (i < bounds_.size()) {
      appendNumber(out, bounds_[i]);
    } else {
      out.append("+Inf");
    }
    out.append("\"} ");
    appendNumber(out, cumulative);
    out.push_back('\n');
  }
  double sumSeconds = static_cast<double>(sumSlot(firstSlot_ + static_cast<std::uint32_t>(bounds_.size() + 1))) / 1e9;
  out.append(name_).append("_sum ");
  appendNumber(out, sumSeconds);
  out.append("\n").append(name_).append("_count ");
  // Reuses the running total instead of calling count(), so _count equals the +Inf bucket even if
  // durations are observed meanwhile.
  appendNumber(out, cumulative);
  out.push_back('\n');
}

std::vector<double> latencyBounds() {
  return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

std::string renderText() {
  std::vector<const Family*> families;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Copied so that the lock is released before rendering: sumSlot() takes the same mutex, and
    // rendering under it would deadlock.
    families = r.families;
  }
  std::string out;
  for (const Family* family : families) family->render(out);
  return out;
}

}  // namespace zavi::metrics
