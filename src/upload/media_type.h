// Media types with parameters, as a request's Content-Type and a part's
// Content-Disposition carry them, and the rule that takes a form's boundary
// out of the request's Content-Type.
//
// Type and parameter names are matched in any case, values may be quoted,
// RFC 2231 extended values ("name*=utf-8''...", continuations "name*0",
// "name*1*") are decoded, and a parameter given twice makes the whole value
// malformed: two readers must never pick different boundaries from one
// header. The number of parameters is bounded, since each one is checked
// against all before it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.h"

namespace zavi::upload {

inline constexpr std::string_view kNotMultipartMessage = "request Content-Type isn't multipart/form-data";
inline constexpr std::string_view kMissingBoundaryMessage = "no multipart boundary param in Content-Type";

// Real media types and dispositions carry a handful of parameters (an RFC
// 2231 continuation of a long file name a few more); a value with more is
// refused with kTooManyParametersMessage rather than read.
inline constexpr std::size_t kMaxMediaTypeParameters = 100;
inline constexpr std::string_view kTooManyParametersMessage = "mime: too many parameters";

// A media type with its parameters. `type` and parameter names are
// lower-cased; values are unquoted (and RFC 2231 extended values decoded).
struct MediaType {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  // The value of parameter `name` (lower case), or nullptr.
  const std::string* param(std::string_view name) const;
};

// Parses "type/subtype; name=value; name=\"quoted\"" (a bare "type" is
// accepted too, as dispositions have no subtype). Fails with a "mime: ..."
// text on anything malformed, including a parameter given twice;
// kTooManyParametersMessage past kMaxMediaTypeParameters parameters. An
// extended value in a charset other than US-ASCII or UTF-8, or one that
// cannot be decoded, is dropped; it does not fail the whole value.
Expected<MediaType> parseMediaType(std::string_view text);

// The boundary named by a request's Content-Type value. Errors:
// kNotMultipartMessage when the value is empty, malformed or another type;
// kMissingBoundaryMessage when it has no boundary parameter. An empty
// boundary parameter is returned as is (reading then fails).
Expected<std::string> findBoundary(std::string_view contentType);

}  // namespace zavi::upload
