// Media types by file name extension, for the Content-Type of served files.
//
// A small built-in table answers the common web types; at first use it is
// extended from the host's mime.types files so that the operator's system
// decides the rest. The table is built once and then only read, from every
// event loop at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zavi::files {

// The host files read at first use, each if present, in this order.
inline constexpr std::string_view kMimeTypesFiles[] = {
    "/etc/mime.types",
    "/etc/apache2/mime.types",
    "/etc/apache/mime.types",
};

// An extension table: ".png" -> "image/png". Lookups try the extension as
// given, then its ASCII lower-case form.
class MediaTypeTable {
 public:
  // A table holding only the built-in entries.
  static MediaTypeTable makeBuiltIn();

  // Adds the entries of a mime.types text: lines of a media type followed by
  // its extensions (without the dot), "#" starting a comment. Later entries
  // replace earlier ones. A "text/" type without a charset parameter gets
  // "; charset=utf-8" appended. Lines whose type is not "type/subtype" are
  // skipped.
  void addMimeTypesText(std::string_view text);

  // The media type for `extension` (with its leading dot), or "" when the
  // table has none. The returned view lives as long as the table.
  std::string_view lookup(std::string_view extension) const;

 private:
  void add(std::string extension, std::string mediaType);

  // Both sorted by extension. `exact_` is keyed as written, `lower_` by the
  // lower-case form, so "X.PNG" finds an entry written ".png".
  std::vector<std::pair<std::string, std::string>> exact_;
  std::vector<std::pair<std::string, std::string>> lower_;
};

// The process-wide table: built-in entries extended by kMimeTypesFiles. The
// first call builds it (thread-safe); later calls only read.
const MediaTypeTable& defaultMediaTypes();

// The media type for `extension` from the process-wide table, or "".
std::string_view lookupMediaType(std::string_view extension);

// The extension of a file name: from the last "." of its last "/"-separated
// element to the end ("a.tar.gz" -> ".gz", "a." -> "."), or "" when that
// element has no ".".
std::string_view extensionOf(std::string_view name);

}  // namespace zavi::files
