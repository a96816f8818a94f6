// The backend's verdict on one task, as the result message carries it and
// the result page shows it. A failure of the upload flow itself is reported
// the same way (Success false, the failing step's message as the only
// error).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zavi::backend {

// `Errors` tells "no list" (std::nullopt, written as null) from an empty list
// (written as []).
struct Result {
  std::string Id;
  bool Success = false;
  std::optional<std::vector<std::string>> Errors;

  friend bool operator==(const Result&, const Result&) = default;
};

}  // namespace zavi::backend
