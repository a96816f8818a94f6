// One wording for failures reported by the operating system, so every such
// message reads alike: "OP PATH: reason", the reason in lower case as the
// system names it ("open /srv/src/Ab3_-Q: no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "expected.h"

namespace zavi {

// The system's reason for errno value `err` in lower case, e.g. ENOENT ->
// "no such file or directory", ECONNREFUSED -> "connection refused".
std::string describeErrno(int err);

// "OP PATH: reason" for errno value `err`.
Error systemError(std::string_view operation, std::string_view path, int err);

}  // namespace zavi
