// The Redis protocol (RESP2) as this system speaks it: a writer for requests
// and an incremental reader for replies. No I/O here; the client feeds the
// reader with the bytes it receives and writes the encoded requests itself.
//
// Requests are arrays of bulk strings ("*3\r\n$5\r\nrpush\r\n..."), elements
// sent as raw bytes. Replies are read line by line: a line ends at LF, and one
// CR in front of the LF is dropped. Bulk strings carry exactly their length in
// bytes followed by CR LF. The reader bounds what a hostile server can make
// it hold (bulk length, array length, nesting depth, line length) and nests
// arrays on an explicit stack, never by recursion.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "expected.h"

namespace zavi::backend {

// The request for `args` (the command word first, in lower case by this
// system's convention) as one RESP array of bulk strings.
std::string encodeCommand(std::span<const std::string_view> args);
std::string encodeCommand(std::initializer_list<std::string_view> args);

// Appends the same bytes to `out`.
void appendCommand(std::string& out, std::span<const std::string_view> args);

// One decoded reply. `text` holds a status line's or an error line's text
// (after the type byte) or a bulk string's bytes; `integer` an integer reply's
// value or, for an array, its element count; `elements` an array's elements.
// Null bulk strings and null arrays ("$-1", "*-1") are Nil.
struct Reply {
  enum class Type { Status, Error, Integer, Bulk, Array, Nil };

  Type type = Type::Nil;
  std::string text;
  long long integer = 0;
  std::vector<Reply> elements;

  bool isText() const { return type == Type::Status || type == Type::Bulk; }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// The reply as a literal: texts quoted ("OK"), integers bare (42), nil as
// <nil> (interface {}(nil) inside arrays), errors as error("text"), arrays as
// []interface {}{elem, elem}. Used for "unsupported pubsub message" errors.
std::string formatReplyLiteral(const Reply& reply);

// Limits on one reply. The element and byte totals count across all nested
// arrays, so memory stays bounded however the server nests its replies.
struct ReplyReaderOptions {
  std::size_t maxBulkLength = 512u * 1024 * 1024;  // bytes in one bulk string
  std::size_t maxReplyBytes = 512u * 1024 * 1024;  // bulk bytes in one reply
  std::size_t maxElements = 1024 * 1024;           // array elements in one reply
  std::size_t maxDepth = 16;                       // arrays nested in arrays
  std::size_t maxLineLength = 64 * 1024;           // bytes in one line, without LF
};

// Error texts of the reader, for tests and callers that compare them.
inline constexpr std::string_view kReplyIsEmpty = "redis: reply is empty";

class ReplyReader {
 public:
  explicit ReplyReader(ReplyReaderOptions options = {});

  // Appends received bytes. Cheap; parsing happens in next()/nextLine().
  void feed(std::string_view bytes);

  // The next complete reply, std::nullopt when more bytes are needed, or the
  // reader's error for malformed input. Errors are sticky: once one is
  // returned every later call returns it again. Error texts:
  //   "redis: reply is empty"                      an empty line
  //   "redis: invalid reply: %q"                   an unknown type byte
  //   "redis: invalid integer reply: %.100q"       ":" without a decimal integer
  //   "redis: invalid bulk length: %.100q"         "$" line not a length
  //   "redis: invalid array length: %.100q"        "*" line not a length
  //   "redis: bulk string not terminated by CRLF"
  //   "redis: bulk string of N bytes exceeds the limit of M bytes"
  //   "redis: reply of more than M bytes"
  //   "redis: reply of more than M elements"
  //   "redis: reply nested deeper than N arrays"
  //   "redis: reply line longer than N bytes"
  Expected<std::optional<Reply>> next();

  // The next raw line (without its LF and a CR in front of it), std::nullopt
  // when no whole line is buffered, or the line-length error. For callers
  // that interpret a reply line themselves (the push reads exactly one line).
  // Only valid between replies, never while next() is inside an array.
  Expected<std::optional<std::string>> nextLine();

  // Bytes received but not consumed by next()/nextLine().
  std::string_view buffered() const;
  bool hasBuffered() const { return pos_ < buffer_.size(); }

 private:
  struct Frame {
    Reply array;
    std::size_t remaining;
  };

  // Finds the next line at pos_; false when it is not complete yet.
  Expected<bool> findLine(std::string_view& line, std::size_t& after);
  Unexpected fail(std::string message);

  ReplyReaderOptions options_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::size_t scanned_ = 0;  // bytes from pos_ already searched for LF
  std::vector<Frame> stack_;
  std::size_t replyElements_ = 0;  // totals of the reply being read
  std::size_t replyBytes_ = 0;
  std::optional<Error> error_;
};

}  // namespace zavi::backend
