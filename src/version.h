// The version of this build, as `--version` prints it and the start line
// and the metrics name it.
#pragma once

#include <string_view>

namespace zavi {

// What `git describe --always --dirty` said when the build was configured
// (e.g. "v1.2-14-g3f2a9c1-dirty"), or "unknown" for a build made outside a
// git checkout.
std::string_view buildVersion();

}  // namespace zavi
