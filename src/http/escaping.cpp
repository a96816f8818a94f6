// Escaping of URL paths and HTML text.
#include "http/escaping.h"

namespace zavi::http {

namespace {

// Each function walks its input once and appends either the byte or its replacement to a new
// string, so a replacement is never escaped again.
constexpr char kHex[] = "0123456789ABCDEF";

// '%' is not kept, so an already escaped path is escaped twice: "%20" becomes "%2520". '?' and '#'
// are escaped too and cannot start a query or fragment.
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
  // 0xC3 splits into 12 and 3, which gives "%C3".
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
    // Where char is signed, every byte would compare below 0x80 without this cast.
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) {
      appendEscaped(out, b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace zavi::http
