// The reason phrases of HTTP status codes, as the status line and the
// redirect bodies spell them.
#pragma once

#include <string_view>

namespace zavi::http {

// "OK" for 200, "Moved Permanently" for 301, ...; "" for a code without one.
std::string_view describeStatus(int status);

}  // namespace zavi::http
