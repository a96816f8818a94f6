// Formatting access log lines without allocating once a thread's buffer
// has grown, and without gmtime_r for every line: the date and time of the
// current second are kept per thread.
#include "admin/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <chrono>
#include <ctime>

#include "file_descriptor.h"
#include "system_error.h"

namespace zavi::admin {
namespace {

constexpr std::size_t kFlushBytes = 16 * 1024;
constexpr auto kFlushInterval = std::chrono::milliseconds(200);

// Writes a line into room the caller made: the line's fields are copied
// whole, never a character at a time, since this runs for every request.
struct LineWriter {
  char* at;

  void put(char c) { *at++ = c; }
  void put(std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  }
  void number(std::uint64_t value) { at = std::to_chars(at, at + 20, value).ptr; }
  void padded(std::uint64_t value, int width) {
    char text[20];
    char* end = std::to_chars(text, text + sizeof text, value).ptr;
    for (auto i = end - text; i < width; ++i) *at++ = '0';
    put(std::string_view(text, static_cast<std::size_t>(end - text)));
  }
  // A field, "-" when empty; bytes outside printable ASCII, '"' and '\\'
  // as \xHH (at most four bytes for one).
  void field(std::string_view text) {
    if (text.empty()) {
      put('-');
      return;
    }
    auto needsEscape = [](char c) {
      auto byte = static_cast<unsigned char>(c);
      return byte <= 0x20 || byte >= 0x7f || c == '"' || c == '\\';
    };
    if (std::none_of(text.begin(), text.end(), needsEscape)) {
      put(text);
      return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
      if (needsEscape(c)) {
        auto byte = static_cast<unsigned char>(c);
        put("\\x");
        put(kHex[byte >> 4]);
        put(kHex[byte & 15]);
      } else {
        put(c);
      }
    }
  }
};

// "YYYY-MM-DDTHH:MM:SS" of `seconds`, cached for the thread's last second.
std::string_view dateTimeOf(long long seconds) {
  thread_local long long cachedSecond = -1;
  thread_local char cached[24];
  thread_local std::size_t cachedLength = 0;
  if (seconds != cachedSecond) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    cachedLength = std::strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &utc);
    cachedSecond = seconds;
  }
  return std::string_view(cached, cachedLength);
}

void formatInto(std::string& out, const http::RequestRecord& record, long long startMilliseconds) {
  // The date (19), its milliseconds (5), three numbers (20 each), the
  // separators, and each field escaped at worst.
  const std::size_t room =
      96 + 4 * (record.clientAddress.size() + record.method.size() + record.target.size());
  const std::size_t before = out.size();
  out.resize(before + room);
  LineWriter w{out.data() + before};
  w.put(dateTimeOf(startMilliseconds / 1000));
  w.put('.');
  w.padded(static_cast<std::uint64_t>(startMilliseconds % 1000), 3);
  w.put("Z ");
  w.field(record.clientAddress);
  w.put(' ');
  w.field(record.method);
  w.put(' ');
  w.field(record.target);
  w.put(' ');
  if (record.status > 0) {
    w.number(static_cast<std::uint64_t>(record.status));
  } else {
    w.put('-');
  }
  w.put(' ');
  w.number(record.bytesSent);
  w.put(' ');
  auto micros = static_cast<std::uint64_t>(std::max<long long>(record.duration.count() / 1000, 0));
  w.number(micros / 1'000'000);
  w.put('.');
  w.padded(micros % 1'000'000, 6);
  w.put('\n');
  out.resize(static_cast<std::size_t>(w.at - out.data()));
}

}  // namespace

Expected<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& destination) {
  if (destination == "stderr") return std::unique_ptr<AccessLog>(new AccessLog(STDERR_FILENO, FileDescriptor()));
  FileDescriptor file = openFile(destination.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (!file.isOpen()) return Unexpected(systemError("open", destination, errno));
  const int fd = file.get();
  return std::unique_ptr<AccessLog>(new AccessLog(fd, std::move(file)));
}

AccessLog::AccessLog(int fd, FileDescriptor owned) : fd_(fd), owned_(std::move(owned)) {
  static std::atomic<std::uint64_t> logs{0};
  number_ = ++logs;
  flusher_ = std::thread([this] { runFlusher(); });
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  flusher_.join();
  flush();
}

void AccessLog::runFlusher() {
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, kFlushInterval, [this] { return stopping_; })) {
    lock.unlock();
    flush();
    lock.lock();
  }
}

void AccessLog::flush() noexcept {
  std::vector<ThreadBuffer*> buffers;
  try {
    std::lock_guard lock(mutex_);
    for (const auto& buffer : buffers_) buffers.push_back(buffer.get());
  } catch (...) {
    return;
  }
  for (ThreadBuffer* buffer : buffers) {
    std::lock_guard lock(buffer->mutex);
    if (buffer->lines.empty()) continue;
    (void)writeAll(fd_, buffer->lines);
    buffer->lines.clear();
  }
}

// This thread's buffer for this log, made on the thread's first line. The
// cache holds one log (a process has one access log), known by a number of
// its own, since a later log may get the address of an earlier one.
AccessLog::ThreadBuffer& AccessLog::threadBuffer() {
  thread_local std::uint64_t cachedLog = 0;
  thread_local ThreadBuffer* cachedBuffer = nullptr;
  if (cachedLog != number_) {
    auto buffer = std::make_unique<ThreadBuffer>();
    buffer->lines.reserve(kFlushBytes + 512);
    std::lock_guard lock(mutex_);
    buffers_.push_back(std::move(buffer));
    cachedBuffer = buffers_.back().get();
    cachedLog = number_;
  }
  return *cachedBuffer;
}

std::string AccessLog::formatLine(const http::RequestRecord& record, long long startMilliseconds) {
  std::string line;
  formatInto(line, record, startMilliseconds);
  return line;
}

void AccessLog::write(const http::RequestRecord& record) noexcept {
  try {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long nowMs = static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    long long startMs = nowMs - record.duration.count() / 1'000'000;
    ThreadBuffer& buffer = threadBuffer();
    std::lock_guard lock(buffer.mutex);
    formatInto(buffer.lines, record, startMs);
    if (buffer.lines.size() >= kFlushBytes) {
      (void)writeAll(fd_, buffer.lines);
      buffer.lines.clear();
    }
  } catch (...) {
    // Out of memory for the line: it is lost, the request is not.
  }
}

}  // namespace zavi::admin
