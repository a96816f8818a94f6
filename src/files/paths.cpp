// Lexical join and clean of slash-separated paths.
#include "files/paths.h"

namespace zavi::files {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Where ".." may no longer remove an element: after the root, or after
  // leading ".." elements of a relative path.
  std::size_t floor = out.size();

  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = i;
    while (end < path.size() && path[end] != '/') ++end;
    const std::string_view element = path.substr(i, end - i);
    i = end;

    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        // Drop the last element and the separator before it.
        std::size_t cut = out.size();
        while (cut > floor && out[cut - 1] != '/') --cut;
        if (cut > floor) --cut;  // the separator, unless it is the root's
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(element);
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

// True when cleanPath(path) == path for a path starting with "/": no empty,
// "." or ".." element and no trailing "/" (other than the root's).
bool isCleanRooted(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string joinCleanedPath(std::string_view dir, std::string_view path) {
  std::string cleaned;
  if (!isCleanRooted(path)) {
    cleaned = cleanPath(path);
    path = cleaned;
  }
  // `path` is "/" or "/a/b" with plain elements: joining it to a clean
  // directory can only need the separator between them.
  if (dir.empty()) return path == "/" ? std::string("/") : std::string(path);
  if (path == "/") return std::string(dir);
  if (dir == ".") return std::string(path.substr(1));
  if (dir == "/") return std::string(path);
  std::string joined;
  joined.reserve(dir.size() + path.size());
  joined.append(dir).append(path);
  return joined;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanPath(name);
  if (name.empty()) return cleanPath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return cleanPath(joined);
}

}  // namespace zavi::files
