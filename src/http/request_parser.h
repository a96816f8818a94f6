// The request-head parser: a pure function over the bytes a connection has
// received so far. It allocates nothing beyond the caller's reusable field
// vector, points into the caller's buffer, and after more bytes arrive scans
// only the new ones for the end of the head. The caller owns the buffer and
// the reading; the parser owns the acceptance rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/handler.h"

namespace zavi::http {

enum class ParseStatus { Complete, NeedMore, Invalid };

// Why a request was refused. `Plain` is a malformed request the answer does
// not explain further; `HeadTooLarge` is the 431.
enum class RequestError {
  None,
  Plain,
  UnsupportedVersion,
  MissingHost,
  TooManyHosts,
  MalformedHost,
  InvalidHeaderName,
  InvalidHeaderValue,
  HeadTooLarge,
};

// The reason text named in the 400 answer ("missing required Host header"),
// or "" for Plain, None and HeadTooLarge.
std::string_view describeRequestError(RequestError error);

enum class BodyFraming { None, Length, Chunked };

// A parsed request head. Views point into the bytes given to parse().
struct RequestHead {
  std::string_view method;
  std::string_view target;
  std::string_view path;      // the target's path, still percent-encoded ("" for authority form, "*")
  std::string_view rawQuery;  // after "?", without it
  int versionMajor = 1;
  int versionMinor = 1;
  std::vector<FieldView> fields;
  std::size_t length = 0;  // bytes of the head, leading empty lines and final CRLF included
  BodyFraming framing = BodyFraming::None;
  std::uint64_t contentLength = 0;  // when framing is Length
  bool connectionClose = false;     // a "close" token in Connection
  bool connectionKeepAlive = false; // a "keep-alive" token in Connection
  bool expectContinue = false;      // "Expect: 100-continue"

  bool atLeastHttp11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

struct RequestParserOptions {
  // The head, with the empty line that ends it, must fit in this many bytes.
  std::size_t maxHeadBytes = (1u << 20) + 4096;
};

class RequestHeadParser {
 public:
  explicit RequestHeadParser(RequestParserOptions options = {}) : options_(options) {}

  // `bytes` holds everything received for the current request: what the
  // last call saw plus whatever arrived since. Returns Complete with `head`
  // filled (head.length tells where the body starts), NeedMore, or Invalid
  // with error() saying why. Only the bytes not seen before are scanned for
  // the end of the head; the head itself is parsed once, when complete.
  ParseStatus parse(std::string_view bytes, RequestHead& head);

  RequestError error() const { return error_; }

  // Readies the parser for the next request on the connection.
  void reset();

 private:
  ParseStatus fail(RequestError error) {
    error_ = error;
    return ParseStatus::Invalid;
  }
  ParseStatus parseHead(std::string_view head, RequestHead& out);

  RequestParserOptions options_;
  std::size_t start_ = 0;    // first byte after leading empty lines
  std::size_t scanned_ = 0;  // bytes already scanned for the end
  std::size_t lineLength_ = 0;
  bool inLeadingLines_ = true;
  RequestError error_ = RequestError::None;
};

// Incremental decoder of the chunked transfer coding. Feed it the
// unconsumed bytes; each call consumes some framing and may yield one run of
// payload that points into the input. Errors are sticky.
class ChunkedDecoder {
 public:
  enum class Status { Data, NeedMore, End, Invalid };
  struct Step {
    Status status;
    std::size_t consumed;   // bytes of `in` used up (payload included)
    std::string_view data;  // payload, when status is Data
  };

  // At most `maxPayload` payload bytes are yielded per call.
  Step decode(std::string_view in, std::size_t maxPayload = SIZE_MAX);

  bool ended() const { return state_ == State::End; }
  bool failed() const { return state_ == State::Failed; }

  // A chunk-size line (with its extensions) may be at most this long.
  static constexpr std::size_t kMaxLineBytes = 4096;
  // The trailer section may be at most this long.
  static constexpr std::size_t kMaxTrailerBytes = 64 * 1024;

 private:
  enum class State { Size, Data, DataEnd, Trailer, End, Failed };
  Step failStep() {
    state_ = State::Failed;
    return {Status::Invalid, 0, {}};
  }
  State state_ = State::Size;
  std::uint64_t remaining_ = 0;
  std::size_t trailerBytes_ = 0;
};

}  // namespace zavi::http
