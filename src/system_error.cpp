// Builds "OP PATH: reason" messages from errno values.
#include "system_error.h"

#include <cstring>

#include "ascii.h"

namespace zavi {

std::string describeErrno(int err) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  // The C library capitalises its texts ("No such file or directory"); the
  // messages users see are in lower case throughout.
  return toLowerAscii(text);
}

Error systemError(std::string_view operation, std::string_view path, int err) {
  std::string message;
  message.reserve(operation.size() + path.size() + 40);
  message.append(operation).append(" ").append(path).append(": ").append(describeErrno(err));
  return Error(std::move(message));
}

}  // namespace zavi
