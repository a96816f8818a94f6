// Framing the handler's answer: the head, the buffered body, chunks, files.
#include "http/answer_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "ascii.h"
#include "asio_compat.h"
#include "http/dates.h"
#include "http/request_parser.h"
#include "http/status_text.h"

namespace zavi::http {

namespace {

// File bodies at least this long are sent corked (see Transport::setCorked).
constexpr std::uint64_t kCorkedFileBytes = 64 * 1024;
constexpr std::size_t kAnswerBufferBytes = 2048;
constexpr std::string_view kDefaultContentType = "text/plain; charset=utf-8";

bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view element = trimOws(value.substr(0, comma));
    if (equalsIgnoreCase(element, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, base);
  (void)ec;
  out.append(digits, end);
}

}  // namespace

bool AnswerWriter::bodyIsUnsent() const { return isHead_ || !bodyAllowedForStatus(status_); }

// Every body byte sent is counted in sentBytes_ only after it was cut to
// what lengthLeft() allowed, so sentBytes_ never passes declaredLength_.
std::uint64_t AnswerWriter::lengthLeft() const { return declaredLength_ - sentBytes_; }

// A handler that writes past the length it declared has lost track of its
// answer; the client gets exactly the declared bytes, and the connection
// is not trusted with another request.
void AnswerWriter::dropBodyBytes() { closeAfter_ = true; }

void AnswerWriter::start(const Request& request, const RequestHead& head) {
  Opening opening;
  opening.isHead = request.isHead();
  opening.http11 = head.atLeastHttp11();
  opening.http10KeepAlive = !opening.http11 && head.connectionKeepAlive;
  // HTTP/1.0 closes unless the client asked for keep-alive.
  opening.closeAfter = head.connectionClose || (!opening.http11 && !head.connectionKeepAlive);
  restart(opening);
  lastByClient_ = opening.closeAfter;
}

void AnswerWriter::restart(const Opening& opening) {
  parked_.reset();
  headers_.clear();
  lateHeaders_.reset();
  pending_.clear();
  status_ = 200;
  statusFixed_ = false;
  headWritten_ = false;
  failed_ = false;
  isHead_ = opening.isHead;
  http11_ = opening.http11;
  http10KeepAlive_ = opening.http10KeepAlive;
  closeAfter_ = opening.closeAfter;
  lastByClient_ = false;
  framing_ = Framing::None;
  declaredLength_ = 0;
  bodyBytes_ = 0;
  sentBytes_ = 0;
}

// Only an answer of which nothing but headers is decided yet can be
// parked: the record of a parked request keeps the opening and the headers.
bool AnswerWriter::canPark() const {
  return parkingAllowed_ && parked_ == nullptr && !statusFixed_ && status_ == 200 && bodyBytes_ == 0 && !failed_;
}

Headers& AnswerWriter::headers() {
  // Once the status is fixed the head is decided; later changes must not
  // reach it, but a handler may still look at what it set.
  if (!statusFixed_) return headers_;
  if (!lateHeaders_) lateHeaders_ = headers_;
  return *lateHeaders_;
}

void AnswerWriter::buildHead(bool handlerDone) {
  statusFixed_ = true;
  bool bodyAllowed = bodyAllowedForStatus(status_);
  // One look at the fields for the three that shape the framing; the rare
  // answers that need a field removed look again afterwards.
  const HeaderField* lengthField = nullptr;
  const HeaderField* connectionField = nullptr;
  bool haveTransferEncoding = false;
  for (const HeaderField& field : headers_.fields()) {
    switch (field.name.size()) {
      case 14:
        if (lengthField == nullptr && equalsIgnoreCase(field.name, "Content-Length")) lengthField = &field;
        break;
      case 17:
        haveTransferEncoding = haveTransferEncoding || equalsIgnoreCase(field.name, "Transfer-Encoding");
        break;
      case 10:
        if (connectionField == nullptr && equalsIgnoreCase(field.name, "Connection")) connectionField = &field;
        break;
      default:
        break;
    }
  }
  std::uint64_t declared = 0;
  bool haveDeclared = false;
  bool removed = false;
  if (lengthField != nullptr && !lengthField->value.empty()) {
    std::string_view value = lengthField->value;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
    haveDeclared = ec == std::errc{} && end == value.data() + value.size();
    if (!haveDeclared) {
      headers_.remove("Content-Length");
      removed = true;
    }
  }
  // The server frames the body itself.
  if (haveTransferEncoding) {
    headers_.remove("Transfer-Encoding");
    removed = true;
  }
  bool addLength = false;
  if (haveDeclared) {
    framing_ = isHead_ || !bodyAllowed ? Framing::None : Framing::Length;
    declaredLength_ = declared;
  } else if (handlerDone && bodyAllowed && !(isHead_ && bodyBytes_ == 0)) {
    framing_ = isHead_ ? Framing::None : Framing::Length;
    declaredLength_ = bodyBytes_;
    addLength = true;
  } else if (isHead_ || !bodyAllowed) {
    framing_ = Framing::None;
  } else if (http11_) {
    framing_ = Framing::Chunked;
  } else {
    framing_ = Framing::UntilClose;
    closeAfter_ = true;
  }
  if (framing_ == Framing::Length && bodyBytes_ > declaredLength_) dropBodyBytes();
  std::string_view connectionValue;
  if (removed) {
    connectionValue = headers_.get("Connection");
  } else if (connectionField != nullptr) {
    connectionValue = connectionField->value;
  }
  if (!connectionValue.empty() && hasToken(connectionValue, "close")) closeAfter_ = true;

  using namespace std::string_view_literals;
  // The head is written through a cursor into room sized for it at once:
  // a dozen appends, each checking and growing the string, cost more than
  // the rest of making a small answer.
  std::string_view reason = describeStatus(status_);
  // The status line and every line the server adds, each at its longest.
  constexpr std::string_view kAddedLines[] = {
      "HTTP/1.1 \r\n", "status code ", "Content-Type: \r\n", kDefaultContentType, "Date: \r\n",
      "Content-Length: \r\n", "Transfer-Encoding: chunked\r\n", "Connection: keep-alive\r\n", "\r\n"};
  std::size_t room = reason.size() + 1 + 3 * 20 + 29;  // the reason, a space, three numbers, the date
  for (std::string_view line : kAddedLines) room += line.size();
  for (const HeaderField& field : headers_.fields()) room += field.name.size() + field.value.size() + 4;
  head_.resize(room);
  char* out = head_.data();
  auto put = [&out](std::string_view text) {
    std::memcpy(out, text.data(), text.size());
    out += text.size();
  };
  auto putNumber = [&out](std::uint64_t n) { out = std::to_chars(out, out + 20, n).ptr; };
  put("HTTP/1.1 "sv);
  putNumber(static_cast<std::uint64_t>(status_));
  put(" "sv);
  if (reason.empty()) {
    put("status code "sv);
    putNumber(static_cast<std::uint64_t>(status_));
  } else {
    put(reason);
  }
  put("\r\n"sv);
  bool haveDate = false;
  bool haveType = false;
  for (const HeaderField& field : headers_.fields()) {
    if (!isToken(field.name)) continue;
    if (closeAfter_ && equalsIgnoreCase(field.name, "Connection"sv)) continue;  // replaced below
    haveDate = haveDate || equalsIgnoreCase(field.name, "Date"sv);
    haveType = haveType || equalsIgnoreCase(field.name, "Content-Type"sv);
    put(field.name);
    put(": "sv);
    // A line break inside a value would start a new header line.
    char* start = out;
    put(field.value);
    const std::string& value = field.value;
    if (std::memchr(value.data(), '\r', value.size()) != nullptr ||
        std::memchr(value.data(), '\n', value.size()) != nullptr) {
      std::replace_if(start, out, [](char c) { return c == '\r' || c == '\n'; }, ' ');
    }
    put("\r\n"sv);
  }
  if (!haveType && bodyAllowed) {
    put("Content-Type: "sv);
    put(kDefaultContentType);
    put("\r\n"sv);
  }
  if (!haveDate) {
    put("Date: "sv);
    put(currentHttpDate());
    put("\r\n"sv);
  }
  if (addLength) {
    put("Content-Length: "sv);
    putNumber(declaredLength_);
    put("\r\n"sv);
  }
  if (framing_ == Framing::Chunked) put("Transfer-Encoding: chunked\r\n"sv);
  if (closeAfter_) {
    if (http11_) put("Connection: close\r\n"sv);
  } else if (http10KeepAlive_) {
    put("Connection: keep-alive\r\n"sv);
  }
  put("\r\n"sv);
  assert(out <= head_.data() + room);
  head_.resize(static_cast<std::size_t>(out - head_.data()));
}

std::size_t AnswerWriter::collectHeadWith(std::string_view extra, Pieces& pieces) {
  std::size_t count = 0;
  if (!headWritten_) {
    pieces[count++] = head_;
    headWritten_ = true;
  }
  std::size_t bodySize = pending_.size() + extra.size();
  if (framing_ == Framing::Length) {
    // Never more than the handler declared.
    std::uint64_t room = lengthLeft();
    if (bodySize > room) {
      dropBodyBytes();
      std::size_t keep = static_cast<std::size_t>(room);
      if (pending_.size() > keep) {
        pending_.resize(keep);
        extra = {};
      } else {
        extra = extra.substr(0, keep - pending_.size());
      }
      bodySize = pending_.size() + extra.size();
    }
  }
  bool sendBody = bodySize > 0 && (framing_ == Framing::Length || framing_ == Framing::Chunked ||
                                   framing_ == Framing::UntilClose);
  if (sendBody && framing_ == Framing::Chunked) {
    chunkPrefix_.clear();
    appendNumber(chunkPrefix_, bodySize, 16);
    chunkPrefix_.append("\r\n");
    pieces[count++] = chunkPrefix_;
  }
  if (sendBody) {
    if (!pending_.empty()) pieces[count++] = pending_;
    if (!extra.empty()) pieces[count++] = extra;
    if (framing_ == Framing::Chunked) pieces[count++] = std::string_view("\r\n", 2);
    sentBytes_ += bodySize;
  }
  return count;
}

// Sends the head (if still unsent) with the pending body bytes and then
// `extra`, framed, in one write.
Task<void> AnswerWriter::writeHeadWith(std::string_view extra) {
  Pieces pieces;
  std::size_t count = collectHeadWith(extra, pieces);
  if (count > 0 && !co_await transport_.sendAll(std::span(pieces.data(), count))) failed_ = true;
  pending_.clear();
}

Task<void> AnswerWriter::write(std::string_view bytes) {
  if (failed_) co_return;
  statusFixed_ = true;
  bodyBytes_ += bytes.size();
  if (!headWritten_) {
    if (bodyIsUnsent()) {
      co_await countUnsentBody();
      co_return;
    }
    if (pending_.size() + bytes.size() <= kAnswerBufferBytes) {
      pending_.append(bytes);
      co_return;
    }
    buildHead(false);
    co_await writeHeadWith(bytes);
    co_return;
  }
  if (framing_ == Framing::None) co_return;
  if (pending_.size() + bytes.size() <= kAnswerBufferBytes) {
    pending_.append(bytes);
    co_return;
  }
  co_await writeHeadWith(bytes);
}

Task<void> AnswerWriter::countUnsentBody() {
  if (bodyBytes_ <= kAnswerBufferBytes) co_return;
  buildHead(false);
  co_await writeHeadWith({});
}

Task<void> AnswerWriter::flushPending() {
  if (!pending_.empty() || !headWritten_) co_await writeHeadWith({});
}

Task<void> AnswerWriter::sendFile(int fd, std::uint64_t offset, std::uint64_t length) {
  if (failed_ || length == 0) co_return;
  if (!headWritten_ && !bodyIsUnsent() &&
      pending_.size() + length <= kAnswerBufferBytes) {
    // Small enough for the buffer: read it in, so the answer can still
    // carry its length and go out in one write.
    std::size_t have = pending_.size();
    pending_.resize(have + static_cast<std::size_t>(length));
    std::size_t got = 0;
    while (got < length) {
      ssize_t n = ::pread(fd, pending_.data() + have + got, static_cast<std::size_t>(length) - got,
                          static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    pending_.resize(have + got);
    statusFixed_ = true;
    bodyBytes_ += got;
    if (got < length) failed_ = true;  // the file is shorter than promised
    co_return;
  }
  statusFixed_ = true;
  bodyBytes_ += length;
  if (!headWritten_) {
    if (bodyIsUnsent()) {
      co_await countUnsentBody();
      co_return;
    }
    buildHead(false);
  }
  if (framing_ == Framing::None) co_return;
  if (framing_ == Framing::Length) {
    // The pending bytes go first, as far as the declared length allows;
    // the file gets what room is left.
    std::uint64_t room = lengthLeft();
    room -= std::min<std::uint64_t>(room, pending_.size());
    if (length > room) {
      dropBodyBytes();
      length = room;
    }
  }
  const bool cork = length >= kCorkedFileBytes;
  if (cork) transport_.setCorked(true);
  struct Uncork {
    Transport* transport;
    ~Uncork() {
      if (transport) transport->setCorked(false);
    }
  } uncork{cork ? &transport_ : nullptr};
  co_await flushPending();
  if (failed_ || length == 0) co_return;
  if (framing_ == Framing::Chunked) {
    chunkPrefix_.clear();
    appendNumber(chunkPrefix_, length, 16);
    chunkPrefix_.append("\r\n");
    std::array<std::string_view, 1> prefix{chunkPrefix_};
    if (!co_await transport_.sendAll(prefix)) {
      failed_ = true;
      co_return;
    }
  }
  if (!co_await transport_.sendFileRange(fd, offset, length)) {
    failed_ = true;
    co_return;
  }
  sentBytes_ += length;
  if (framing_ == Framing::Chunked) {
    std::array<std::string_view, 1> suffix{std::string_view("\r\n", 2)};
    if (!co_await transport_.sendAll(suffix)) failed_ = true;
  }
}

Task<void> AnswerWriter::finish() {
  if (failed_) co_return;
  if (!headWritten_) buildHead(true);
  if (framing_ == Framing::Chunked) {
    // The last chunk goes out with whatever is pending.
    Pieces pieces;
    std::size_t count = 0;
    if (!headWritten_) {
      pieces[count++] = head_;
      headWritten_ = true;
    }
    if (!pending_.empty()) {
      chunkPrefix_.clear();
      appendNumber(chunkPrefix_, pending_.size(), 16);
      chunkPrefix_.append("\r\n");
      pieces[count++] = chunkPrefix_;
      pieces[count++] = pending_;
      pieces[count++] = std::string_view("\r\n", 2);
      sentBytes_ += pending_.size();
    }
    pieces[count++] = std::string_view("0\r\n\r\n", 5);
    if (!co_await transport_.sendAll(std::span(pieces.data(), count))) failed_ = true;
    pending_.clear();
    co_return;
  }
  if (!pending_.empty() || !headWritten_) {
    // Most answers end here: the whole answer in one write that the socket
    // takes at once, without a coroutine per layer.
    Pieces pieces;
    std::span<std::string_view> rest(pieces.data(), collectHeadWith({}, pieces));
    switch (transport_.trySend(rest)) {
      case Transport::SendStatus::Sent: break;
      case Transport::SendStatus::Failed: failed_ = true; break;
      case Transport::SendStatus::WouldBlock:
        if (!co_await transport_.sendAll(rest)) failed_ = true;
        break;
    }
    pending_.clear();
  }
  // A body shorter than the length the handler declared leaves the client
  // waiting for bytes that never come: only closing ends that answer.
  if (framing_ == Framing::Length && sentBytes_ < declaredLength_) closeAfter_ = true;
}

}  // namespace zavi::http
