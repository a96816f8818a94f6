// Range header reading: the grammar, clamping, and the corpus of Range cases
// collected from other test suites, with this server's answers.
#include "files/ranges.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "support/corpus.h"

namespace zavi::files {
namespace {

using Outcome = RangeSet::Outcome;

// A ByteRange is written as first position and length, not first and last: bytes=4-5 becomes {4,
// 2}. The corpus answers further down fill in only the outcome and the ranges, as header and size
// come from the corpus file.
struct RangeCase {
  std::string header;
  std::uint64_t size;
  Outcome outcome;
  std::vector<ByteRange> ranges;
};

TEST(RangeHeader, ReadsTheByteRangeGrammar) {
  // A suffix counts back from the end, so -3 of 10 bytes gives {7, 3} and -30 is cut to the whole
  // file. A last position past the end is cut as well: 2-99 gives {2, 8}. Numbers too large for 64
  // bits are still valid numbers, which clamp or miss the file. A range outside the file is merely
  // left out while another one fits, but a syntax fault anywhere spoils the whole header. An
  // unknown unit or an empty header means the whole file.
  const RangeCase cases[] = {
      {"bytes=0-0", 10, Outcome::Partial, {{0, 1}}},
      {"bytes=-3", 10, Outcome::Partial, {{7, 3}}},
      {"bytes=-30", 10, Outcome::Partial, {{0, 10}}},
      {"bytes=4-", 10, Outcome::Partial, {{4, 6}}},
      {"bytes=2-99", 10, Outcome::Partial, {{2, 8}}},
      {"bytes=0-1,4-5", 10, Outcome::Partial, {{0, 2}, {4, 2}}},
      {"bytes=0-1 , 4-5", 10, Outcome::Partial, {{0, 2}, {4, 2}}},
      {"bytes=,0-1,,", 10, Outcome::Partial, {{0, 2}}},
      {"Bytes=0-1", 10, Outcome::Partial, {{0, 2}}},
      {"bytes=20-,0-0", 10, Outcome::Partial, {{0, 1}}},
      {"bytes=0-99999999999999999999999", 10, Outcome::Partial, {{0, 10}}},
      {"bytes=20-", 10, Outcome::NoOverlap, {}},
      {"bytes=10-10", 10, Outcome::NoOverlap, {}},
      {"bytes=-0", 10, Outcome::NoOverlap, {}},
      {"bytes=99999999999999999999999-", 10, Outcome::NoOverlap, {}},
      {"bytes=0-0", 0, Outcome::NoOverlap, {}},
      {"bytes=-1", 0, Outcome::NoOverlap, {}},
      {"bytes=5-4", 10, Outcome::Malformed, {}},
      {"bytes=0-1,5-4", 10, Outcome::Malformed, {}},
      {"bytes=", 10, Outcome::Malformed, {}},
      {"bytes=,", 10, Outcome::Malformed, {}},
      {"bytes=-", 10, Outcome::Malformed, {}},
      {"bytes=+1-2", 10, Outcome::Malformed, {}},
      {"bytes=1-+2", 10, Outcome::Malformed, {}},
      {"bytes=1--2", 10, Outcome::Malformed, {}},
      {"bytes= 1-2", 10, Outcome::Malformed, {}},
      {"bytes=1 -2", 10, Outcome::Malformed, {}},
      {"bytes=0x1-2", 10, Outcome::Malformed, {}},
      {"=0-1", 10, Outcome::Malformed, {}},
      {"bytes 0-1", 10, Outcome::Malformed, {}},
      {"", 10, Outcome::Whole, {}},
      {"items=0-5", 10, Outcome::Whole, {}},
  };
  for (const RangeCase& c : cases) {
    const RangeSet got = readRangeHeader(c.header, c.size);
    EXPECT_EQ(got.outcome, c.outcome) << c.header << " of " << c.size;
    // The ranges are compared in order, so they must come out in the order of the header, neither
    // sorted nor merged.
    EXPECT_EQ(got.ranges, c.ranges) << c.header << " of " << c.size;
  }
}

std::string rangeList(std::size_t count, std::string_view range) {
  std::string set = "bytes=";
  // The comma goes before every range but the first: a count of 2 with 0-0 gives bytes=0-0,0-0.
  for (std::size_t i = 0; i < count; ++i) set.append(i == 0 ? "" : ",").append(range);
  return set;
}

// Only satisfiable ranges count, and the whole set is read past the limit.
TEST(RangeHeader, GivesUpOnMoreRangesThanTheLimit) {
  // The expected list has kMaxRanges entries, so it follows the constant if that changes.
  const std::vector<ByteRange> hundred(kMaxRanges, ByteRange{0, 1});
  // These rows settle which outcome wins. Ranges that miss the file do not use up the limit, so a
  // header with more than kMaxRanges of them is still NoOverlap. A syntax fault after the limit
  // has been passed still gives Malformed, so reading may not stop early at TooMany.
  const RangeCase cases[] = {
      {rangeList(kMaxRanges, "0-0"), 10, Outcome::Partial, hundred},
      {rangeList(kMaxRanges, "0-0") + ",20-,-0", 10, Outcome::Partial, hundred},
      {rangeList(kMaxRanges + 1, "0-0"), 10, Outcome::TooMany, {}},
      {rangeList(200000, "0-0"), 10, Outcome::TooMany, {}},
      {rangeList(kMaxRanges + 1, "0-0") + ",5-4", 10, Outcome::Malformed, {}},
      {rangeList(kMaxRanges + 1, "20-"), 10, Outcome::NoOverlap, {}},
  };
  for (const RangeCase& c : cases) {
    const RangeSet got = readRangeHeader(c.header, c.size);
    // The longest header here runs to about 800,000 characters, so only its start goes into the
    // message.
    EXPECT_EQ(got.outcome, c.outcome) << c.header.substr(0, 40) << " of " << c.size;
    EXPECT_EQ(got.ranges, c.ranges) << c.header.substr(0, 40) << " of " << c.size;
  }
  // The third argument replaces the default limit and is inclusive: two ranges pass with a limit
  // of 2, a third does not.
  EXPECT_EQ(readRangeHeader("bytes=0-0,2-2", 10, 2).outcome, Outcome::Partial);
  EXPECT_EQ(readRangeHeader("bytes=0-0,2-2,4-4", 10, 2).outcome, Outcome::TooMany);
}

TEST(RangeHeader, SumsLengthsWithoutWrapping) {
  // Overlapping bytes are counted once for each range, so this is 5 + 4 and not the 7 bytes
  // covered.
  EXPECT_EQ(sumRangeLengths({{0, 5}, {3, 4}}), 9u);
  // Plain 64-bit addition would wrap round to 1 here, making a huge request look tiny. The sum has
  // to stop at the largest value instead.
  EXPECT_EQ(sumRangeLengths({{0, ~0ull}, {0, 2}}), ~0ull);
}

// The JSON-quoted strings of the corpus hold only simple escapes.
std::string decodeJsonString(const std::string& quoted) {
  std::string out;
  // Starting at 1 and stopping before the last character leaves out the surrounding quotes.
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] != '\\') {
      out += quoted[i];
      continue;
    }
    const char e = quoted[++i];
    // Apart from t and n, the escaped character stands for itself, which covers the quote and the
    // backslash.
    out += e == 't' ? '\t' : e == 'n' ? '\n' : e;
  }
  return out;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, '\t')) fields.push_back(field);
  // getline reports no field after a final tab, so an empty last column has to be added by hand: a
  // line of "a" and one tab gives two fields.
  if (!line.empty() && line.back() == '\t') fields.emplace_back();
  return fields;
}

// This server's answer to each corpus row. Where the corpus's RFC reading
// leaves a choice, the server's own rules decide: white space inside a range,
// a last position before the first and other syntax faults are malformed
// (416); a unit other than bytes and an empty value leave the header unused;
// range lengths count after clamping to the file.
const std::map<std::string, RangeCase> kCorpusAnswers = {
    {"range-001", {"", 0, Outcome::Partial, {{9, 13}}}},
    {"range-002", {"", 0, Outcome::Partial, {{11, 6}}}},
    {"range-003", {"", 0, Outcome::Partial, {{11, 8}}}},
    {"range-004", {"", 0, Outcome::Malformed, {}}},
    {"range-005", {"", 0, Outcome::Partial, {{4, 9}}}},
    {"range-006", {"", 0, Outcome::Partial, {{4, 9}}}},
    {"range-007", {"", 0, Outcome::Malformed, {}}},
    {"range-008", {"", 0, Outcome::Malformed, {}}},
    {"range-009", {"", 0, Outcome::Malformed, {}}},
    {"range-010", {"", 0, Outcome::Whole, {}}},
    {"range-011", {"", 0, Outcome::Partial, {{0, 6}, {15, 28}}}},
    {"range-012", {"", 0, Outcome::Partial, {{0, 6}, {15, 28}}}},
    {"range-013", {"", 0, Outcome::Partial, {{0, 6}}}},
    {"range-014", {"", 0, Outcome::Malformed, {}}},
    {"range-015", {"", 0, Outcome::Malformed, {}}},
    {"range-016", {"", 0, Outcome::Malformed, {}}},
    {"range-017", {"", 0, Outcome::Malformed, {}}},
    {"range-018", {"", 0, Outcome::Malformed, {}}},
    {"range-019", {"", 0, Outcome::Malformed, {}}},
    {"range-020", {"", 0, Outcome::Malformed, {}}},
    {"range-021", {"", 0, Outcome::Malformed, {}}},
    {"range-022", {"", 0, Outcome::NoOverlap, {}}},
    {"range-023", {"", 0, Outcome::NoOverlap, {}}},
    {"range-024", {"", 0, Outcome::Malformed, {}}},
    {"range-025", {"", 0, Outcome::Malformed, {}}},
    {"range-026", {"", 0, Outcome::NoOverlap, {}}},
    {"range-027", {"", 0, Outcome::NoOverlap, {}}},
    {"range-028", {"", 0, Outcome::Partial, {{0, 500}}}},
    {"range-029", {"", 0, Outcome::Partial, {{0, 200}}}},
    {"range-030", {"", 0, Outcome::Partial, {{40, 41}}}},
    {"range-031", {"", 0, Outcome::Partial, {{600, 400}}}},
    {"range-032", {"", 0, Outcome::Partial, {{400, 600}}}},
    {"range-033", {"", 0, Outcome::Partial, {{0, 1000}}}},
    {"range-034", {"", 0, Outcome::Partial, {{0, 1}}}},
    {"range-035", {"", 0, Outcome::Partial, {{999, 1}}}},
    {"range-036", {"", 0, Outcome::Partial, {{40, 41}, {81, 10}, {999, 1}}}},
    {"range-037", {"", 0, Outcome::Partial, {{0, 200}}}},
    {"range-038", {"", 0, Outcome::Whole, {}}},
    {"range-039", {"", 0, Outcome::Partial, {{0, 5}, {90, 10}, {5, 71}, {100, 50}, {101, 2}}}},
    {"range-040", {"", 0, Outcome::Partial, {{149, 1}, {20, 81}, {0, 2}, {101, 20}}}},
};

TEST(RangeHeader, AnswersTheRangeCorpus) {
  std::ifstream file(test::corpusPath("http-range") + "/range-cases.tsv");
  ASSERT_TRUE(file) << "corpus missing";
  std::string line;
  std::getline(file, line);  // column names
  size_t rows = 0;
  while (std::getline(file, line)) {
    const std::vector<std::string> f = splitTabs(line);
    // Field 0 is the row's name, field 4 the file size and field 5 the quoted header, so fewer
    // than six fields would be read out of bounds below.
    ASSERT_GE(f.size(), 6u) << line;
    const auto answer = kCorpusAnswers.find(f[0]);
    // A corpus row without an answer stops the test here, before the iterator is used. A new row
    // therefore needs its entry in kCorpusAnswers.
    ASSERT_NE(answer, kCorpusAnswers.end()) << "no answer for " << f[0];
    const RangeSet got = readRangeHeader(decodeJsonString(f[5]), std::stoull(f[4]));
    EXPECT_EQ(got.outcome, answer->second.outcome) << f[0] << " " << f[5];
    EXPECT_EQ(got.ranges, answer->second.ranges) << f[0] << " " << f[5];
    ++rows;
  }
  // The lookup above catches rows without answers; this count catches answers whose row is no
  // longer in the file.
  EXPECT_EQ(rows, kCorpusAnswers.size());
}

// Rows whose sums decide between 206 and the whole file.
TEST(RangeHeader, CountsOverlappingCorpusRangesAfterClamping) {
  // The parts are 5 + 10 + 71 + 50 + 2. The range 100-199 counts 50 bytes after clamping;
  // unclamped it would count 100 and lift the sum to 188, above the file's 150 bytes.
  EXPECT_EQ(sumRangeLengths(readRangeHeader("bytes=0-4,90-99,5-75,100-199,101-102", 150).ranges), 138u);
  // The parts are 1 + 81 + 2 + 20, with the suffix -1 read as the single byte at 149.
  EXPECT_EQ(sumRangeLengths(readRangeHeader("bytes=-1,20-100,0-1,101-120", 150).ranges), 104u);
}

}  // namespace
}  // namespace zavi::files
