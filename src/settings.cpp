// Reading and checking the operator's settings.
#include "settings.h"

#include <string_view>

namespace zavi {
namespace {

// Runs of blanks make no empty words, and a text of blanks alone gives an empty list.
std::vector<std::string> splitOnBlanks(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    std::size_t end = text.find_first_of(" \t");
    words.emplace_back(text.substr(0, end));
    // With no blank left, `end` is npos: substr above takes that as the rest, but remove_prefix
    // must not be given more than the size, so it gets the size instead.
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

Expected<Settings> loadSettings(const EnvironmentLookup& lookup) {
  Settings settings;

  if (const char* mode = findSetting(lookup, "ZAVI_REDIS_RESULT_SUBSCRIPTION")) {
    std::string_view text = mode;
    if (text == "shared") {
      settings.ResultSubscription = ResultSubscriptionMode::Shared;
    } else if (text != "per-upload") {
      return Unexpected(unusableSetting("ZAVI_REDIS_RESULT_SUBSCRIPTION", text, "want \"per-upload\" or \"shared\""));
    }
  }

  // The result has two layers: the outer one carries the error of an unusable value, the inner one
  // is empty when there is nothing to set, and the default of 1 MiB then stays.
  auto maxMessage = readCount(lookup, "ZAVI_REDIS_MAX_MESSAGE_BYTES", std::size_t{512} << 20);
  if (!maxMessage) return Unexpected(maxMessage.error());
  if (*maxMessage) settings.RedisMaxMessageBytes = **maxMessage;

  if (const char* origins = findSetting(lookup, "ZAVI_CORS_ORIGINS")) {
    std::vector<std::string> words = splitOnBlanks(origins);
    // The "*" counts only on its own; beside other words it goes through isOrigin below and is
    // refused.
    if (words.size() == 1 && words[0] == "*") {
      settings.CorsAnyOrigin = true;
    } else {
      for (const std::string& word : words) {
        if (!isOrigin(word)) {
          return Unexpected(unusableSetting("ZAVI_CORS_ORIGINS", origins,
                                     "want \"*\" or origins such as https://example.com separated by spaces"));
        }
      }
      // The loop above finds nothing to refuse in a value made only of blanks, so that case is
      // caught here.
      if (words.empty()) {
        return Unexpected(unusableSetting("ZAVI_CORS_ORIGINS", origins, "want \"*\" or origins separated by spaces"));
      }
      settings.CorsOrigins = std::move(words);
    }
  }

  if (const char* accessLog = findSetting(lookup, "ZAVI_ACCESS_LOG")) settings.AccessLog = accessLog;
  auto admin = readListenAddress(lookup, "ZAVI_ADMIN_ADDRESS");
  if (!admin) return Unexpected(admin.error());
  if (*admin) settings.AdminAddress = **admin;

  auto shutdown = readSeconds(lookup, "ZAVI_SHUTDOWN_TIMEOUT", true);
  if (!shutdown) return Unexpected(shutdown.error());
  if (*shutdown) settings.ShutdownTimeout = **shutdown;

  struct Wait {
    const char* name;
    std::optional<Settings::Duration>* field;
  };
  // Each entry pairs a variable with the address of its field in the local `settings`, so one loop
  // fills all three. An empty inner result is assigned as it is and leaves that wait without a
  // bound.
  for (Wait wait : {Wait{"ZAVI_HEADER_TIMEOUT", &settings.HeaderTimeout}, Wait{"ZAVI_IDLE_TIMEOUT", &settings.IdleTimeout},
                    Wait{"ZAVI_RESULT_TIMEOUT", &settings.ResultTimeout}}) {
    auto seconds = readSeconds(lookup, wait.name, false);
    if (!seconds) return Unexpected(seconds.error());
    *wait.field = *seconds;
  }
  return settings;
}

}  // namespace zavi
