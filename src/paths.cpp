// Lexical join and clean of slash-separated paths.
#include "paths.h"

#include <vector>

namespace zavi {

std::string cleanFilePath(std::string_view path) {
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

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  if (dir.empty()) return cleanFilePath(name);
  if (name.empty()) return cleanFilePath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir).append("/").append(name);
  return cleanFilePath(joined);
}

namespace {

// True when cleanFilePath(path) == path for a path starting with "/": no
// empty, "." or ".." element and no trailing "/" (other than the root's).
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
    cleaned = cleanFilePath(path);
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

std::string cleanUrlPath(std::string_view path) {
  if (path.empty()) return "/";
  bool trailingSlash = path.back() == '/';
  // Segments kept so far, as views into the input.
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    std::string_view segment = path.substr(start, i - start);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (auto segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) return "/";
  // "/a/." ends in a segment that went away, not in "/": only a trailing
  // slash of the input itself is kept.
  if (trailingSlash) out.push_back('/');
  return out;
}

bool isCleanUrlPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t i = 0;
  while (i < path.size()) {
    // `i` is at a "/"; look at the segment after it.
    std::size_t next = path.find('/', i + 1);
    std::string_view segment = path.substr(i + 1, next == std::string_view::npos ? std::string_view::npos : next - i - 1);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && next != std::string_view::npos) return false;  // "//"
    if (next == std::string_view::npos) break;
    i = next;
  }
  return true;
}

}  // namespace zavi
