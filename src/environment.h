// Reading settings from the environment, by the rules both programs follow:
// an unset variable and an empty one are the same, a value is taken exactly
// as given (never trimmed), and a checked setting that cannot be used is
// refused with one line naming the variable and its value:
//   ZAVI_HEADER_TIMEOUT="soon": want a number of seconds greater than 0, at most 86400
// The program then stops at start with exit status 2.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "expected.h"

namespace zavi {

// Looks up an environment variable: its value, or nullptr when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// The value of `name` from `lookup` (the process environment when `lookup`
// is empty), or nullptr when it is unset or empty.
const char* findSetting(const EnvironmentLookup& lookup, const char* name);

// The value of `name` in the process environment exactly as given; "" when
// unset.
std::string readVariable(const char* name);

// The error for a setting that cannot be used: `NAME="VALUE": WANT`.
Error unusableSetting(std::string_view name, std::string_view value, std::string_view want);

// The checked readers. Each returns nothing for an unset or empty variable
// and an unusableSetting error for a value that cannot be used.

// A number of seconds, whole or decimal ("30", "2.5"), at most a day;
// `allowZero` lets 0 through.
Expected<std::optional<std::chrono::milliseconds>> readSeconds(const EnvironmentLookup& lookup, const char* name,
                                                               bool allowZero);
// A whole number from `min` to `max`, in decimal digits alone.
Expected<std::optional<std::uint64_t>> readWholeNumber(const EnvironmentLookup& lookup, const char* name,
                                                       std::uint64_t min, std::uint64_t max);
// A whole number from 1 to `max`.
Expected<std::optional<std::size_t>> readCount(const EnvironmentLookup& lookup, const char* name, std::size_t max);
// An address to listen on, "host:port" by splitHostPort's rule, as given.
// The refusal adds the rule's reason: `ZAVI_ADMIN_ADDRESS="localhost": want
// host:port such as 127.0.0.1:9090 (missing port in address)`.
Expected<std::optional<std::string>> readListenAddress(const EnvironmentLookup& lookup, const char* name);

}  // namespace zavi
