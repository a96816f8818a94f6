// The JSON reader against JSONTestSuite's parsing cases: every text the
// grammar accepts passes the syntax check, every text it rejects fails it,
// and the cases the grammar leaves open get the outcome this reader chose.
#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/json_reader.h"
#include "backend/messages.h"
#include "support/corpus.h"

namespace zavi::backend {
namespace {

std::map<std::string, std::string> readSuite() {
  std::map<std::string, std::string> files;
  const std::string suiteDir = test::corpusPath("json-test-suite") + "/test_parsing";
  DIR* dir = opendir(suiteDir.c_str());
  if (!dir) return files;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() < 6 || name.substr(name.size() - 5) != ".json") continue;
    std::ifstream in(suiteDir + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[name] = bytes.str();
  }
  closedir(dir);
  return files;
}

bool isSyntaxError(const std::string& message) {
  return message == kUnexpectedEndOfJson || message.rfind("invalid character ", 0) == 0;
}

// What decodeResult says about a file: "" when it reads cleanly, else the
// error text.
std::string decodeOutcome(const std::string& bytes) {
  Result result;
  Expected<void> outcome = decodeResult(bytes, result);
  return outcome ? "" : outcome.error().message;
}

TEST(JsonCorpus, AcceptsEveryWellFormedText) {
  const auto files = readSuite();
  int count = 0;
  for (const auto& [name, bytes] : files) {
    if (name.rfind("y_", 0) != 0) continue;
    ++count;
    EXPECT_TRUE(checkJsonSyntax(bytes)) << name << ": " << checkJsonSyntax(bytes).error().message;
    const std::string outcome = decodeOutcome(bytes);
    EXPECT_TRUE(outcome.empty() || outcome.rfind("json: cannot unmarshal ", 0) == 0) << name << ": " << outcome;
  }
  EXPECT_EQ(count, 95);
}

TEST(JsonCorpus, RejectsEveryMalformedText) {
  const auto files = readSuite();
  int count = 0;
  for (const auto& [name, bytes] : files) {
    if (name.rfind("n_", 0) != 0) continue;
    ++count;
    const std::string outcome = decodeOutcome(bytes);
    EXPECT_TRUE(isSyntaxError(outcome)) << name << ": " << outcome;
    EXPECT_FALSE(checkJsonSyntax(bytes)) << name;
  }
  EXPECT_EQ(count, 188);
}

TEST(JsonCorpus, DecidesTheOpenCases) {
  // Texts that are not UTF-8 at all (UTF-16) and a UTF-8 byte order mark
  // are rejected at their first byte; everything else is well-formed:
  // bad UTF-8 and lone surrogates in strings become U+FFFD, huge numbers
  // are only checked, and nesting has no limit.
  const std::map<std::string, std::string> rejected = {
      {"i_string_UTF-16LE_with_BOM.json", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"i_string_utf16BE_no_BOM.json", "invalid character '\\x00' looking for beginning of value"},
      {"i_string_utf16LE_no_BOM.json", "invalid character '\\x00' looking for beginning of value"},
      {"i_structure_UTF-8_BOM_empty_object.json", "invalid character '\xc3\xaf' looking for beginning of value"},
  };
  const auto files = readSuite();
  int count = 0;
  for (const auto& [name, bytes] : files) {
    if (name.rfind("i_", 0) != 0) continue;
    ++count;
    const std::string outcome = decodeOutcome(bytes);
    if (auto it = rejected.find(name); it != rejected.end()) {
      EXPECT_EQ(outcome, it->second) << name;
    } else {
      EXPECT_FALSE(isSyntaxError(outcome)) << name << ": " << outcome;
    }
  }
  EXPECT_EQ(count, 35);
}

TEST(JsonCorpus, ReplacesBadTextInsideStringsWithReplacementCharacters) {
  const std::string r = "\xef\xbf\xbd";
  const std::map<std::string, std::string> decoded = {
      {"i_string_UTF-8_invalid_sequence.json", "\xe6\x97\xa5\xd1\x88" + r},
      {"i_string_UTF8_surrogate_U+D800.json", r + r + r},
      {"i_string_invalid_utf-8.json", r},
      {"i_string_iso_latin_1.json", r},
      {"i_string_lone_utf8_continuation_byte.json", r},
      {"i_string_not_in_unicode_range.json", r + r + r + r},
      {"i_string_overlong_sequence_2_bytes.json", r + r},
      {"i_string_overlong_sequence_6_bytes.json", r + r + r + r + r + r},
      {"i_string_overlong_sequence_6_bytes_null.json", r + r + r + r + r + r},
      {"i_string_truncated-utf-8.json", r + r},
      {"i_string_1st_surrogate_but_2nd_missing.json", r},
      {"i_string_1st_valid_surrogate_2nd_invalid.json", r + "\xe1\x88\xb4"},
      {"i_string_incomplete_surrogate_and_escape_valid.json", r + "\n"},
      {"i_string_incomplete_surrogate_pair.json", r + "a"},
      {"i_string_incomplete_surrogates_escape_valid.json", r + r + "\n"},
      {"i_string_invalid_lonely_surrogate.json", r},
      {"i_string_invalid_surrogate.json", r + "abc"},
      {"i_string_inverted_surrogates_U+1D11E.json", r + r},
      {"i_string_lone_second_surrogate.json", r},
  };
  const auto files = readSuite();
  for (const auto& [name, text] : decoded) {
    auto it = files.find(name);
    ASSERT_NE(it, files.end()) << name;
    // Each of these is a one-element array of strings: read it as errors.
    Result result;
    ASSERT_TRUE(decodeResult("{\"errors\":" + it->second + "}", result)) << name;
    ASSERT_TRUE(result.Errors && result.Errors->size() == 1) << name;
    EXPECT_EQ(result.Errors->front(), text) << name;
  }
}

}  // namespace
}  // namespace zavi::backend
