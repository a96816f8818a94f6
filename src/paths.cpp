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
