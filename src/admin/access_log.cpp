// Formatting access log lines without allocating once a thread's buffer
// has grown, and without gmtime_r for every line: the date and time of the
// current second are kept per thread.
#include "admin/access_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>

#include "log.h"
#include "system_error.h"

namespace zavi::admin {
namespace {

void appendNumber(std::string& out, std::uint64_t value) {
  char text[24];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  out.append(text, end);
}

void appendPadded(std::string& out, std::uint64_t value, int width) {
  char text[24];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  for (int i = static_cast<int>(end - text); i < width; ++i) out.push_back('0');
  out.append(text, end);
}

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

void appendField(std::string& out, std::string_view field) {
  if (field.empty()) {
    out.push_back('-');
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : field) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      out.append("\\x");
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 15]);
    } else {
      out.push_back(c);
    }
  }
}

void formatInto(std::string& out, const http::RequestRecord& record, long long startMilliseconds) {
  out.append(dateTimeOf(startMilliseconds / 1000)).push_back('.');
  appendPadded(out, static_cast<std::uint64_t>(startMilliseconds % 1000), 3);
  out.append("Z ");
  appendField(out, record.clientAddress);
  out.push_back(' ');
  appendField(out, record.method);
  out.push_back(' ');
  appendField(out, record.target);
  out.push_back(' ');
  if (record.status > 0) {
    appendNumber(out, static_cast<std::uint64_t>(record.status));
  } else {
    out.push_back('-');
  }
  out.push_back(' ');
  appendNumber(out, record.bytesSent);
  out.push_back(' ');
  auto micros = static_cast<std::uint64_t>(std::max<long long>(record.duration.count() / 1000, 0));
  appendNumber(out, micros / 1'000'000);
  out.push_back('.');
  appendPadded(out, micros % 1'000'000, 6);
  out.push_back('\n');
}

}  // namespace

Expected<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& destination) {
  if (destination == "stderr") return std::unique_ptr<AccessLog>(new AccessLog(STDERR_FILENO, false));
  int fd = ::open(destination.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return Unexpected(systemError("open", destination, errno));
  return std::unique_ptr<AccessLog>(new AccessLog(fd, true));
}

AccessLog::~AccessLog() {
  if (owned_) ::close(fd_);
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
    thread_local std::string line;
    line.clear();
    formatInto(line, record, startMs);
    log::writeAll(fd_, line);
  } catch (...) {
    // Out of memory for the line: it is lost, the request is not.
  }
}

}  // namespace zavi::admin
