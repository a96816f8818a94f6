// Publishing a processed image into the target folder all at once.
//
// The front end serves the target folder as it is, so a reader must never see
// half an image: the bytes go to a hidden temporary file in the same folder,
// are flushed to disk, and the file is then renamed over the final name.
// A crash leaves at most a stray temporary file, never a torn image.
#pragma once

#include <string>
#include <string_view>

#include "expected.h"

namespace zavi::worker {

// Writes `bytes` to `path` atomically: readers see either the previous file
// (or none) or the complete new one. The temporary file is ".NAME.tmp-PID-N"
// beside `path`, created with mode 0644 less the umask and removed on
// failure. Returns nothing, or the failing step's error ("open PATH: ...",
// "write PATH: ...", "fsync PATH: ...", "rename PATH: ...").
Expected<void> writeFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace zavi::worker
