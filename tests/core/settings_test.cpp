// The operator's settings: unset keeps the plain behaviour, usable values are
// taken, anything else is refused with the variable and its value named.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "settings.h"

namespace zavi {
namespace {

using namespace std::chrono_literals;

// Stands in for the process environment, so a test needn't change the real one. It keeps the
// difference between an unset name (null) and one set to an empty text. The lookup holds this
// object's address, and the pointers it returns lead into values_, so the object must outlive
// both.
class FakeEnvironment {
 public:
  FakeEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  EnvironmentLookup lookup() const {
    return [this](const char* name) -> const char* {
      auto it = values_.find(name);
      return it == values_.end() ? nullptr : it->second.c_str();
    };
  }

 private:
  std::map<std::string, std::string> values_;
};

Settings load(const FakeEnvironment& env) {
  auto settings = loadSettings(env.lookup());
  // The message is streamed just when the check fails, so error() isn't asked of a good result. A
  // refusal is recorded and the test goes on with default settings.
  EXPECT_TRUE(settings) << settings.error().message;
  return settings ? *settings : Settings{};
}

TEST(Settings, UnsetOrEmptyKeepThePlainBehaviour) {
  // Two environments, one with nothing set and one with these variables set to an empty text, must
  // give the same settings.
  for (const FakeEnvironment& env :
       {FakeEnvironment{}, FakeEnvironment{{"ZAVI_REDIS_RESULT_SUBSCRIPTION", ""}, {"ZAVI_CORS_ORIGINS", ""},
                                           {"ZAVI_ACCESS_LOG", ""}, {"ZAVI_ADMIN_ADDRESS", ""},
                                           {"ZAVI_SHUTDOWN_TIMEOUT", ""}, {"ZAVI_HEADER_TIMEOUT", ""},
                                           {"ZAVI_IDLE_TIMEOUT", ""}, {"ZAVI_RESULT_TIMEOUT", ""},
                                           {"ZAVI_REDIS_MAX_MESSAGE_BYTES", ""}}}) {
    Settings s = load(env);
    EXPECT_EQ(s.ResultSubscription, ResultSubscriptionMode::PerUpload);
    EXPECT_EQ(s.RedisMaxMessageBytes, 1u << 20);
    EXPECT_TRUE(s.CorsOrigins.empty());
    EXPECT_FALSE(s.CorsAnyOrigin);
    EXPECT_EQ(s.AccessLog, "");
    EXPECT_EQ(s.AdminAddress, "");
    // Shutdown has a default of 30 seconds, while the three timeouts below hold no value at all,
    // which is not the same as a value of zero.
    EXPECT_EQ(s.ShutdownTimeout, 30s);
    EXPECT_FALSE(s.HeaderTimeout);
    EXPECT_FALSE(s.IdleTimeout);
    EXPECT_FALSE(s.ResultTimeout);
  }
}

TEST(Settings, TakesUsableValues) {
  Settings s = load(FakeEnvironment{{"ZAVI_REDIS_RESULT_SUBSCRIPTION", "shared"},
                                    {"ZAVI_REDIS_MAX_MESSAGE_BYTES", "4096"},
                                    {"ZAVI_CORS_ORIGINS", " https://a.example  http://b.example:8081 "},
                                    {"ZAVI_ACCESS_LOG", "stderr"},
                                    {"ZAVI_ADMIN_ADDRESS", "127.0.0.1:9090"},
                                    {"ZAVI_SHUTDOWN_TIMEOUT", "0"},
                                    {"ZAVI_HEADER_TIMEOUT", "10"},
                                    {"ZAVI_IDLE_TIMEOUT", "2.5"},
                                    {"ZAVI_RESULT_TIMEOUT", "0.001"}});
  EXPECT_EQ(s.ResultSubscription, ResultSubscriptionMode::Shared);
  EXPECT_EQ(s.RedisMaxMessageBytes, 4096u);
  // The blanks around and between the two origins are dropped, so the list holds two entries and
  // no empty one.
  EXPECT_EQ(s.CorsOrigins, (std::vector<std::string>{"https://a.example", "http://b.example:8081"}));
  EXPECT_FALSE(s.CorsAnyOrigin);
  EXPECT_EQ(s.AccessLog, "stderr");
  EXPECT_EQ(s.AdminAddress, "127.0.0.1:9090");
  // Zero is taken for the shutdown timeout, though the header, idle and result timeouts refuse it.
  EXPECT_EQ(s.ShutdownTimeout, 0ms);
  EXPECT_EQ(s.HeaderTimeout, 10s);
  // Fractions of a second are kept to the millisecond: "2.5" gives 2500 ms and "0.001" gives 1 ms.
  EXPECT_EQ(s.IdleTimeout, 2500ms);
  EXPECT_EQ(s.ResultTimeout, 1ms);

  EXPECT_EQ(load(FakeEnvironment{{"ZAVI_REDIS_RESULT_SUBSCRIPTION", "per-upload"}}).ResultSubscription,
            ResultSubscriptionMode::PerUpload);
  EXPECT_TRUE(load(FakeEnvironment{{"ZAVI_CORS_ORIGINS", "*"}}).CorsAnyOrigin);
}

struct RefusalCase {
  const char* name;
  const char* value;
  const char* error;
};

// The whole message is compared, so a change of its wording must be made here too. Words are
// matched exactly: "Shared" and " shared" are both refused. "*" is taken only on its own, and an
// origin list of blanks alone is refused although an empty one counts as unset. Forms that common
// number readers take, such as "1e3", "inf" and a leading blank, are refused for seconds.
TEST(Settings, RefusesUnusableValuesNamingVariableAndValue) {
  const RefusalCase cases[] = {
      {"ZAVI_REDIS_RESULT_SUBSCRIPTION", "Shared", "ZAVI_REDIS_RESULT_SUBSCRIPTION=\"Shared\": want \"per-upload\" or \"shared\""},
      {"ZAVI_REDIS_RESULT_SUBSCRIPTION", " shared", "ZAVI_REDIS_RESULT_SUBSCRIPTION=\" shared\": want \"per-upload\" or \"shared\""},
      {"ZAVI_REDIS_MAX_MESSAGE_BYTES", "0", "ZAVI_REDIS_MAX_MESSAGE_BYTES=\"0\": want a whole number from 1 to 536870912"},
      {"ZAVI_REDIS_MAX_MESSAGE_BYTES", "1MiB", "ZAVI_REDIS_MAX_MESSAGE_BYTES=\"1MiB\": want a whole number from 1 to 536870912"},
      {"ZAVI_CORS_ORIGINS", "example.com", "ZAVI_CORS_ORIGINS=\"example.com\": want \"*\" or origins such as https://example.com separated by spaces"},
      {"ZAVI_CORS_ORIGINS", "https://a.example/", "ZAVI_CORS_ORIGINS=\"https://a.example/\": want \"*\" or origins such as https://example.com separated by spaces"},
      {"ZAVI_CORS_ORIGINS", "* https://a.example", "ZAVI_CORS_ORIGINS=\"* https://a.example\": want \"*\" or origins such as https://example.com separated by spaces"},
      {"ZAVI_CORS_ORIGINS", "   ", "ZAVI_CORS_ORIGINS=\"   \": want \"*\" or origins separated by spaces"},
      {"ZAVI_SHUTDOWN_TIMEOUT", "-1", "ZAVI_SHUTDOWN_TIMEOUT=\"-1\": want a number of seconds from 0 to 86400"},
      {"ZAVI_SHUTDOWN_TIMEOUT", "30s", "ZAVI_SHUTDOWN_TIMEOUT=\"30s\": want a number of seconds from 0 to 86400"},
      {"ZAVI_HEADER_TIMEOUT", "0", "ZAVI_HEADER_TIMEOUT=\"0\": want a number of seconds greater than 0, at most 86400"},
      {"ZAVI_IDLE_TIMEOUT", "1e3", "ZAVI_IDLE_TIMEOUT=\"1e3\": want a number of seconds greater than 0, at most 86400"},
      {"ZAVI_RESULT_TIMEOUT", "inf", "ZAVI_RESULT_TIMEOUT=\"inf\": want a number of seconds greater than 0, at most 86400"},
      {"ZAVI_RESULT_TIMEOUT", "90000", "ZAVI_RESULT_TIMEOUT=\"90000\": want a number of seconds greater than 0, at most 86400"},
      {"ZAVI_RESULT_TIMEOUT", " 5", "ZAVI_RESULT_TIMEOUT=\" 5\": want a number of seconds greater than 0, at most 86400"},
      {"ZAVI_ADMIN_ADDRESS", "localhost", "ZAVI_ADMIN_ADDRESS=\"localhost\": want host:port such as 127.0.0.1:9090 (missing port in address)"},
      {"ZAVI_ADMIN_ADDRESS", "::1:9090", "ZAVI_ADMIN_ADDRESS=\"::1:9090\": want host:port such as 127.0.0.1:9090 (too many colons in address)"},
      {"ZAVI_ADMIN_ADDRESS", "127.0.0.1:99999", "ZAVI_ADMIN_ADDRESS=\"127.0.0.1:99999\": want host:port such as 127.0.0.1:9090 (invalid port)"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    FakeEnvironment env{{c.name, c.value}};
    auto settings = loadSettings(env.lookup());
    // Must be an ASSERT: the next line reads error(), which a successful result doesn't have.
    ASSERT_FALSE(settings);
    EXPECT_EQ(settings.error().message, c.error);
  }
}

// The readers the worker's settings use too.
TEST(EnvironmentReaders, TakeWholeNumbersInRangeAndNameTheOthers) {
  FakeEnvironment env{{"ZERO", "0"},   {"MAX", "86400000"}, {"OVER", "86400001"}, {"SIGNED", "+5"},
                      {"NEGATIVE", "-0"}, {"BLANK", " 5"},   {"EMPTY", ""}};
  // The result has two layers: the outer one tells a refusal from a reading, the inner one a
  // number from an unset name. The range includes both ends.
  auto read = [&](const char* name) { return readWholeNumber(env.lookup(), name, 0, 86'400'000); };
  EXPECT_EQ(read("ZERO")->value(), 0u);
  EXPECT_EQ(read("MAX")->value(), 86'400'000u);
  // Reached through the outer layer, so an empty or unset name counts as read without a number and
  // not as refused.
  EXPECT_FALSE(read("EMPTY")->has_value());
  EXPECT_FALSE(read("UNSET")->has_value());
  // OVER is one more than MAX. "+5" and "-0" would be in range as numbers, so it is the sign that
  // is refused, as is the blank in " 5".
  for (const char* name : {"OVER", "SIGNED", "NEGATIVE", "BLANK"}) {
    auto refused = read(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message,
              std::string(name) + "=\"" + env.lookup()(name) + "\": want a whole number from 0 to 86400000");
  }
}

}  // namespace
}  // namespace zavi
