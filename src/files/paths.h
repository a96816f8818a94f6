// Lexical path handling: joining and cleaning names without touching the
// file system, so a path means the same whether or not its parts exist.
#pragma once

#include <string>
#include <string_view>

namespace zavi::files {

// The shortest path naming the same file as `path` by lexical rules alone:
// repeated "/" collapse to one, "." elements go, each ".." goes together with
// the element before it (a ".." right after the root goes alone; leading ".."
// of a relative path stay), and a trailing "/" goes except for the root "/".
// The empty path and any path that cleans to nothing give ".".
std::string cleanPath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned. An empty part is left out, so
// an empty `dir` leaves the cleaned bare `name`; both empty give "".
std::string joinPath(std::string_view dir, std::string_view name);

// joinPath(dir, cleanPath(path)) for a `dir` that is empty or that cleanPath
// leaves as it is, and a `path` starting with "/", made without cleaning twice and without
// a copy when `path` is clean already (as nearly every request's is).
std::string joinCleanedPath(std::string_view dir, std::string_view path);

}  // namespace zavi::files
