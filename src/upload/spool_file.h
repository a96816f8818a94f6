// Spool files: where a form's file part goes once it no longer fits the
// form's memory budget.
//
// A spool file is "multipart-" and nine decimal digits in the spool folder,
// created exclusively (a name that exists is never reused, so no one else's
// file is written through) and readable by the owner only. Its path is put
// on the request's list of temporary files the moment the file exists,
// before a byte is written, so the server removes it on every way out of the
// request, also when the client goes away mid-body or a write fails.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.h"
#include "file_descriptor.h"

namespace zavi::upload {

// The folder spool files go to: `chosen` when it is not empty, else the
// environment's TMPDIR when set and not empty, else "/tmp".
std::string spoolFolder(const std::string& chosen);

// One open spool file. Move-only; the destructor closes a file still open
// (the file itself stays for the request's cleanup to remove).
class SpoolFile {
 public:
  // Creates a fresh spool file in `folder` (drawing a new name on a clash)
  // and appends its path to `temporaryFiles`. Error: the file system's
  // "open PATH: reason" for the last name tried.
  static Expected<SpoolFile> create(const std::string& folder, std::vector<std::string>& temporaryFiles);

  SpoolFile() = default;

  bool isOpen() const { return fd_.isOpen(); }
  // The file's path; kept after close().
  const std::string& path() const { return path_; }

  // Appends all of `bytes`. Error: "write PATH: reason".
  Expected<void> write(std::string_view bytes);

  // Closes the file, reporting what close(2) reports: on some file systems
  // a write's failure shows only there. Error: "close PATH: reason".
  Expected<void> close();

 private:
  SpoolFile(FileDescriptor fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  FileDescriptor fd_;
  std::string path_;
};

}  // namespace zavi::upload
