// Reading a JSON text into a flat record of string, boolean and
// list-of-string fields, in one pass over the bytes.
//
// The reader checks the whole text for well-formedness while it fills the
// fields, and a syntax error anywhere wins over everything else: the caller
// then stores nothing. Nested values that no field wants are skipped with an
// explicit stack, so depth costs one byte of memory per level and never
// recursion. Numbers are only checked, never converted: no field holds one.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "expected.h"

namespace zavi::backend {

inline constexpr std::string_view kUnexpectedEndOfJson = "unexpected end of JSON input";

// One field of the record being read: its key and where its value goes.
struct JsonField {
  using StringList = std::optional<std::vector<std::string>>;

  std::string_view key;  // lower-case key, e.g. "mime_type"
  std::variant<std::string*, bool*, StringList*> target;
};

struct JsonReadOutcome {
  // Set when the text is not well-formed JSON; the targets then hold
  // nothing meaningful.
  std::optional<Error> syntaxError;
  // The first value of the wrong JSON type, e.g. "json: cannot unmarshal
  // number into Result field id of type string".
  std::optional<Error> typeMismatch;
  // Bit i is set when fields[i] was assigned (a null list counts, a null
  // string or boolean does not).
  std::uint32_t assigned = 0;
};

// Reads `text` into `fields` (at most 32) of the record named `recordName`.
// The text must be one JSON value with optional blanks around it. An object
// fills the fields whose keys match exactly, else without regard to letter
// case (ASCII, plus U+017F for "s" and U+212A for "k"); other keys are
// skipped. A null text assigns nothing. Any other kind of text is a type
// mismatch "... into <recordName> of type object". Strings are decoded
// (escapes, surrogate pairs; lone surrogates and each byte that is not
// well-formed UTF-8 become U+FFFD). A target is written only where the
// outcome's `assigned` says so, and a repeated key overwrites the earlier
// value.
JsonReadOutcome readJsonRecord(std::string_view text, std::string_view recordName,
                               std::span<const JsonField> fields);

// Checks only that `text` is one well-formed JSON value; returns the same
// syntax error readJsonRecord would.
Expected<void> checkJsonSyntax(std::string_view text);

}  // namespace zavi::backend
