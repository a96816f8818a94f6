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
