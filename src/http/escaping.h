// The text transformations the front door and the file routes share: HTML
// escaping for link bodies and percent-escaping of URL paths. (The route
// table's path cleaning is cleanUrlPath in paths.h.)
#pragma once

#include <string>
#include <string_view>

namespace zavi::http {

// Replaces & < > " ' with "&amp;" "&lt;" "&gt;" "&#34;" "&#39;".
std::string escapeHtml(std::string_view text);

// Percent-escapes a URL path: letters, digits, "-_.~" and "$&+,/:;=@" stay,
// every other byte becomes "%XX" with upper-case hex digits. Used for
// redirect targets and directory-listing links. (A relative link whose first
// segment holds ":" must still be prefixed with "./" by the caller, or it
// would read as a scheme.)
std::string escapePath(std::string_view path);

// Percent-escapes every byte at or above 0x80, leaving ASCII as it is; the
// form of a Location header's value.
std::string escapeNonAscii(std::string_view text);

}  // namespace zavi::http
