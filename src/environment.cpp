// The environment readers.
#include "environment.h"

#include <charconv>
#include <cstdlib>

#include "host_port.h"

namespace zavi {
namespace {

// Turns environment text into checked values. Every reader here looks its variable up through
// findSetting, which folds empty into unset, so the parsing behind it can count on at least one
// character. The checked readers end in one of three ways: an empty optional for no setting, a
// value, or an error from unusableSetting that quotes the text unchanged.
constexpr double kMaxSeconds = 24 * 60 * 60;

}  // namespace

const char* findSetting(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup ? lookup(name) : std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string readVariable(const char* name) {
  const char* value = findSetting({}, name);
  return value != nullptr ? std::string(value) : std::string();
}

Error unusableSetting(std::string_view name, std::string_view value, std::string_view want) {
  std::string text(name);
  text.append("=\"").append(value).append("\": ").append(want);
  return Error(std::move(text));
}

Expected<std::optional<std::chrono::milliseconds>> readSeconds(const EnvironmentLookup& lookup, const char* name,
                                                               bool allowZero) {
  const char* value = findSetting(lookup, name);
  if (value == nullptr) return std::optional<std::chrono::milliseconds>();
  std::string_view text = value;
  const std::string_view want = allowZero ? "want a number of seconds from 0 to 86400"
                                          : "want a number of seconds greater than 0, at most 86400";
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  // Text left over after the number is refused, such as "30s" or, because of the fixed format,
  // "1e3". The negated comparison also catches NaN, and the sign test catches "-0", which compares
  // equal to zero.
  if (ec != std::errc{} || end != text.data() + text.size() || !(seconds >= 0) || seconds > kMaxSeconds ||
      (!allowZero && seconds == 0) || text.front() == '-' || text.front() == '+') {
    return Unexpected(unusableSetting(name, text, want));
  }
  // Adding 0.5 before the cut rounds to the nearest millisecond: 0.0016 gives 2.1 and so 2.
  auto milliseconds = static_cast<long long>(seconds * 1000 + 0.5);
  // A tiny positive value such as 0.0004 rounds to 0, which the caller excluded, so it becomes 1.
  if (!allowZero && milliseconds == 0) milliseconds = 1;
  return std::optional<std::chrono::milliseconds>(std::chrono::milliseconds(milliseconds));
}

Expected<std::optional<std::uint64_t>> readWholeNumber(const EnvironmentLookup& lookup, const char* name,
                                                       std::uint64_t min, std::uint64_t max) {
  const char* value = findSetting(lookup, name);
  if (value == nullptr) return std::optional<std::uint64_t>();
  std::string_view text = value;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // For an unsigned target from_chars takes no minus sign, and a number too large for 64 bits sets
  // ec.
  if (ec != std::errc{} || end != text.data() + text.size() || n < min || n > max) {
    return Unexpected(unusableSetting(
        name, text, "want a whole number from " + std::to_string(min) + " to " + std::to_string(max)));
  }
  return std::optional<std::uint64_t>(n);
}

Expected<std::optional<std::size_t>> readCount(const EnvironmentLookup& lookup, const char* name, std::size_t max) {
  auto n = readWholeNumber(lookup, name, 1, max);
  if (!n) return Unexpected(n.error());
  if (!*n) return std::optional<std::size_t>();
  // The cast loses nothing, since the value is at most max, itself a size_t.
  return std::optional<std::size_t>(static_cast<std::size_t>(**n));
}

Expected<std::optional<std::string>> readListenAddress(const EnvironmentLookup& lookup, const char* name) {
  const char* value = findSetting(lookup, name);
  if (value == nullptr) return std::optional<std::string>();
  // The split serves only as a check; the caller gets the original text.
  auto split = splitHostPort(value);
  if (!split) {
    return Unexpected(
        unusableSetting(name, value, "want host:port such as 127.0.0.1:9090 (" + split.error().message + ")"));
  }
  return std::optional<std::string>(value);
}

}  // namespace zavi
