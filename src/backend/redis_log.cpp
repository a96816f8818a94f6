// The Redis client's log lines.
#include "backend/redis_log.h"

#include <unistd.h>

#include <cstdlib>

#include "fault_description.h"
#include "file_descriptor.h"
#include "log.h"

namespace zavi::backend::detail {

// Builds the whole line in one string before writing it; logFault() and endForFault() both come
// through here, handing on the position they were given so that the line names their caller.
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
  logLine(std::string(activity) + " failed: " + describeFault(fault).message, whereFile, whereLine);
}

// Being noexcept, it ends the process even if building the line throws, for example for want of
// memory: std::terminate then takes the place of abort().
void endForFault(std::string_view activity, std::exception_ptr fault, const char* whereFile, int whereLine) noexcept {
  logLine(std::string(activity) + " cannot go on: " + describeFault(fault).message + "; ending the process",
          whereFile, whereLine);
  std::abort();
}

}  // namespace zavi::backend::detail
