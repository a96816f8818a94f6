// Upload storage: gives an upload its Id, writes its bytes into the source
// folder under that Id and types the stored file by its content.
//
// Every error carries the file system's text in the form "OP PATH: reason"
// (or "EOF" for an empty file) and is meant to reach the user unchanged.
// Nothing is removed on failure: a file once created stays in the folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/image.h"
#include "config.h"
#include "expected.h"
#include "upload/part_body.h"

namespace zavi::upload {

// Text of the error when every Id drawn named a file already present.
inline constexpr std::string_view kNoFreeIdMessage = "generate id: every id drawn names an existing file";

// Text of the error when the stored upload is empty: there is no byte to type
// it by.
inline constexpr std::string_view kEmptyUploadMessage = "EOF";

// A new Id: 4 bytes from the kernel's secure random source (getrandom, else
// "/dev/urandom") in base64url without padding, so always 6 characters from
// A-Z a-z 0-9 - _, the last one of "A", "Q", "g", "w". Safe to call from any
// thread. When no random bytes can be had the result is an error
// "generate id: OP /dev/urandom: reason" (reason "EOF" or "unexpected EOF"
// for a short read) — never a guessable Id.
Expected<std::string> generateId();

// The Id for 4 given bytes (the encoding generateId applies).
std::string encodeId(const unsigned char (&bytes)[4]);

// generateId's fallback: an Id from the first 4 bytes of the device or file
// at `path`. Errors: "generate id: open PATH: reason", "generate id: read
// PATH: reason", "generate id: read PATH: EOF" (nothing there) and
// "generate id: read PATH: unexpected EOF" (fewer than 4 bytes).
Expected<std::string> generateIdFromDevice(const std::string& path);

// Creates a new file at `path` (mode 0666 less the umask, opened for reading
// and writing; an existing file is never replaced: "open PATH: file exists"),
// copies the whole body into it and closes it. Errors: "open PATH: ..." when
// the file cannot be created (nothing written); "write PATH: ..." when the
// file cannot take the bytes; for a spooled body "open SPOOL: ..." /
// "read SPOOL: ..." naming the spool file, the one that failed; "close PATH:
// ...". A file once created stays, with what was written, on any error.
// A spooled body on the same file system is given the new name by a hard
// link instead of being copied (its spool name stays until its owner
// removes it; the stored file then keeps the bytes); otherwise it is copied
// inside the kernel where it can be.
Expected<void> writeBody(const PartBody& body, const std::string& path);

// The media type of the file at `path`, sniffed from one read of up to 512
// bytes into a zeroed 512-byte buffer; the whole buffer is judged, so a short
// file's trailing zeros count as binary. Errors: "open PATH: ...",
// "read PATH: ...", and "EOF" for an empty file.
Expected<std::string> detectMimeType(const std::string& path);

// Where new Ids come from, and how many names to try before giving up.
struct CreateImageOptions {
  std::function<Expected<std::string>()> drawId = generateId;
  int maxAttempts = 16;
};

// Stores `body` under a new Id in `config.SourceFolder` (joined with the Id
// and cleaned lexically; an empty folder means the working directory) and
// returns its Image. A drawn Id whose file already exists in the source
// folder, or that names anything in `config.TargetFolder` (an older upload's
// processed image, whose source file may be gone), is passed over for a
// fresh one, up to `options.maxAttempts` draws, then kNoFreeIdMessage. Any
// other error of generateId, writeBody or detectMimeType is returned as is;
// the caller then reports an empty Image.
Expected<backend::Image> createImage(const Config& config, const PartBody& body,
                                     const CreateImageOptions& options = {});

}  // namespace zavi::upload
