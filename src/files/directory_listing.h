// Directory listings: reading a directory's entries and the exact bytes of
// the HTML listing served for a directory without an index.html.
#pragma once

#include <string>
#include <vector>

#include "expected.h"

namespace zavi::files {

struct ListingEntry {
  std::string name;
  // A directory itself, not a symbolic link to one (links are listed as the
  // entries they are).
  bool isDirectory = false;
};

// The entries of the open directory `fd` (except "." and ".."), in the order
// the file system gives them. `fd` stays open and owned by the caller;
// `path` names it in the error ("readdir static/x: input/output error").
Expected<std::vector<ListingEntry>> readDirectory(int fd, const std::string& path);

// The listing body: "<pre>\n", one line "<a href=\"LINK\">TEXT</a>\n" per
// entry in byte-wise order of the names, then "</pre>\n". TEXT is the name
// HTML-escaped, LINK the name path-escaped with "./" in front when its first
// segment holds a ":" (so it cannot read as a URL scheme); a directory's name
// gets "/" added in both.
std::string formatDirectoryListing(std::vector<ListingEntry> entries);

}  // namespace zavi::files
