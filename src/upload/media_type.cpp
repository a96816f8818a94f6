// Media-type parsing: the type, its parameters, quoted strings and RFC 2231
// extended values, and the boundary rule for a request's Content-Type.
#include "upload/media_type.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "ascii.h"

namespace zavi::upload {
namespace {

// True for the RFC 2045 tspecials, the only characters a backslash escapes
// inside a quoted parameter value.
bool isTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

Error mediaTypeError(std::string text) { return Error(std::move(text)); }

// A quoted-string after the opening quote has been seen at s[0]. A backslash
// escapes only a tspecial, so Windows paths in file names keep their
// backslashes. Returns the value and the rest, or nothing when unterminated.
std::optional<std::pair<std::string, std::string_view>> consumeQuoted(std::string_view s) {
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return std::pair{std::move(value), s.substr(i + 1)};
    if (c == '\\' && i + 1 < s.size() && isTSpecial(s[i + 1])) {
      value += s[++i];
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      value += c;
    }
  }
  return std::nullopt;
}

// Appends the RFC 2231 extended value "charset'language'percent-encoded"
// to `out`; only the charsets that need no conversion are taken. False for
// any other value.
bool appendExtendedValue(std::string& out, std::string_view v) {
  std::size_t first = v.find('\'');
  if (first == std::string_view::npos) return false;
  std::size_t second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return false;
  std::string charset = toLowerAscii(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return false;
  return appendPercentDecoded(out, v.substr(second + 1));
}

// Folds RFC 2231 parameters ("name*", "name*0", "name*1*", ...) into plain
// ones; an extended value takes precedence over a plain one of the same name.
void foldExtendedParams(std::vector<std::pair<std::string, std::string>>& params) {
  struct Pieces {
    std::optional<std::string> single;               // "name*"
    std::map<int, std::pair<bool, std::string>> ordered;  // index -> (encoded, raw value)
  };
  std::map<std::string, Pieces> extended;
  std::vector<std::pair<std::string, std::string>> plain;
  // Values are moved, not copied: a long file name is held once.
  for (auto& [key, value] : params) {
    std::size_t star = key.find('*');
    if (star == std::string::npos) {
      plain.emplace_back(std::move(key), std::move(value));
      continue;
    }
    std::string base = key.substr(0, star);
    std::string_view suffix = std::string_view(key).substr(star + 1);
    Pieces& pieces = extended[base];
    if (suffix.empty()) {
      pieces.single = std::move(value);
      continue;
    }
    bool encoded = suffix.back() == '*';
    if (encoded) suffix.remove_suffix(1);
    if (suffix.empty() || suffix.size() > 3 || !std::all_of(suffix.begin(), suffix.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      continue;
    pieces.ordered[std::stoi(std::string(suffix))] = {encoded, std::move(value)};
  }
  auto setPlain = [&plain](const std::string& name, std::string value) {
    for (auto& [key, v] : plain) {
      if (key == name) {
        v = std::move(value);
        return;
      }
    }
    plain.emplace_back(name, std::move(value));
  };
  for (auto& [base, pieces] : extended) {
    if (pieces.single) {
      if (std::string decoded; appendExtendedValue(decoded, *pieces.single)) setPlain(base, std::move(decoded));
      continue;
    }
    std::string joined;
    bool ok = !pieces.ordered.empty();
    int expected = 0;
    for (auto& [index, piece] : pieces.ordered) {
      if (index != expected++) break;
      if (!piece.first) {
        joined += piece.second;
        continue;
      }
      const bool decoded =
          index == 0 ? appendExtendedValue(joined, piece.second) : appendPercentDecoded(joined, piece.second);
      if (!decoded) {
        ok = false;
        break;
      }
    }
    if (ok) setPlain(base, std::move(joined));
  }
  params = std::move(plain);
}

}  // namespace

const std::string* MediaType::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return &value;
  return nullptr;
}

Expected<MediaType> parseMediaType(std::string_view text) {
  std::size_t semicolon = text.find(';');
  std::string_view head = trim(text.substr(0, semicolon), isAsciiSpace);
  std::size_t n = tokenLength(head);
  if (n == 0) return Unexpected(mediaTypeError("mime: no media type"));
  if (n < head.size()) {
    if (head[n] != '/') return Unexpected(mediaTypeError("mime: expected slash after first token"));
    std::size_t m = tokenLength(head.substr(n + 1));
    if (m == 0) return Unexpected(mediaTypeError("mime: expected token after slash"));
    if (n + 1 + m != head.size()) return Unexpected(mediaTypeError("mime: unexpected content after media subtype"));
  }
  MediaType result;
  result.type = toLowerAscii(head);
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon);
  for (;;) {
    rest = trimLeft(rest, isAsciiSpace);
    if (rest.empty()) break;
    if (rest.front() != ';') return Unexpected(mediaTypeError("mime: invalid media parameter"));
    rest = trimLeft(rest.substr(1), isAsciiSpace);
    if (rest.empty()) break;  // a trailing semicolon
    std::size_t keyLength = tokenLength(rest);
    if (keyLength == 0) return Unexpected(mediaTypeError("mime: invalid media parameter"));
    std::string key = toLowerAscii(rest.substr(0, keyLength));
    rest = trimLeft(rest.substr(keyLength), isAsciiSpace);
    if (rest.empty() || rest.front() != '=') return Unexpected(mediaTypeError("mime: invalid media parameter"));
    rest = trimLeft(rest.substr(1), isAsciiSpace);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      auto quoted = consumeQuoted(rest);
      if (!quoted) return Unexpected(mediaTypeError("mime: invalid media parameter"));
      value = std::move(quoted->first);
      rest = quoted->second;
    } else {
      std::size_t valueLength = tokenLength(rest);
      if (valueLength == 0) return Unexpected(mediaTypeError("mime: invalid media parameter"));
      value = std::string(rest.substr(0, valueLength));
      rest = rest.substr(valueLength);
    }
    for (const auto& [existing, unused] : result.params)
      if (existing == key) return Unexpected(mediaTypeError("mime: duplicate parameter name"));
    if (result.params.size() == kMaxMediaTypeParameters)
      return Unexpected(mediaTypeError(std::string(kTooManyParametersMessage)));
    result.params.emplace_back(std::move(key), std::move(value));
  }
  foldExtendedParams(result.params);
  return result;
}

Expected<std::string> findBoundary(std::string_view contentType) {
  if (contentType.empty()) return Unexpected(Error(std::string(kNotMultipartMessage)));
  auto mediaType = parseMediaType(contentType);
  if (!mediaType || mediaType->type != "multipart/form-data")
    return Unexpected(Error(std::string(kNotMultipartMessage)));
  const std::string* boundary = mediaType->param("boundary");
  if (boundary == nullptr) return Unexpected(Error(std::string(kMissingBoundaryMessage)));
  return *boundary;
}

}  // namespace zavi::upload
