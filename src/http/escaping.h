// The text transformations the front door and the file routes share: HTML
// escaping for link bodies, percent-escaping of URL paths, and the path
// cleaning the route table applies.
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

// The route table's path cleaning: an empty path becomes "/", a missing
// leading "/" is added, repeated "/" collapse, "." segments go, ".." removes
// the segment before it but never climbs above the root, and a trailing "/"
// of the input stays.
std::string cleanPath(std::string_view path);

}  // namespace zavi::http
