// Escaping and cleaning of URL paths and HTML text.
#include "http/escaping.h"

#include <vector>

namespace zavi::http {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool staysInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

}  // namespace

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto b = static_cast<unsigned char>(c);
    if (staysInPath(b)) {
      out.push_back(c);
    } else {
      appendEscaped(out, b);
    }
  }
  return out;
}

std::string escapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      appendEscaped(out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string cleanPath(std::string_view path) {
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

}  // namespace zavi::http
