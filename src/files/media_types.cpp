// The extension table: built-in rows, then the host's mime.types files.
#include "files/media_types.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include "ascii.h"

namespace zavi::files {
namespace {

struct BuiltInRow {
  std::string_view extension;
  std::string_view mediaType;
};

// Sorted by extension; the answer for hosts without any mime.types file.
constexpr BuiltInRow kBuiltIn[] = {
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpg", "image/jpeg"},
    {".js", "application/x-javascript"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".xml", "text/xml; charset=utf-8"},
};

// "type/subtype" with optional parameters; the parameters are kept as
// written, only the type itself is checked.
bool isMediaType(std::string_view text) {
  const std::string_view type = text.substr(0, text.find(';'));
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view major = type.substr(0, slash);
  std::string_view minor = type.substr(slash + 1);
  return isToken(major) && isToken(trimRight(minor, isOws));
}

bool hasCharsetParameter(std::string_view mediaType) {
  const size_t semicolon = mediaType.find(';');
  if (semicolon == std::string_view::npos) return false;
  return toLowerAscii(mediaType.substr(semicolon)).find("charset=") != std::string::npos;
}

using Rows = std::vector<std::pair<std::string, std::string>>;

void putRow(Rows& rows, std::string key, std::string value) {
  auto at = std::lower_bound(rows.begin(), rows.end(), key,
                             [](const auto& row, const std::string& k) { return row.first < k; });
  if (at != rows.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    rows.emplace(at, std::move(key), std::move(value));
  }
}

std::string_view findRow(const Rows& rows, std::string_view key) {
  auto at = std::lower_bound(rows.begin(), rows.end(), key,
                             [](const auto& row, std::string_view k) { return row.first < k; });
  if (at != rows.end() && at->first == key) return at->second;
  return {};
}

}  // namespace

MediaTypeTable MediaTypeTable::makeBuiltIn() {
  MediaTypeTable table;
  for (const BuiltInRow& row : kBuiltIn) {
    table.add(std::string(row.extension), std::string(row.mediaType));
  }
  return table;
}

void MediaTypeTable::add(std::string extension, std::string mediaType) {
  putRow(lower_, toLowerAscii(extension), mediaType);
  putRow(exact_, std::move(extension), std::move(mediaType));
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next white-space separated field of `line`, or "" at its end.
std::string_view nextField(std::string_view& line) {
  std::size_t start = 0;
  while (start < line.size() && isSpace(line[start])) ++start;
  std::size_t end = start;
  while (end < line.size() && !isSpace(line[end])) ++end;
  std::string_view field = line.substr(start, end - start);
  line.remove_prefix(end);
  return field;
}

// Adds `added` to the sorted `rows`; of rows with the same key the one
// added last wins, as if each had been put in turn (a host file has a
// couple of thousand: putting each into the sorted table moved the rows
// after it every time, milliseconds of start-up).
void mergeRows(Rows& rows, Rows added) {
  rows.insert(rows.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Rows merged;
  merged.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + 1 < rows.size() && rows[i + 1].first == rows[i].first) continue;
    merged.push_back(std::move(rows[i]));
  }
  rows = std::move(merged);
}

}  // namespace

void MediaTypeTable::addMimeTypesText(std::string_view text) {
  Rows exact;
  Rows lower;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    const std::string_view typeField = nextField(line);
    if (typeField.empty() || typeField.front() == '#') continue;
    std::string mediaType(typeField);
    if (!isMediaType(mediaType)) continue;
    if (mediaType.starts_with("text/") && !hasCharsetParameter(mediaType)) {
      mediaType += "; charset=utf-8";
    }
    for (std::string_view extension = nextField(line); !extension.empty(); extension = nextField(line)) {
      if (extension.front() == '#') break;
      std::string key = "." + std::string(extension);
      lower.emplace_back(toLowerAscii(key), mediaType);
      exact.emplace_back(std::move(key), mediaType);
    }
  }
  mergeRows(exact_, std::move(exact));
  mergeRows(lower_, std::move(lower));
}

std::string_view MediaTypeTable::lookup(std::string_view extension) const {
  if (std::string_view found = findRow(exact_, extension); !found.empty()) return found;
  return findRow(lower_, toLowerAscii(extension));
}

const MediaTypeTable& defaultMediaTypes() {
  static std::once_flag once;
  static MediaTypeTable* table = nullptr;
  std::call_once(once, [] {
    // Never destroyed: handlers on other threads may still look up types
    // while the process exits.
    table = new MediaTypeTable(MediaTypeTable::makeBuiltIn());
    for (std::string_view path : kMimeTypesFiles) {
      std::ifstream file{std::string(path)};
      if (!file) continue;
      std::ostringstream text;
      text << file.rdbuf();
      table->addMimeTypesText(text.str());
    }
  });
  return *table;
}

std::string_view lookupMediaType(std::string_view extension) {
  return defaultMediaTypes().lookup(extension);
}

std::string_view extensionOf(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace zavi::files
