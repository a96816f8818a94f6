// The description of one stored upload: its Id and the media type sniffed
// from its bytes. It is what storage hands to the upload flow and what the
// task message carries to the backend.
#pragma once

#include <string>

namespace zavi::backend {

struct Image {
  std::string Id;
  std::string MimeType;
};

}  // namespace zavi::backend
