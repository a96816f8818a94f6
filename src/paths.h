// Lexical path handling: cleaning and joining names without touching the
// file system, so a path means the same whether or not its parts exist.
//
// Two cleanings with two contracts, kept side by side so neither is taken
// for the other: cleanFilePath gives the shortest name of a file (relative
// paths stay relative, a trailing "/" goes), cleanUrlPath the canonical form
// of a request path the route table redirects to (always rooted, a trailing
// "/" kept, never above the root).
#pragma once

#include <string>
#include <string_view>

namespace zavi {

// The shortest path naming the same file as `path` by lexical rules alone:
// repeated "/" collapse to one, "." elements go, each ".." goes together with
// the element before it (a ".." right after the root goes alone; leading ".."
// of a relative path stay), and a trailing "/" goes except for the root "/".
// The empty path and any path that cleans to nothing give ".".
std::string cleanFilePath(std::string_view path);

// `dir` and `name` joined with "/" and cleaned (cleanFilePath). An empty
// part is left out, so an empty `dir` leaves the cleaned bare `name`; both
// empty give "".
std::string joinPath(std::string_view dir, std::string_view name);

// joinPath(dir, cleanFilePath(path)) for a `dir` that is empty or that
// cleanFilePath leaves as it is, and a `path` starting with "/", made
// without cleaning twice and without a copy when `path` is clean already
// (as nearly every request's is).
std::string joinCleanedPath(std::string_view dir, std::string_view path);

// A request path in the form the route table serves: an empty path becomes
// "/", a missing leading "/" is added, repeated "/" collapse, "." segments
// go, ".." removes the segment before it but never climbs above the root,
// and a trailing "/" of the input stays.
std::string cleanUrlPath(std::string_view path);

// True when cleanUrlPath(path) == path, found without building the cleaned
// path: most requests are clean and need no copy.
bool isCleanUrlPath(std::string_view path);

}  // namespace zavi
