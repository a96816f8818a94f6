// The multipart/form-data reader: the boundary scan over a sliding window of
// the body, part headers, and where each part's bytes go under the memory
// budget.
//
// The body is consumed strictly front to back. Between parts the reader works
// on lines (a boundary line, part header lines); inside a part it searches
// for "CRLF--boundary" with memmem and hands everything that can no longer be
// the start of a delimiter to the part's sink, so at most one read's worth
// plus the delimiter length is held for a part that goes to disk. Spool
// writes are done off the event loop (blocking_work.h), a spool read's
// worth at a time.
//
// Part headers are read a line at a time and only what the reader uses is
// kept (the first Content-Disposition, whether there is a Content-Type), so
// a part's header section costs one line of window however many lines it
// has; its bytes are still charged to the form's allowance, as are the
// names and records of every part kept.
#include "upload/multipart.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ascii.h"
#include "backend/quote.h"
#include "blocking_work.h"
#include "upload/spool_file.h"

namespace zavi::upload {
namespace {

// A boundary line longer than this is not looked at further; it cannot be a
// real one and would otherwise make the reader hold an unbounded line.
constexpr std::size_t kMaxBoundaryLine = 4096;
// A file part held in memory that grows past this reserves what is left of
// the budget instead of growing by doubling.
constexpr std::size_t kGrowInPlaceAbove = 1 << 20;

enum class LineKind { Delimiter, Final, Other };

// What the reader takes from a part's header section.
struct PartHeaders {
  // The first Content-Disposition field, continuation lines joined.
  std::optional<std::string> disposition;
  bool hasContentType = false;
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
      if (partsRead_ > options_.maxParts) co_return Unexpected(tooLarge());
      auto headers = co_await readPartHeaders();
      if (!headers) co_return Unexpected(std::move(headers.error()));
      auto started = startPart(*headers);
      if (!started) co_return Unexpected(std::move(started.error()));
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

  std::string_view window() const { return {buffer_.get() + begin_, end_ - begin_}; }

  static Error tooLarge() { return Error(std::string(kMessageTooLargeMessage)); }

  // Takes `bytes` from what is left of the form's allowance; false (and
  // nothing taken) when they do not fit.
  bool charge(std::uint64_t bytes) {
    if (bytes > valueLeft_) return false;
    valueLeft_ -= bytes;
    return true;
  }

  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }

  // Appends the next chunk of the body to the window. False when nothing
  // could be added because the body has ended or failed (streamError_ tells
  // which); nothing is lost from the window either way.
  Task<bool> fill() {
    if (ended_) co_return false;
    // A part on its way to disk is a long transfer: fewer, larger reads
    // and writes pay off there, while small forms keep a small window.
    const std::size_t readSize = spool_.isOpen() ? std::max(readSize_, options_.spoolReadSize) : readSize_;
    if (capacity_ - end_ < readSize) {
      if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      // Left uninitialised: only the bytes read into it ever cost memory,
      // however far a long header line made it grow.
      if (capacity_ - end_ < readSize) {
        const std::size_t capacity = std::max(capacity_ * 2, end_ + readSize);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (end_ > 0) std::memcpy(grown.get(), buffer_.get(), end_);
        buffer_ = std::move(grown);
        capacity_ = capacity;
      }
    }
    // A part on its way to disk collects a whole spool read before its
    // bytes move on: each spool write is handed to another thread, and one
    // hand-over per socket read (often a tenth of that) would cost more than
    // the writes themselves. Otherwise one read is enough.
    const std::size_t wanted = spool_.isOpen() ? readSize : 1;
    std::size_t added = 0;
    while (added < wanted && end_ < capacity_) {
      auto n = co_await body_.read(std::span<char>(buffer_.get() + end_, capacity_ - end_));
      if (!n) {
        ended_ = true;
        streamError_ = std::move(n.error());
        break;
      }
      if (*n == 0) {
        ended_ = true;
        break;
      }
      end_ += *n;
      added += *n;
    }
    co_return added > 0;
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
        if (rest.starts_with("--") && trimLeft(rest.substr(2), isOws).empty()) {
          consume(window().size());
          co_return LineKind::Final;
        }
        co_return Unexpected(nextPartError());
      }
    }
    std::string_view rest = line.substr(dashBoundary_.size());
    LineKind kind = LineKind::Other;
    if (rest.starts_with("--")) {
      std::string_view after = trimLeft(rest.substr(2), isOws);
      if (after == "\r\n" || after == "\n") kind = LineKind::Final;
    } else {
      std::string_view after = trimLeft(rest, isOws);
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

  // Reads header lines up to the empty line that ends them, one line at a
  // time, and charges the section's bytes to the form's allowance.
  Task<Expected<PartHeaders>> readPartHeaders() {
    PartHeaders headers;
    bool sawField = false;
    bool inDisposition = false;  // continuation lines extend the kept disposition
    std::uint64_t sectionBytes = 0;
    const std::uint64_t room = std::min<std::uint64_t>(options_.partHeaderLimit, valueLeft_);
    std::size_t scanned = 0;  // bytes of the window already searched for the line end
    for (;;) {
      std::string_view w = window();
      const void* newline = std::memchr(w.data() + scanned, '\n', w.size() - scanned);
      if (newline == nullptr) {
        if (sectionBytes + w.size() > room) co_return Unexpected(tooLarge());
        scanned = w.size();
        if (!co_await fill()) co_return Unexpected(partCutShortError());
        continue;
      }
      const std::size_t lineEnd = static_cast<const char*>(newline) - w.data() + 1;
      if (sectionBytes + lineEnd > room) co_return Unexpected(tooLarge());
      sectionBytes += lineEnd;
      std::string_view line = w.substr(0, lineEnd - 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        consume(lineEnd);
        charge(sectionBytes);
        co_return headers;
      }
      if (++headerLines_ > options_.maxHeaderLines) co_return Unexpected(tooLarge());
      if (isOws(line.front())) {
        if (!sawField) co_return Unexpected(malformedHeader(line));
        if (inDisposition) {
          std::string& value = *headers.disposition;
          std::string_view more = trimOws(line);
          if (!value.empty() && !more.empty()) value += ' ';
          value.append(more);
        }
      } else {
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || tokenLength(line) != colon)
          co_return Unexpected(malformedHeader(line));
        sawField = true;
        const std::string_view name = line.substr(0, colon);
        inDisposition = !headers.disposition && equalsIgnoreCase(name, "Content-Disposition");
        if (inDisposition) headers.disposition.emplace(trimOws(line.substr(colon + 1)));
        if (equalsIgnoreCase(name, "Content-Type")) headers.hasContentType = true;
      }
      consume(lineEnd);
      scanned = 0;
    }
  }

  static Error malformedHeader(std::string_view line) {
    return Error("malformed MIME header line: " + std::string(line));
  }

  // Picks the sink of the part whose headers were just read and charges
  // the part's records to the form's allowance. A part without a form-data
  // disposition naming a field is read through and dropped.
  Expected<void> startPart(PartHeaders& headers) {
    sink_ = Sink::Skip;
    std::string name;
    std::string fileName;
    if (headers.disposition) {
      auto parsed = parseMediaType(*headers.disposition);
      headers.disposition.reset();
      if (!parsed && parsed.error().message == kTooManyParametersMessage) return Unexpected(tooLarge());
      if (parsed && parsed->type == "form-data") {
        for (auto& [key, value] : parsed->params) {
          if (key == "name") name = std::move(value);
          if (key == "filename") fileName = std::move(value);
        }
      }
    }
    if (name.empty()) return {};
    if (!charge(kPartBookkeepingBytes + name.size() + fileName.size())) return Unexpected(tooLarge());
    if (!fileName.empty() || headers.hasContentType) {
      sink_ = Sink::File;
      form_.files.push_back(FormFile{std::move(name), std::move(fileName), PartBody{}});
    } else {
      sink_ = Sink::Value;
      form_.values.push_back(FormValue{std::move(name), std::string()});
    }
    return {};
  }

  // Hands `bytes` of the current part to its sink. `bytes` may point into
  // the window, which stays as it is until this returns.
  Task<Expected<void>> deliver(std::string_view bytes) {
    if (bytes.empty()) co_return Expected<void>();
    switch (sink_) {
      case Sink::Skip:
        co_return Expected<void>();
      case Sink::Value: {
        std::string& value = form_.values.back().value;
        if (value.size() + bytes.size() > valueLeft_) co_return Unexpected(tooLarge());
        value.append(bytes);
        co_return Expected<void>();
      }
      case Sink::File: {
        PartBody& body = form_.files.back().body;
        body.size += bytes.size();
        if (spool_.isOpen()) co_return co_await writeSpool(bytes);
        // A file part stays in memory while it fits what file parts left of
        // the budget and what everything else left of the whole allowance.
        const std::uint64_t room = std::min(fileLeft_, valueLeft_);
        if (body.inMemory.size() + bytes.size() <= room) {
          // A large part gets room for all it may still hold in memory at
          // once: the allocator maps such a block lazily, so only the bytes
          // written cost memory, and no doubling ever copies the part.
          if (body.inMemory.size() + bytes.size() > body.inMemory.capacity() &&
              body.inMemory.size() + bytes.size() > kGrowInPlaceAbove)
            body.inMemory.reserve(room);
          body.inMemory.append(bytes);
          co_return Expected<void>();
        }
        auto spool = SpoolFile::create(spoolFolder(options_.temporaryFolder), temporaryFiles_);
        if (!spool) co_return Unexpected(std::move(spool.error()));
        spool_ = std::move(*spool);
        body.spoolPath = spool_.path();
        std::string held = std::move(body.inMemory);
        body.inMemory = std::string();
        auto written = co_await writeSpool(held);
        if (!written) co_return written;
        co_return co_await writeSpool(bytes);
      }
    }
    co_return Expected<void>();
  }

  // Spool writes land in the page cache, but the kernel holds a writer back
  // once too much is waiting for the disk, and the part held in memory so
  // far is written in one go: both can take long enough to stall every
  // connection of the event loop, so they are done off it.
  Task<Expected<void>> writeSpool(std::string_view bytes) {
    Expected<void> written;
    co_await runBlocking([&] { written = spool_.write(bytes); });
    co_return written;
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
          if (auto closed = spool_.close(); !closed) return closed;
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
          auto delivered = co_await deliver(w.substr(0, i));
          if (!delivered) co_return delivered;
          consume(i + newline_.size());
          co_return Expected<void>();
        }
        if (verdict < 0) {
          searchFrom = i + 1;
          continue;
        }
        // Undecided until more bytes arrive.
        auto delivered = co_await deliver(w.substr(0, i));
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
      auto delivered = co_await deliver(w.substr(0, safe));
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
  std::size_t partsRead_ = 0;

  std::size_t headerLines_ = 0;  // in all parts so far

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::optional<Error> streamError_;

  Form form_;
  Sink sink_ = Sink::Skip;
  SpoolFile spool_;  // open while the current file part is being spooled
};

}  // namespace

const FormFile* Form::findFile(std::string_view name) const {
  for (const FormFile& file : files)
    if (file.name == name) return &file;
  return nullptr;
}

Task<Expected<Form>> readForm(http::BodyReader& body, std::string_view boundary,
                              std::vector<std::string>& temporaryFiles, FormOptions options) {
  FormReader reader(body, boundary, temporaryFiles, options);
  co_return co_await reader.read();
}

Task<Expected<Form>> readMultipartForm(http::Request& request, FormOptions options) {
  if (request.body == nullptr || request.temporaryFiles == nullptr)
    throw std::logic_error("readMultipartForm: request without body stream or temporary file list");
  auto boundary = findBoundary(request.headers.get("Content-Type"));
  if (!boundary) co_return Unexpected(std::move(boundary.error()));
  co_return co_await readForm(*request.body, *boundary, *request.temporaryFiles, options);
}

}  // namespace zavi::upload
