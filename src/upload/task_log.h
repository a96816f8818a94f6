// The upload flow's three event lines on standard output, each one write:
// "Created task ID at SECONDS", "Submitted task ID at SECONDS" and
// "Returned task ID at SECONDS", the time in whole seconds since 1970.
#pragma once

#include <string_view>

namespace zavi::upload {

// Writes "WHAT task ID at SECONDS\n" in one write.
void logTaskEvent(std::string_view what, std::string_view id);

}  // namespace zavi::upload
