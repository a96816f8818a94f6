// The bytes of one uploaded file part, as the form reader hands them to
// storage: held in memory while they fit the form's memory budget, else in
// a spooled temporary file that the server removes when the request ends.
#pragma once

#include <cstdint>
#include <string>

namespace zavi::upload {

struct PartBody {
  std::string inMemory;   // the part's bytes, when spoolPath is empty
  std::string spoolPath;  // temporary file holding the part's bytes, else ""
  std::uint64_t size = 0; // number of bytes in the part

  bool isSpooled() const { return !spoolPath.empty(); }
};

}  // namespace zavi::upload
