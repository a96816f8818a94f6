// The event lines of the upload flow.
#include "upload/task_log.h"

#include <string>

#include "log.h"

namespace zavi::upload {

void logTaskEvent(std::string_view what, std::string_view id) {
  std::string line;
  line.reserve(32 + id.size());
  line.append(what).append(" task ").append(id).append(" at ").append(std::to_string(log::unixSeconds()));
  log::writeEvent(line);
}

}  // namespace zavi::upload
