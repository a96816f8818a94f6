// The Redis client's log lines.
#include "backend/redis_log.h"

#include <unistd.h>

#include <cstdlib>

#include "file_descriptor.h"
#include "log.h"

namespace zavi::backend::detail {
namespace {

// what() of a std::exception, else "unknown exception".
std::string describeFault(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

void logLine(std::string_view message, const char* whereFile, int whereLine) {
  std::string_view file = whereFile;
  if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string line = "redis: ";
  line += log::localTimestamp();
  line.append(file).append(":").append(std::to_string(whereLine)).append(": ").append(message);
  line.push_back('\n');
  (void)writeAll(STDERR_FILENO, line);  // nowhere to report a failing log stream
}

void logFault(std::string_view activity, std::exception_ptr fault, const char* whereFile, int whereLine) {
  logLine(std::string(activity) + " failed: " + describeFault(fault), whereFile, whereLine);
}

void endForFault(std::string_view activity, std::exception_ptr fault, const char* whereFile, int whereLine) noexcept {
  logLine(std::string(activity) + " cannot go on: " + describeFault(fault) + "; ending the process", whereFile,
          whereLine);
  std::abort();
}

}  // namespace zavi::backend::detail
