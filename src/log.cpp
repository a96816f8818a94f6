// Unbuffered, one-write-per-line output to standard output and standard error.
#include "log.h"

#include <unistd.h>

#include <ctime>

#include "file_descriptor.h"

namespace zavi::log {

void writeEvent(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line).push_back('\n');
  (void)writeAll(STDOUT_FILENO, buffer);  // nowhere left to report a failing log stream
}

std::string localTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  size_t n = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, n);
}

void writeDiagnostic(std::string_view message) {
  std::string buffer = localTimestamp();
  buffer.append(message);
  if (buffer.empty() || buffer.back() != '\n') buffer.push_back('\n');
  (void)writeAll(STDERR_FILENO, buffer);
}

long long unixSeconds() { return static_cast<long long>(std::time(nullptr)); }

}  // namespace zavi::log
