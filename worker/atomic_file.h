// Publishing a processed image into the target folder all at once.
//
// The front end serves the target folder as it is, so a reader must never see
// half an image: the bytes go to a hidden temporary file in the same folder,
// are flushed to disk, and the file is then renamed over the final name.
// A worker killed while writing leaves its temporary file behind, where
// "/i/" would serve it; the name says which worker wrote it, so the next run
// of that worker removes it at start. Temporary names begin with "." and
// hold ".", so they never look like an Id.
#pragma once

#include <string>
#include <string_view>

#include "expected.h"

namespace zavi::worker {

// Writes `bytes` to `path` atomically: readers see either the previous file
// (or none) or the complete new one. The temporary file is
// ".NAME.tmp-WORKER-PID-N" beside `path`, WORKER being `workerName` with
// every byte other than letters, digits, "_", "." and "-" written as "%XX"
// (a long name is shortened and completed by a hash), created with mode
// 0644 less the umask and removed on failure. Returns nothing, or the
// failing step's error ("open PATH: ...", "write PATH: ...",
// "fsync PATH: ...", "rename PATH: ...").
Expected<void> writeFileAtomically(const std::string& path, std::string_view bytes,
                                   std::string_view workerName);

// Removes from `folder` (empty: the working directory) the temporary files
// writeFileAtomically made for `workerName`, left by an earlier run that
// was killed while writing; files of other workers stay. Returns how many
// were removed, or the error of reading the folder.
Expected<int> removeLeftoverTemporaryFiles(const std::string& folder, std::string_view workerName);

}  // namespace zavi::worker
