// The content sniffer: a media type from the first bytes of a file.
//
// Uploads are typed by what they hold, never by what the client claims, and
// the file routes fall back to this for names without a known extension. The
// rows follow the WHATWG pattern-matching rules for a resource of unknown type,
// with this system's own result texts.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zavi::files {

// How many leading bytes the sniffer looks at; later bytes are ignored.
inline constexpr std::size_t kSniffLength = 512;

// The media type of `data`, judged on its first kSniffLength bytes: the first
// matching row of the sniffing table, else "application/octet-stream". Never
// fails; the returned text is static. Empty input counts as text.
std::string_view sniffContentType(std::span<const unsigned char> data);

// Convenience for callers holding characters rather than bytes.
std::string_view sniffContentType(std::string_view data);

}  // namespace zavi::files
