// Directory reading with readdir and the listing's HTML.
#include "files/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "file_descriptor.h"
#include "http/escaping.h"
#include "system_error.h"

namespace zavi::files {

Expected<std::vector<ListingEntry>> readDirectory(int fd, const std::string& path) {
  // fdopendir takes over the descriptor it is given; a duplicate keeps the
  // caller's one open.
  FileDescriptor own(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own.isOpen()) return Unexpected(systemError("readdir", path, errno));
  DIR* dir = fdopendir(own.get());
  if (dir == nullptr) return Unexpected(systemError("readdir", path, errno));
  own.release();  // the DIR holds it now
  // The duplicate shares the file offset; start from the first entry even if
  // the descriptor was read before.
  rewinddir(dir);
  std::vector<ListingEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir);
    if (entry == nullptr) {
      const int err = errno;
      closedir(dir);
      if (err != 0) return Unexpected(systemError("readdir", path, err));
      return entries;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDirectory = fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDirectory});
  }
}

std::string formatDirectoryListing(std::vector<ListingEntry> entries) {
  std::sort(entries.begin(), entries.end(),
            [](const ListingEntry& a, const ListingEntry& b) { return a.name < b.name; });
  std::string body = "<pre>\n";
  for (ListingEntry& entry : entries) {
    if (entry.isDirectory) entry.name += '/';
    const std::string_view firstSegment = std::string_view(entry.name).substr(0, entry.name.find('/'));
    body += "<a href=\"";
    if (firstSegment.find(':') != std::string_view::npos) body += "./";
    body += http::escapePath(entry.name);
    body += "\">";
    body += http::escapeHtml(entry.name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  return body;
}

}  // namespace zavi::files
