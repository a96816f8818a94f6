// The multipart/form-data reader of the upload route.
//
// The request body is read once, front to back, in chunks; part boundaries
// are found with a substring search over a small sliding window, so a body of
// any size passes through without being held. File parts stay in memory
// while they fit the form's memory budget and go to a spool file otherwise
// (upload/spool_file.h); plain fields may use a fixed allowance beyond what
// the file parts left of the budget. The boundary and the parts'
// dispositions are read by the media-type parser (upload/media_type.h),
// which this header brings in with its error texts, since
// readMultipartForm reports them.
//
// Everything a form makes the reader hold counts against one budget: the
// bytes of file parts kept in memory, plain fields, each part's header
// section and each kept part's bookkeeping (its names and records). So a
// form of many tiny parts or of huge part headers runs into the same limit
// as one of large fields, and a form never holds much more than
// memoryBudget + valueAllowance. The number of parts and of header lines in
// a form are capped as well, since each costs work even when it is small.
//
// Error texts are part of the product (the user sees them on the result
// page), so they are constants here and compared whole by the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "asio_compat.h"
#include "expected.h"
#include "http/handler.h"
#include "upload/media_type.h"
#include "upload/part_body.h"

namespace zavi::upload {

inline constexpr std::uint64_t kFormMemoryBudget = 32ull << 20;    // 33,554,432
inline constexpr std::uint64_t kFormValueAllowance = 10ull << 20;  // 10,485,760
inline constexpr std::size_t kFormMaxParts = 1000;
inline constexpr std::size_t kFormMaxHeaderLines = 10000;
// What the reader counts for each part it keeps, besides its names: the
// part's records in the form and their share of the lists holding them.
inline constexpr std::uint64_t kPartBookkeepingBytes = 256;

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
  // this budget (and of the form's whole allowance below); a part that no
  // longer fits is spooled to disk.
  std::uint64_t memoryBudget = kFormMemoryBudget;
  // Plain fields, part header sections and the bookkeeping of kept parts
  // may use this much beyond what file parts left of the budget; more ends
  // the form with kMessageTooLargeMessage.
  std::uint64_t valueAllowance = kFormValueAllowance;
  // The header section of one part may not exceed this (nor what is left
  // of the allowance above).
  std::size_t partHeaderLimit = kFormValueAllowance;
  // More parts than this in one form, or more header lines in all its
  // parts together, end the form with kMessageTooLargeMessage.
  std::size_t maxParts = kFormMaxParts;
  std::size_t maxHeaderLines = kFormMaxHeaderLines;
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

// Reads the whole form from `body` (up to and including the closing
// boundary; what follows it is left unread). Spool files are created in
// spoolFolder(options.temporaryFolder) as SpoolFile::create makes them
// ("multipart-" and nine decimal digits, exclusively, mode 0600) and their
// paths appended to `temporaryFiles` at once; the caller removes them.
// Errors: kNextPartPrefix + "EOF" when the body ends outside a part before
// the closing boundary (kNextPartPrefix + the stream's error when the stream
// fails there); kUnexpectedEofMessage when the body ends inside a part (the
// stream's own error when it fails there); kMessageTooLargeMessage (plain
// fields, part headers and kept parts' bookkeeping over the form's
// allowance, a part header section over its limit, more parts or header
// lines than the options allow, a disposition with more parameters than
// parseMediaType takes); kEmptyBoundaryMessage; "multipart: expecting a new
// Part; got line %q" for a malformed boundary line; "malformed MIME header
// line: LINE"; the file system's "OP PATH: reason" when spooling fails.
Task<Expected<Form>> readForm(http::BodyReader& body, std::string_view boundary,
                              std::vector<std::string>& temporaryFiles, FormOptions options = {});

// findBoundary on the request's Content-Type (its errors as they are), then
// readForm on its body, registering spool files on request.temporaryFiles.
// The request must carry a body stream and a temporary-file list; one
// without is a fault of the caller (std::logic_error).
Task<Expected<Form>> readMultipartForm(http::Request& request, FormOptions options = {});

}  // namespace zavi::upload
