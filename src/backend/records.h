// The two records that travel between the front end and the processing
// backend: the description of one stored upload (the task) and the backend's
// verdict on it (the result). They are plain data shared by storage, the
// upload flow, the result page and the message codec.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zavi::backend {

// One stored upload: its 6-character Id and the sniffed media type.
struct Image {
  std::string Id;
  std::string MimeType;

  friend bool operator==(const Image&, const Image&) = default;
};

// The verdict on one task. `Errors` tells "no list" (std::nullopt, written as
// null) from an empty list (written as []).
struct Result {
  std::string Id;
  bool Success = false;
  std::optional<std::vector<std::string>> Errors;

  friend bool operator==(const Result&, const Result&) = default;
};

}  // namespace zavi::backend
