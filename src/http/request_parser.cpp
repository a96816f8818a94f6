// Request heads and chunked bodies: the acceptance rules of the front door.
//
// Lines end in CRLF only: a bare LF or a bare CR anywhere in the head is a
// malformed request, since parsers that disagree on line ends are how
// requests get smuggled past one another. Obs-fold and whitespace before the
// first field are refused for the same reason.
#include "http/request_parser.h"

#include <algorithm>
#include <cstring>

#include "ascii.h"

namespace zavi::http {

namespace {

// Checks and splits a request head, then decodes a chunked body, both from input that may arrive
// in pieces. RequestHeadParser::parse() looks for the empty line that ends the head, keeping its
// place between calls, and then has parseHead() split the lines into views and choose the body
// framing. ChunkedDecoder::decode() is a state machine that tells the caller how many bytes to
// drop before the next call. The text they return points into the caller's bytes, which must stay
// in place while it is used. reset() comes before each further head.
constexpr std::uint64_t kMaxContentLength = static_cast<std::uint64_t>(INT64_MAX);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Field values may hold visible ASCII, SP, HTAB and obs-text; no other
// control byte.
bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    // Without the cast, obs-text bytes from 0x80 up would be negative where char is signed, and
    // would fail the test against 0x20.
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

// The bytes a request target may hold: visible ASCII except "#" (a fragment
// is never sent). Non-ASCII must arrive percent-encoded.
bool isTargetChar(unsigned char c) { return c > 0x20 && c < 0x7f && c != '#'; }

// uri-host [":" port]: reg-name, IP literal and port characters.
bool isHostChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

bool isValidHost(std::string_view host) {
  // all_of is true for an empty range, so an empty host has to be refused by itself.
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return isHostChar(static_cast<unsigned char>(c)); });
}

bool hasValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside `s`: "%41" passes with i = 0 and size 3, while "%4" stops at the
    // bounds test before s[i + 2] is read.
    if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Calls `each` with every non-empty comma-separated element, trimmed;
// returns false as soon as `each` does.
template <typename F>
bool forEachListElement(std::string_view value, F each) {
  while (true) {
    std::size_t comma = value.find(',');
    std::string_view element = trimOws(value.substr(0, comma));
    // Empty elements reach `each` too: "a,,b" gives "a", "" and "b", and an empty value gives one
    // "". The callback decides whether that matters.
    if (!each(element)) return false;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

bool parseContentLength(std::string_view value, std::uint64_t& out) {
  // Nineteen digits stay below 10^19, which fits in 64 unsigned bits, so the loop cannot overflow
  // and the range is tested once at the end. Leading zeros count towards the nineteen.
  if (value.empty() || value.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : value) {
    if (!isDigit(c)) return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > kMaxContentLength) return false;
  out = n;
  return true;
}

// Splits the absolute or origin form target into its path and query.
void splitPathAndQuery(std::string_view rest, RequestHead& out) {
  // Only the first "?" splits: "/a?b?c" has path "/a" and query "b?c". "/a?" and "/a" both give an
  // empty query.
  std::size_t q = rest.find('?');
  out.path = rest.substr(0, q);
  out.rawQuery = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
}

// scheme "://" authority path-abempty ["?" query]
bool parseAbsoluteTarget(std::string_view target, RequestHead& out) {
  std::size_t colon = target.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = target.substr(0, colon);
  if (!((scheme[0] >= 'a' && scheme[0] <= 'z') || (scheme[0] >= 'A' && scheme[0] <= 'Z'))) return false;
  for (char c : scheme) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  std::string_view rest = target.substr(colon + 3);
  std::size_t pathStart = rest.find_first_of("/?");
  if (pathStart == std::string_view::npos) pathStart = rest.size();
  if (pathStart == 0) return false;  // no authority
  splitPathAndQuery(rest.substr(pathStart), out);
  return true;
}

}  // namespace

std::string_view describeRequestError(RequestError error) {
  switch (error) {
    case RequestError::UnsupportedVersion: return "unsupported protocol version";
    case RequestError::MissingHost: return "missing required Host header";
    case RequestError::TooManyHosts: return "too many Host headers";
    case RequestError::MalformedHost: return "malformed Host header";
    case RequestError::InvalidHeaderName: return "invalid header name";
    case RequestError::InvalidHeaderValue: return "invalid header value";
    // Plain and HeadTooLarge, among others, have no text of their own and give an empty view.
    default: return "";
  }
}

void RequestHeadParser::reset() {
  // These offsets count from the front of the bytes given to parse(), so they mean nothing once a
  // finished head has been consumed.
  start_ = 0;
  scanned_ = 0;
  lineLength_ = 0;
  inLeadingLines_ = true;
  error_ = RequestError::None;
}

ParseStatus RequestHeadParser::parse(std::string_view bytes, RequestHead& head) {
  // An error is final until reset(), even if more bytes arrive. Otherwise each call must pass the
  // same bytes from the front, with new ones only appended, since the scan resumes at a stored
  // offset.
  if (error_ != RequestError::None) return ParseStatus::Invalid;
  // Empty lines before the request line are ignored.
  while (inLeadingLines_) {
    if (start_ >= bytes.size()) goto needMore;
    if (bytes[start_] == '\r') {
      // A lone CR at the end may still become an empty line, so it is left unjudged and start_
      // stays on it.
      if (start_ + 1 >= bytes.size()) goto needMore;
      if (bytes[start_ + 1] != '\n') return fail(RequestError::Plain);
      start_ += 2;
      continue;
    }
    if (bytes[start_] == '\n') return fail(RequestError::Plain);
    inLeadingLines_ = false;
    scanned_ = start_;
    lineLength_ = 0;
  }
  // Line by line: memchr finds the LF and any CR before it much faster
  // than a loop over every byte. A line is bytes without CR or LF, then
  // CRLF; the first CR must be the one just before the LF.
  for (std::size_t i = scanned_; i < bytes.size();) {
    const char* data = bytes.data();
    const std::size_t size = bytes.size();
    const auto* lf = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
    const std::size_t stop = lf != nullptr ? static_cast<std::size_t>(lf - data) : size;
    const auto* cr = static_cast<const char*>(std::memchr(data + i, '\r', stop - i));
    if (lf == nullptr) {
      if (cr == nullptr) {
        // Carries the length of a line split between calls. If "Host: a" came first and "\r\n"
        // comes next, the new part has no text, but lineLength_ is 7, so the line is not taken for
        // the empty one that ends the head.
        lineLength_ += size - i;
        scanned_ = size;
        goto needMore;
      }
      const auto at = static_cast<std::size_t>(cr - data);
      if (at + 1 < size) return fail(RequestError::Plain);  // a CR not followed by LF
      // The CR itself is not counted: the next call starts on it and adds 0 bytes before it.
      lineLength_ += at - i;
      scanned_ = at;  // look at this CR again once its successor is here
      goto needMore;
    }
    // A LF without its CR, or a CR earlier in the line.
    if (cr == nullptr || cr != lf - 1) return fail(RequestError::Plain);
    const std::size_t lineEnd = stop + 1;
    if (lineLength_ + (stop - 1 - i) == 0) {
      // Body bytes may already follow the head, so its own end is measured here, not bytes.size().
      // Ignored empty lines at the front are included.
      if (lineEnd > options_.maxHeadBytes) return fail(RequestError::HeadTooLarge);
      scanned_ = lineEnd;
      ParseStatus status = parseHead(bytes.substr(start_, lineEnd - start_), head);
      // Counted from the front of `bytes`, not from start_, so consuming this many bytes also
      // removes the ignored empty lines.
      head.length = lineEnd;
      return status;
    }
    lineLength_ = 0;
    i = lineEnd;
  }
  scanned_ = bytes.size();
needMore:
  // An unfinished head needs at least one more byte, so reaching the limit is enough to fail,
  // while a complete head of exactly maxHeadBytes is accepted. This also bounds a run of leading
  // empty lines.
  if (bytes.size() >= options_.maxHeadBytes) return fail(RequestError::HeadTooLarge);
  return ParseStatus::NeedMore;
}

ParseStatus RequestHeadParser::parseHead(std::string_view text, RequestHead& out) {
  // `out` may still hold the previous request. Fields that are set only when a header is present
  // must be cleared, or they would carry over.
  out.fields.clear();
  out.framing = BodyFraming::None;
  out.contentLength = 0;
  out.connectionClose = false;
  out.connectionKeepAlive = false;
  out.expectContinue = false;
  out.path = {};
  out.rawQuery = {};

  // The request line: method SP target SP version.
  std::size_t lineEnd = text.find("\r\n");
  std::string_view line = text.substr(0, lineEnd);
  std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos || firstSpace == 0) return fail(RequestError::Plain);
  out.method = line.substr(0, firstSpace);
  if (!isToken(out.method)) return fail(RequestError::Plain);
  std::string_view rest = line.substr(firstSpace + 1);
  std::size_t secondSpace = rest.find(' ');
  if (secondSpace == std::string_view::npos || secondSpace == 0) return fail(RequestError::Plain);
  out.target = rest.substr(0, secondSpace);
  std::string_view version = rest.substr(secondSpace + 1);
  // The exact size also catches extra spaces: "GET /a b HTTP/1.1" leaves "b HTTP/1.1", ten
  // characters, as the version.
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !isDigit(version[5]) || version[6] != '.' ||
      !isDigit(version[7])) {
    return fail(RequestError::Plain);
  }
  for (char c : out.target) {
    if (!isTargetChar(static_cast<unsigned char>(c))) return fail(RequestError::Plain);
  }
  out.versionMajor = version[5] - '0';
  out.versionMinor = version[7] - '0';
  // Comes after the shape test, so "HTTP/2.0" is reported as unsupported while "HTTP/x" is merely
  // malformed. Any minor digit is accepted with major 1.
  if (out.versionMajor != 1) return fail(RequestError::UnsupportedVersion);

  bool isConnect = out.method == "CONNECT";
  if (out.target == "*") {
    out.path = out.target;
  } else if (out.target[0] == '/') {
    splitPathAndQuery(out.target, out);
  } else if (isConnect) {
    // Authority form: host and port, no path.
  } else if (!parseAbsoluteTarget(out.target, out)) {
    return fail(RequestError::Plain);
  }
  // Covers the path alone; the query is passed on as it came.
  if (!hasValidEscapes(out.path)) return fail(RequestError::Plain);

  // The field lines, up to the empty line.
  std::size_t pos = lineEnd + 2;
  while (true) {
    std::size_t end = text.find("\r\n", pos);
    line = text.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (isOws(line[0])) return fail(RequestError::Plain);  // obs-fold or a blank line
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return fail(RequestError::Plain);
    std::string_view name = line.substr(0, colon);
    // The name runs right up to the colon, so a space before it, as in "Host : a", makes the name
    // invalid.
    if (!isToken(name)) return fail(RequestError::InvalidHeaderName);
    std::string_view value = trimOws(line.substr(colon + 1));
    if (!isFieldValue(value)) return fail(RequestError::InvalidHeaderValue);
    out.fields.push_back(FieldView{name, value});
  }

  // The fields that shape how the request is read.
  int hosts = 0;
  std::string_view host;
  bool haveLength = false;
  bool haveTransferEncoding = false;
  int transferCodings = 0;
  bool lastCodingChunked = false;
  for (const FieldView& field : out.fields) {
    // The length picks the one name worth comparing, so most fields cost no string comparison.
    switch (field.name.size()) {
      case 4:
        if (equalsIgnoreCase(field.name, "Host")) {
          // Counted rather than compared: two Host fields are refused below even when their values
          // agree.
          ++hosts;
          host = field.value;
        }
        break;
      case 6:
        if (equalsIgnoreCase(field.name, "Expect") && equalsIgnoreCase(field.value, "100-continue")) {
          out.expectContinue = true;
        }
        break;
      case 10:
        if (equalsIgnoreCase(field.name, "Connection")) {
          (void)forEachListElement(field.value, [&](std::string_view token) {
            if (equalsIgnoreCase(token, "close")) out.connectionClose = true;
            if (equalsIgnoreCase(token, "keep-alive")) out.connectionKeepAlive = true;
            // Goes on to the end of the list, so both options are noted if both are present.
            return true;
          });
        }
        break;
      case 14:
        if (equalsIgnoreCase(field.name, "Content-Length")) {
          std::uint64_t n = 0;
          if (!parseContentLength(field.value, n)) return fail(RequestError::Plain);
          // Repeated fields must agree: 5 and 5 pass, 5 and 6 do not. A list in one field, "5, 5",
          // has already failed on its comma.
          if (haveLength && n != out.contentLength) return fail(RequestError::Plain);
          haveLength = true;
          out.contentLength = n;
        }
        break;
      case 17:
        if (equalsIgnoreCase(field.name, "Transfer-Encoding")) {
          haveTransferEncoding = true;
          bool ok = forEachListElement(field.value, [&](std::string_view coding) {
            // "chunked," ends in an empty element and is refused. The count runs over all
            // Transfer-Encoding fields, so two fields of one coding each make two codings.
            if (coding.empty()) return false;
            ++transferCodings;
            lastCodingChunked = equalsIgnoreCase(coding, "chunked");
            return true;
          });
          if (!ok) return fail(RequestError::Plain);
        }
        break;
      default:
        break;
    }
  }

  // HTTP/1.0 requests may leave Host out, and CONNECT names its host in the target.
  if (hosts == 0 && out.atLeastHttp11() && !isConnect) return fail(RequestError::MissingHost);
  if (hosts > 1) return fail(RequestError::TooManyHosts);
  if (hosts == 1 && !isValidHost(host)) return fail(RequestError::MalformedHost);

  if (haveTransferEncoding) {
    // Only chunked is decoded here, alone; with a Content-Length beside it,
    // or from an HTTP/1.0 client, the framing is ambiguous.
    if (!out.atLeastHttp11() || haveLength || transferCodings != 1 || !lastCodingChunked) {
      return fail(RequestError::Plain);
    }
    out.framing = BodyFraming::Chunked;
  } else if (haveLength && out.contentLength > 0) {
    // A length of 0 stays None, so the body counts as ended from the start and nobody waits for
    // bytes.
    out.framing = BodyFraming::Length;
  }
  return ParseStatus::Complete;
}

// Returns after at most one piece of data; `consumed` covers the framing passed on the way. For
// "5\r\nhello\r\n0\r\n\r\n" the first call gives "hello" and consumes 8 bytes, and the second
// consumes the other 7 and gives End. An unfinished line is not consumed: the caller keeps it and
// passes it again with more bytes behind it.
ChunkedDecoder::Step ChunkedDecoder::decode(std::string_view in, std::size_t maxPayload) {
  std::size_t pos = 0;
  while (true) {
    switch (state_) {
      case State::Failed:
        return {Status::Invalid, 0, {}};
      case State::End:
        return {Status::End, pos, {}};
      case State::Size: {
        // chunk-size *( BWS ";" BWS ext-name [ BWS "=" BWS ext-value ] ) CRLF
        std::string_view rest = in.substr(pos);
        std::size_t i = 0;
        std::uint64_t size = 0;
        int significant = 0;
        while (i < rest.size() && isHexDigit(rest[i])) {
          // Leading zeros are free, so "001a" has two significant digits. Fifteen hex digits are
          // 60 bits, so the multiplication by 16 cannot overflow.
          if (size != 0 || rest[i] != '0') ++significant;
          if (significant > 15) return failStep();  // beyond any sane chunk
          size = size * 16 + static_cast<std::uint64_t>(hexDigitValue(rest[i]));
          ++i;
        }
        auto needMore = [&]() -> Step {
          // Called only while the line has no end in sight, so all of `rest` belongs to it and its
          // size can be held against the line limit.
          if (rest.size() > kMaxLineBytes) return failStep();
          return {Status::NeedMore, pos, {}};
        };
        // Tested before i == 0, because empty input means waiting, whereas a first byte that is no
        // hex digit is an error.
        if (i == rest.size()) return needMore();
        if (i == 0) return failStep();
        // Extensions are checked and ignored.
        while (true) {
          std::size_t j = i;
          while (j < rest.size() && isOws(rest[j])) ++j;
          if (j == rest.size()) return needMore();
          // The CR must directly follow the size or an extension: for "5 \r\n", j has moved past
          // i, and the line is refused just below.
          if (rest[j] == '\r' && j == i) break;
          if (rest[j] != ';') return failStep();
          ++j;
          while (j < rest.size() && isOws(rest[j])) ++j;
          std::size_t nameStart = j;
          while (j < rest.size() && isTokenChar(static_cast<unsigned char>(rest[j]))) ++j;
          if (j == rest.size()) return needMore();
          if (j == nameStart) return failStep();
          // Looks ahead with k and leaves j at the end of the name. Without "=", the whitespace is
          // read again at the top of the loop, as what precedes the next ";" there.
          std::size_t k = j;
          while (k < rest.size() && isOws(rest[k])) ++k;
          if (k == rest.size()) return needMore();
          if (rest[k] == '=') {
            ++k;
            while (k < rest.size() && isOws(rest[k])) ++k;
            if (k == rest.size()) return needMore();
            if (rest[k] == '"') {
              ++k;
              while (true) {
                if (k >= rest.size()) return needMore();
                auto c = static_cast<unsigned char>(rest[k]);
                if (c == '"') {
                  ++k;
                  break;
                }
                if (c == '\\') {
                  if (k + 1 >= rest.size()) return needMore();
                  auto e = static_cast<unsigned char>(rest[k + 1]);
                  if (!(e == '\t' || (e >= 0x20 && e != 0x7f))) return failStep();
                  // Skips the escaped byte too, so the quote in "x\"y" does not end the value.
                  k += 2;
                  continue;
                }
                if (!(c == '\t' || (c >= 0x20 && c != 0x7f))) return failStep();
                ++k;
              }
            } else {
              std::size_t valueStart = k;
              while (k < rest.size() && isTokenChar(static_cast<unsigned char>(rest[k]))) ++k;
              if (k == rest.size()) return needMore();
              if (k == valueStart) return failStep();
            }
            j = k;
          }
          i = j;
        }
        if (i + 1 >= rest.size()) return needMore();
        if (rest[i + 1] != '\n') return failStep();
        // The limit includes the CRLF, and applies also to a line that arrived whole and never
        // went through needMore().
        if (i + 2 > kMaxLineBytes) return failStep();
        pos += i + 2;
        remaining_ = size;
        state_ = size == 0 ? State::Trailer : State::Data;
        break;
      }
      case State::Data: {
        // With maxPayload 0 more input would not help, so a caller looping on NeedMore must pass
        // room for data, as RequestBody::read() does by returning early for an empty `out`.
        if (pos == in.size() || maxPayload == 0) return {Status::NeedMore, pos, {}};
        // With 10 bytes left in the chunk, 6 at hand and room for 4, this gives 4 and stays in
        // Data with 6 to go.
        std::uint64_t n = std::min<std::uint64_t>({remaining_, in.size() - pos, maxPayload});
        std::string_view data = in.substr(pos, static_cast<std::size_t>(n));
        remaining_ -= n;
        if (remaining_ == 0) state_ = State::DataEnd;
        return {Status::Data, pos + data.size(), data};
      }
      case State::DataEnd: {
        if (in.size() - pos < 2) {
          // One byte is enough to refuse a wrong ending; a lone CR waits for its LF.
          if (in.size() > pos && in[pos] != '\r') return failStep();
          return {Status::NeedMore, pos, {}};
        }
        if (in[pos] != '\r' || in[pos + 1] != '\n') return failStep();
        pos += 2;
        state_ = State::Size;
        break;
      }
      case State::Trailer: {
        // Trailer fields are checked for shape and dropped.
        std::string_view rest = in.substr(pos);
        std::size_t end = rest.find('\r');
        std::size_t lf = rest.find('\n');
        // A LF ahead of the first CR is a bare one. A LF further on may belong to a later line and
        // is not judged yet.
        if (lf != std::string_view::npos && (end == std::string_view::npos || lf < end)) return failStep();
        if (end == std::string_view::npos || end + 1 >= rest.size()) {
          // Checked while the line is still open, so a trailer line that never ends cannot make
          // the caller buffer without bound.
          if (trailerBytes_ + rest.size() > kMaxTrailerBytes) return failStep();
          return {Status::NeedMore, pos, {}};
        }
        if (rest[end + 1] != '\n') return failStep();
        std::string_view line = rest.substr(0, end);
        // Summed over all trailer lines, CRLFs and the final empty line included, so many short
        // lines meet the same limit as one long one.
        trailerBytes_ += end + 2;
        if (trailerBytes_ > kMaxTrailerBytes) return failStep();
        pos += end + 2;
        if (line.empty()) {
          state_ = State::End;
          return {Status::End, pos, {}};
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon)) ||
            !isFieldValue(line.substr(colon + 1))) {
          return failStep();
        }
        break;
      }
    }
  }
}

}  // namespace zavi::http
