// Reading and checking the operator's settings.
#include "settings.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace zavi {
namespace {

constexpr double kMaxSeconds = 24 * 60 * 60;

const char* lookUp(const EnvironmentLookup& lookup, const char* name) {
  const char* value = lookup ? lookup(name) : std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Error unusable(const char* name, std::string_view value, std::string_view want) {
  std::string text = name;
  text.append("=\"").append(value).append("\": ").append(want);
  return Error(std::move(text));
}

std::vector<std::string> splitOnBlanks(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    std::size_t end = text.find_first_of(" \t");
    words.emplace_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return words;
}

// "scheme://host" or "scheme://host:port", as a browser sends it in an
// Origin header: lower-case http or https, no path, no trailing "/".
bool isOrigin(std::string_view origin) {
  std::size_t afterScheme;
  if (origin.starts_with("https://")) {
    afterScheme = 8;
  } else if (origin.starts_with("http://")) {
    afterScheme = 7;
  } else {
    return false;
  }
  std::string_view authority = origin.substr(afterScheme);
  if (authority.empty()) return false;
  for (char c : authority) {
    if (c == '/' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) <= ' ') return false;
  }
  return true;
}

}  // namespace

Expected<std::optional<Settings::Duration>> readSeconds(const EnvironmentLookup& lookup, const char* name,
                                                        bool allowZero) {
  const char* value = lookUp(lookup, name);
  if (value == nullptr) return std::optional<Settings::Duration>();
  std::string_view text = value;
  const std::string_view want = allowZero ? "want a number of seconds from 0 to 86400"
                                          : "want a number of seconds greater than 0, at most 86400";
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::fixed);
  if (ec != std::errc{} || end != text.data() + text.size() || !(seconds >= 0) || seconds > kMaxSeconds ||
      (!allowZero && seconds == 0) || text.front() == '-' || text.front() == '+') {
    return Unexpected(unusable(name, text, want));
  }
  auto milliseconds = static_cast<long long>(seconds * 1000 + 0.5);
  if (!allowZero && milliseconds == 0) milliseconds = 1;
  return std::optional<Settings::Duration>(Settings::Duration(milliseconds));
}

Expected<std::optional<std::size_t>> readCount(const EnvironmentLookup& lookup, const char* name, std::size_t max) {
  const char* value = lookUp(lookup, name);
  if (value == nullptr) return std::optional<std::size_t>();
  std::string_view text = value;
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n == 0 || n > max) {
    return Unexpected(unusable(name, text, "want a whole number from 1 to " + std::to_string(max)));
  }
  return std::optional<std::size_t>(n);
}

Expected<Settings> loadSettings(const EnvironmentLookup& lookup) {
  Settings settings;

  if (const char* mode = lookUp(lookup, "ZAVI_REDIS_RESULT_SUBSCRIPTION")) {
    std::string_view text = mode;
    if (text == "shared") {
      settings.ResultSubscription = ResultSubscriptionMode::Shared;
    } else if (text != "per-upload") {
      return Unexpected(unusable("ZAVI_REDIS_RESULT_SUBSCRIPTION", text, "want \"per-upload\" or \"shared\""));
    }
  }

  auto maxMessage = readCount(lookup, "ZAVI_REDIS_MAX_MESSAGE_BYTES", std::size_t{512} << 20);
  if (!maxMessage) return Unexpected(maxMessage.error());
  if (*maxMessage) settings.RedisMaxMessageBytes = **maxMessage;

  if (const char* origins = lookUp(lookup, "ZAVI_CORS_ORIGINS")) {
    std::vector<std::string> words = splitOnBlanks(origins);
    if (words.size() == 1 && words[0] == "*") {
      settings.CorsAnyOrigin = true;
    } else {
      for (const std::string& word : words) {
        if (!isOrigin(word)) {
          return Unexpected(unusable("ZAVI_CORS_ORIGINS", origins,
                                     "want \"*\" or origins such as https://example.com separated by spaces"));
        }
      }
      if (words.empty()) {
        return Unexpected(unusable("ZAVI_CORS_ORIGINS", origins, "want \"*\" or origins separated by spaces"));
      }
      settings.CorsOrigins = std::move(words);
    }
  }

  if (const char* accessLog = lookUp(lookup, "ZAVI_ACCESS_LOG")) settings.AccessLog = accessLog;
  if (const char* admin = lookUp(lookup, "ZAVI_ADMIN_ADDRESS")) settings.AdminAddress = admin;

  auto shutdown = readSeconds(lookup, "ZAVI_SHUTDOWN_TIMEOUT", true);
  if (!shutdown) return Unexpected(shutdown.error());
  if (*shutdown) settings.ShutdownTimeout = **shutdown;

  struct Wait {
    const char* name;
    std::optional<Settings::Duration>* field;
  };
  for (Wait wait : {Wait{"ZAVI_HEADER_TIMEOUT", &settings.HeaderTimeout}, Wait{"ZAVI_IDLE_TIMEOUT", &settings.IdleTimeout},
                    Wait{"ZAVI_RESULT_TIMEOUT", &settings.ResultTimeout}}) {
    auto seconds = readSeconds(lookup, wait.name, false);
    if (!seconds) return Unexpected(seconds.error());
    *wait.field = *seconds;
  }
  return settings;
}

}  // namespace zavi
