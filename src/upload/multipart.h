// The multipart/form-data reader of the upload route.
//
// The request body is read once, front to back, in chunks; part boundaries
// are found with a substring search over a small sliding window, so a body of
// any size passes through without being held. File parts stay in memory
// while they fit the form's memory budget and are spooled to a temporary
// file otherwise; plain fields may use a fixed allowance beyond what the file
// parts left of the budget. Every spool file is registered with the request
// the moment it is created, so the server removes it on every path, also
// when the client goes away mid-body.
//
// Error texts are part of the product (the user sees them on the result
// page), so they are constants here and compared whole by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asio_compat.h"
#include "expected.h"
#include "http/handler.h"
#include "upload/part_body.h"

namespace zavi::upload {

inline constexpr std::uint64_t kFormMemoryBudget = 32ull << 20;    // 33,554,432
inline constexpr std::uint64_t kFormValueAllowance = 10ull << 20;  // 10,485,760

inline constexpr std::string_view kNotMultipartMessage = "request Content-Type isn't multipart/form-data";
inline constexpr std::string_view kMissingBoundaryMessage = "no multipart boundary param in Content-Type";
inline constexpr std::string_view kEmptyBoundaryMessage = "multipart: boundary is empty";
inline constexpr std::string_view kMissingFileMessage = "http: no such file";
inline constexpr std::string_view kMessageTooLargeMessage = "multipart: message too large";
inline constexpr std::string_view kUnexpectedEofMessage = "unexpected EOF";
// Prefix of every failure met while looking for the next part (before the
// first boundary, or on a boundary line), followed by the body stream's own
// error or "EOF" when the body ended before the closing boundary.
inline constexpr std::string_view kNextPartPrefix = "multipart: NextPart: ";

struct FormOptions {
  // File parts are kept in memory while their bytes fit what is left of
  // this budget; a part that no longer fits is spooled to disk.
  std::uint64_t memoryBudget = kFormMemoryBudget;
  // Plain fields may use this much beyond what file parts left of the
  // budget; more ends the form with kMessageTooLargeMessage.
  std::uint64_t valueAllowance = kFormValueAllowance;
  // The header section of one part may not exceed this; it is held whole
  // while it is parsed.
  std::size_t partHeaderLimit = kFormValueAllowance;
  // Folder for spool files; empty means $TMPDIR, else "/tmp".
  std::string temporaryFolder;
  // Bytes asked of the body stream per read, and per read while a part is
  // being spooled.
  std::size_t readSize = 64 * 1024;
  std::size_t spoolReadSize = 1024 * 1024;
};

struct FormValue {
  std::string name;
  std::string value;
};

struct FormFile {
  std::string name;      // the field name
  std::string fileName;  // as the client sent it; may be empty
  PartBody body;
};

struct Form {
  std::vector<FormValue> values;  // plain fields, in order of appearance
  std::vector<FormFile> files;    // file parts, in order of appearance

  // The first file part of field `name`, or nullptr.
  const FormFile* findFile(std::string_view name) const;
};

// A media type with its parameters, as in Content-Type or
// Content-Disposition. `type` and parameter names are lower-cased; values
// are unquoted (and RFC 2231 extended values decoded).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of parameter `name` (lower case), or nullptr.
  const std::string* param(std::string_view name) const;
};

// Parses "type/subtype; name=value; name=\"quoted\"" (a bare "type" is
// accepted too, as dispositions have no subtype). Fails on anything
// malformed, including a parameter given twice.
Expected<MediaType> parseMediaType(std::string_view text);

// The boundary named by a request's Content-Type value. Errors:
// kNotMultipartMessage when the value is empty, malformed or another type;
// kMissingBoundaryMessage when it has no boundary parameter. An empty
// boundary parameter is returned as is (reading then fails).
Expected<std::string> findBoundary(std::string_view contentType);

// Reads the whole form from `body` (up to and including the closing
// boundary; what follows it is left unread). Spool files are created in the
// options' folder as "multipart-" and nine decimal digits, exclusively, mode
// 0600, and their paths appended to `temporaryFiles` at once; the caller
// removes them. Errors: kNextPartPrefix + "EOF" when the body ends outside a
// part before the closing boundary (kNextPartPrefix + the stream's error when
// the stream fails there); kUnexpectedEofMessage when the body ends inside a
// part (the stream's own error when it fails there); kMessageTooLargeMessage
// (plain fields over their allowance, or a part header section over its limit);
// kEmptyBoundaryMessage; "multipart: expecting a new Part; got line %q" for a
// malformed boundary line; "malformed MIME header line: LINE"; the file
// system's "OP PATH: reason" when spooling fails.
Task<Expected<Form>> readForm(http::BodyReader& body, std::string_view boundary,
                              std::vector<std::string>& temporaryFiles, const FormOptions& options = {});

// findBoundary on the request's Content-Type, then readForm on its body,
// registering spool files on request.temporaryFiles.
Task<Expected<Form>> readMultipartForm(http::Request& request, const FormOptions& options = {});

}  // namespace zavi::upload
