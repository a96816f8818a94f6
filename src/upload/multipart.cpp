// The multipart/form-data reader: media type parsing, the boundary scan over
// a sliding window of the body, the memory budget and spooling.
//
// The body is consumed strictly front to back. Between parts the reader works
// on lines (a boundary line, part header lines); inside a part it searches
// for "CRLF--boundary" with memmem and hands everything that can no longer be
// the start of a delimiter to the part's sink, so at most one read's worth
// plus the delimiter length is held for a part that goes to disk.
#include "upload/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>

#include "backend/quote.h"
#include "system_error.h"

namespace zavi::upload {
namespace {

// A boundary line longer than this is not looked at further; it cannot be a
// real one and would otherwise make the reader hold an unbounded line.
constexpr std::size_t kMaxBoundaryLine = 4096;
constexpr int kMaxSpoolNameAttempts = 10000;
// A file part held in memory that grows past this reserves what is left of
// the budget instead of growing by doubling.
constexpr std::size_t kGrowInPlaceAbove = 1 << 20;

bool isLwsp(char c) { return c == ' ' || c == '\t'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view skipLwsp(std::string_view s) {
  while (!s.empty() && isLwsp(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  s = skipSpace(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimLwsp(std::string_view s) {
  s = skipLwsp(s);
  while (!s.empty() && isLwsp(s.back())) s.remove_suffix(1);
  return s;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

bool isTSpecial(char c) { return c != '\0' && std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr; }

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::size_t tokenLength(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  return n;
}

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

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// An RFC 2231 extended value "charset'language'percent-encoded"; only the
// charsets that need no conversion are taken.
std::optional<std::string> decodeExtendedValue(std::string_view v) {
  std::size_t first = v.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string charset = lowerAscii(v.substr(0, first));
  if (charset != "us-ascii" && charset != "utf-8") return std::nullopt;
  return percentDecode(v.substr(second + 1));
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
  for (auto& [key, value] : params) {
    std::size_t star = key.find('*');
    if (star == std::string::npos) {
      plain.emplace_back(key, value);
      continue;
    }
    std::string base = key.substr(0, star);
    std::string_view suffix = std::string_view(key).substr(star + 1);
    Pieces& pieces = extended[base];
    if (suffix.empty()) {
      pieces.single = value;
      continue;
    }
    bool encoded = suffix.back() == '*';
    if (encoded) suffix.remove_suffix(1);
    if (suffix.empty() || suffix.size() > 3 || !std::all_of(suffix.begin(), suffix.end(), [](char c) {
          return c >= '0' && c <= '9';
        }))
      continue;
    pieces.ordered[std::stoi(std::string(suffix))] = {encoded, value};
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
      if (auto decoded = decodeExtendedValue(*pieces.single)) setPlain(base, std::move(*decoded));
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
      auto decoded = index == 0 ? decodeExtendedValue(piece.second) : percentDecode(piece.second);
      if (!decoded) {
        ok = false;
        break;
      }
      joined += *decoded;
    }
    if (ok) setPlain(base, std::move(joined));
  }
  params = std::move(plain);
}

std::string joinFolder(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path.append(name);
  return path;
}

std::string spoolFolder(const FormOptions& options) {
  if (!options.temporaryFolder.empty()) return options.temporaryFolder;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::uint32_t drawSpoolNumber() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::uint32_t>(0, 999'999'999)(engine);
}

// Creates "multipart-NNNNNNNNN" in `folder`, never reusing an existing name.
Expected<int> createSpoolFile(const std::string& folder, std::string& path) {
  int err = EEXIST;
  for (int attempt = 0; attempt < kMaxSpoolNameAttempts; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "multipart-%09u", static_cast<unsigned>(drawSpoolNumber()));
    path = joinFolder(folder, name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    err = errno;
    if (err != EEXIST && err != EINTR) break;
  }
  return Unexpected(systemError("open", path, err));
}

class FileDescriptor {
 public:
  FileDescriptor() = default;
  ~FileDescriptor() { reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  void adopt(int fd) {
    reset();
    fd_ = fd;
  }
  int get() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  // Closes and returns the close's errno, or 0.
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Expected<void> writeWhole(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unexpected(systemError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

enum class LineKind { Delimiter, Final, Other };

struct PartHeaders {
  std::vector<std::pair<std::string, std::string>> fields;

  const std::string* get(std::string_view name) const {
    for (const auto& [key, value] : fields)
      if (equalsIgnoringCase(key, name)) return &value;
    return nullptr;
  }
};

class FormReader {
 public:
  FormReader(http::BodyReader& body, std::string_view boundary, std::vector<std::string>& temporaryFiles,
             const FormOptions& options)
      : body_(body),
        temporaryFiles_(temporaryFiles),
        options_(options),
        dashBoundary_("--" + std::string(boundary)),
        fileLeft_(options.memoryBudget),
        valueLeft_(options.memoryBudget + options.valueAllowance),
        readSize_(std::max<std::size_t>(options.readSize, 1)) {}

  Task<Expected<Form>> read() {
    if (dashBoundary_ == "--") co_return Unexpected(Error(std::string(kEmptyBoundaryMessage)));
    auto first = co_await findFirstBoundary();
    if (!first) co_return Unexpected(std::move(first.error()));
    bool more = *first == LineKind::Delimiter;
    delimiter_ = newline_ + dashBoundary_;
    while (more) {
      auto headers = co_await readPartHeaders();
      if (!headers) co_return Unexpected(std::move(headers.error()));
      startPart(*headers);
      auto content = co_await readContent();
      if (!content) co_return Unexpected(std::move(content.error()));
      auto finished = finishPart();
      if (!finished) co_return Unexpected(std::move(finished.error()));
      auto line = co_await readBoundaryLine(/*inPreamble=*/false);
      if (!line) co_return Unexpected(std::move(line.error()));
      more = *line == LineKind::Delimiter;
    }
    co_return std::move(form_);
  }

 private:
  enum class Sink { Skip, Value, File };

  std::string_view window() const { return {buffer_.data() + begin_, end_ - begin_}; }

  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Appends the next chunk of the body to the window. False when the body
  // has ended or failed (streamError_ tells which); nothing is lost from the
  // window either way.
  Task<bool> fill() {
    if (ended_) co_return false;
    // A part on its way to disk is a long transfer: fewer, larger reads
    // and writes pay off there, while small forms keep a small window.
    const std::size_t readSize = spool_.isOpen() ? std::max(readSize_, options_.spoolReadSize) : readSize_;
    if (buffer_.size() - end_ < readSize) {
      if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (buffer_.size() - end_ < readSize) buffer_.resize(std::max(buffer_.size() * 2, end_ + readSize));
    }
    auto n = co_await body_.read(std::span<char>(buffer_.data() + end_, buffer_.size() - end_));
    if (!n) {
      ended_ = true;
      streamError_ = std::move(n.error());
      co_return false;
    }
    if (*n == 0) {
      ended_ = true;
      co_return false;
    }
    end_ += *n;
    co_return true;
  }

  // The error when the body stopped while the next part was being looked for.
  Error nextPartError() const {
    if (streamError_) return Error(std::string(kNextPartPrefix) + streamError_->message, streamError_->kind);
    return Error(std::string(kNextPartPrefix) + "EOF");
  }

  // The error when the body stopped inside a part (its headers or content).
  Error partCutShortError() const {
    if (streamError_) return *streamError_;
    return Error(std::string(kUnexpectedEofMessage));
  }

  // Skips the preamble up to the first boundary line. Returns Delimiter when
  // a part follows, Final for a form without parts.
  Task<Expected<LineKind>> findFirstBoundary() {
    bool atLineStart = true;
    for (;;) {
      std::string_view w = window();
      if (!atLineStart) {
        const void* newline = std::memchr(w.data(), '\n', w.size());
        if (newline != nullptr) {
          consume(static_cast<const char*>(newline) - w.data() + 1);
          atLineStart = true;
          continue;
        }
        consume(w.size());
        if (!co_await fill()) co_return Unexpected(nextPartError());
        continue;
      }
      if (w.size() < dashBoundary_.size() && std::string_view(dashBoundary_).starts_with(w)) {
        if (!co_await fill()) co_return Unexpected(nextPartError());
        continue;
      }
      if (w.starts_with(dashBoundary_)) {
        auto kind = co_await readBoundaryLine(/*inPreamble=*/true);
        if (!kind) co_return kind;
        if (*kind != LineKind::Other) co_return kind;
        continue;
      }
      atLineStart = false;
    }
  }

  // Reads the line at the window's start, which begins with "--boundary",
  // and consumes it. In the preamble a line that is neither a delimiter nor
  // the closing boundary is skipped (Other); after a part it is an error.
  Task<Expected<LineKind>> readBoundaryLine(bool inPreamble) {
    std::size_t scanned = dashBoundary_.size();
    std::string_view line;
    for (;;) {
      std::string_view w = window();
      const void* newline = std::memchr(w.data() + scanned, '\n', w.size() - scanned);
      if (newline != nullptr) {
        line = w.substr(0, static_cast<const char*>(newline) - w.data() + 1);
        break;
      }
      scanned = w.size();
      if (w.size() > kMaxBoundaryLine) co_return Unexpected(Error(std::string(kNextPartPrefix) + "bufio: buffer full"));
      if (!co_await fill()) {
        // The body ends on this line: only a closing boundary may end it so.
        std::string_view rest = window().substr(dashBoundary_.size());
        if (rest.starts_with("--") && skipLwsp(rest.substr(2)).empty()) {
          consume(window().size());
          co_return LineKind::Final;
        }
        co_return Unexpected(nextPartError());
      }
    }
    std::string_view rest = line.substr(dashBoundary_.size());
    LineKind kind = LineKind::Other;
    if (rest.starts_with("--")) {
      std::string_view after = skipLwsp(rest.substr(2));
      if (after == "\r\n" || after == "\n") kind = LineKind::Final;
    } else {
      std::string_view after = skipLwsp(rest);
      // A form whose first boundary line ends in a bare LF uses LF
      // throughout, as some hand-made clients send.
      if (partsRead_ == 0 && after == "\n") newline_ = "\n";
      if (after == newline_) kind = LineKind::Delimiter;
    }
    if (kind == LineKind::Other && !inPreamble)
      co_return Unexpected(Error("multipart: expecting a new Part; got line " + backend::quoteText(line)));
    consume(line.size());
    if (kind == LineKind::Delimiter) ++partsRead_;
    co_return kind;
  }

  // Reads header lines up to the empty line that ends them.
  Task<Expected<PartHeaders>> readPartHeaders() {
    PartHeaders headers;
    std::size_t lineStart = 0;  // offset in the window of the next unparsed line
    for (;;) {
      std::string_view w = window();
      const void* newline = std::memchr(w.data() + lineStart, '\n', w.size() - lineStart);
      if (newline == nullptr) {
        if (w.size() > options_.partHeaderLimit) co_return Unexpected(Error(std::string(kMessageTooLargeMessage)));
        if (!co_await fill()) co_return Unexpected(partCutShortError());
        continue;
      }
      std::size_t lineEnd = static_cast<const char*>(newline) - w.data() + 1;
      if (lineEnd > options_.partHeaderLimit) co_return Unexpected(Error(std::string(kMessageTooLargeMessage)));
      std::string_view line = w.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd;
      line.remove_suffix(1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        consume(lineEnd);
        co_return headers;
      }
      if (isLwsp(line.front())) {
        if (headers.fields.empty()) co_return Unexpected(malformedHeader(line));
        std::string& value = headers.fields.back().second;
        std::string_view more = trimLwsp(line);
        if (!value.empty() && !more.empty()) value += ' ';
        value.append(more);
        continue;
      }
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0 || tokenLength(line) != colon)
        co_return Unexpected(malformedHeader(line));
      headers.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimLwsp(line.substr(colon + 1))));
    }
  }

  static Error malformedHeader(std::string_view line) {
    return Error("malformed MIME header line: " + std::string(line));
  }

  // Picks the sink of the part whose headers were just read. A part without
  // a form-data disposition naming a field is read through and dropped.
  void startPart(const PartHeaders& headers) {
    sink_ = Sink::Skip;
    std::string name;
    std::string fileName;
    if (const std::string* disposition = headers.get("Content-Disposition")) {
      auto parsed = parseMediaType(*disposition);
      if (parsed && parsed->type == "form-data") {
        if (const std::string* n = parsed->param("name")) name = *n;
        if (const std::string* f = parsed->param("filename")) fileName = *f;
      }
    }
    if (name.empty()) return;
    if (!fileName.empty() || headers.get("Content-Type") != nullptr) {
      sink_ = Sink::File;
      form_.files.push_back(FormFile{std::move(name), std::move(fileName), PartBody{}});
      spoolPath_.clear();
    } else {
      sink_ = Sink::Value;
      form_.values.push_back(FormValue{std::move(name), std::string()});
    }
  }

  Expected<void> deliver(std::string_view bytes) {
    if (bytes.empty()) return {};
    switch (sink_) {
      case Sink::Skip:
        return {};
      case Sink::Value: {
        std::string& value = form_.values.back().value;
        if (value.size() + bytes.size() > valueLeft_) return Unexpected(Error(std::string(kMessageTooLargeMessage)));
        value.append(bytes);
        return {};
      }
      case Sink::File: {
        PartBody& body = form_.files.back().body;
        body.size += bytes.size();
        if (spool_.isOpen()) return writeWhole(spool_.get(), spoolPath_, bytes);
        if (body.inMemory.size() + bytes.size() <= fileLeft_) {
          // A large part gets room for all it may still hold in memory at
          // once: the allocator maps such a block lazily, so only the bytes
          // written cost memory, and no doubling ever copies the part.
          if (body.inMemory.size() + bytes.size() > body.inMemory.capacity() &&
              body.inMemory.size() + bytes.size() > kGrowInPlaceAbove)
            body.inMemory.reserve(fileLeft_);
          body.inMemory.append(bytes);
          return {};
        }
        auto fd = createSpoolFile(spoolFolder(options_), spoolPath_);
        if (!fd) return Unexpected(std::move(fd.error()));
        spool_.adopt(*fd);
        temporaryFiles_.push_back(spoolPath_);
        body.spoolPath = spoolPath_;
        std::string held = std::move(body.inMemory);
        body.inMemory = std::string();
        auto written = writeWhole(spool_.get(), spoolPath_, held);
        if (!written) return written;
        return writeWhole(spool_.get(), spoolPath_, bytes);
      }
    }
    return {};
  }

  Expected<void> finishPart() {
    switch (sink_) {
      case Sink::Skip:
        break;
      case Sink::Value:
        valueLeft_ -= form_.values.back().value.size();
        break;
      case Sink::File: {
        if (spool_.isOpen()) {
          if (int err = spool_.close()) return Unexpected(systemError("close", spoolPath_, err));
          break;
        }
        std::uint64_t size = form_.files.back().body.size;
        fileLeft_ -= size;
        valueLeft_ -= size;
        break;
      }
    }
    sink_ = Sink::Skip;
    return {};
  }

  // Delivers the part's content up to the next delimiter and leaves the
  // window at the "--boundary" that follows it.
  Task<Expected<void>> readContent() {
    std::size_t searchFrom = 0;
    const std::size_t d = delimiter_.size();
    for (;;) {
      std::string_view w = window();
      const void* hit = w.size() >= searchFrom + d
                            ? ::memmem(w.data() + searchFrom, w.size() - searchFrom, delimiter_.data(), d)
                            : nullptr;
      if (hit != nullptr) {
        std::size_t i = static_cast<const char*>(hit) - w.data();
        // Only a delimiter followed by "--", blank or line end is a
        // boundary; anything else is part of the content.
        int verdict = judgeAfterDelimiter(w.substr(i + d));
        if (verdict > 0) {
          auto delivered = deliver(w.substr(0, i));
          if (!delivered) co_return delivered;
          consume(i + newline_.size());
          co_return Expected<void>();
        }
        if (verdict < 0) {
          searchFrom = i + 1;
          continue;
        }
        // Undecided until more bytes arrive.
        auto delivered = deliver(w.substr(0, i));
        if (!delivered) co_return delivered;
        consume(i);
        searchFrom = 0;
        if (!co_await fill()) {
          // The body stopped right after a delimiter: the part is complete,
          // and the boundary line reports what became of the body.
          if (window().size() == d) {
            consume(newline_.size());
            co_return Expected<void>();
          }
          co_return Unexpected(partCutShortError());
        }
        continue;
      }
      std::size_t safe = w.size() >= d ? w.size() - d + 1 : 0;
      safe = std::max(safe, std::min(searchFrom, w.size()));
      auto delivered = deliver(w.substr(0, safe));
      if (!delivered) co_return delivered;
      consume(safe);
      searchFrom = 0;
      if (!co_await fill()) co_return Unexpected(partCutShortError());
    }
  }

  // What follows a delimiter: +1 a boundary, -1 content, 0 not known yet.
  int judgeAfterDelimiter(std::string_view after) const {
    if (after.empty()) return 0;
    char c = after[0];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return 1;
    if (c != '-') return -1;
    if (after.size() == 1) return ended_ ? -1 : 0;
    return after[1] == '-' ? 1 : -1;
  }

  http::BodyReader& body_;
  std::vector<std::string>& temporaryFiles_;
  const FormOptions& options_;
  const std::string dashBoundary_;
  std::string newline_ = "\r\n";
  std::string delimiter_;  // newline_ + dashBoundary_, fixed after the first boundary line
  std::uint64_t fileLeft_;
  std::uint64_t valueLeft_;
  const std::size_t readSize_;
  int partsRead_ = 0;

  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::optional<Error> streamError_;

  Form form_;
  Sink sink_ = Sink::Skip;
  FileDescriptor spool_;
  std::string spoolPath_;
};

}  // namespace

const FormFile* Form::findFile(std::string_view name) const {
  for (const FormFile& file : files)
    if (file.name == name) return &file;
  return nullptr;
}

const std::string* MediaType::param(std::string_view name) const {
  for (const auto& [key, value] : params)
    if (key == name) return &value;
  return nullptr;
}

Expected<MediaType> parseMediaType(std::string_view text) {
  std::size_t semicolon = text.find(';');
  std::string_view head = trimSpace(text.substr(0, semicolon));
  std::size_t n = tokenLength(head);
  if (n == 0) return Unexpected(mediaTypeError("mime: no media type"));
  if (n < head.size()) {
    if (head[n] != '/') return Unexpected(mediaTypeError("mime: expected slash after first token"));
    std::size_t m = tokenLength(head.substr(n + 1));
    if (m == 0) return Unexpected(mediaTypeError("mime: expected token after slash"));
    if (n + 1 + m != head.size()) return Unexpected(mediaTypeError("mime: unexpected content after media subtype"));
  }
  MediaType result;
  result.type = lowerAscii(head);
  std::string_view rest = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon);
  for (;;) {
    rest = skipSpace(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return Unexpected(mediaTypeError("mime: invalid media parameter"));
    rest = skipSpace(rest.substr(1));
    if (rest.empty()) break;  // a trailing semicolon
    std::size_t keyLength = tokenLength(rest);
    if (keyLength == 0) return Unexpected(mediaTypeError("mime: invalid media parameter"));
    std::string key = lowerAscii(rest.substr(0, keyLength));
    rest = skipSpace(rest.substr(keyLength));
    if (rest.empty() || rest.front() != '=') return Unexpected(mediaTypeError("mime: invalid media parameter"));
    rest = skipSpace(rest.substr(1));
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

Task<Expected<Form>> readForm(http::BodyReader& body, std::string_view boundary,
                              std::vector<std::string>& temporaryFiles, const FormOptions& options) {
  FormReader reader(body, boundary, temporaryFiles, options);
  co_return co_await reader.read();
}

Task<Expected<Form>> readMultipartForm(http::Request& request, const FormOptions& options) {
  if (request.body == nullptr || request.temporaryFiles == nullptr)
    throw std::logic_error("readMultipartForm: request without body stream or temporary file list");
  auto boundary = findBoundary(request.headers.get("Content-Type"));
  if (!boundary) co_return Unexpected(std::move(boundary.error()));
  co_return co_await readForm(*request.body, *boundary, *request.temporaryFiles, options);
}

}  // namespace zavi::upload
