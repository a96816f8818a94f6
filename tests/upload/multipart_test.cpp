// The form reader against in-memory bodies delivered in chunks of many sizes:
// content kept byte for byte across split boundaries, the exact error texts,
// the memory budget with spooling, the spool folder, and the request's
// Content-Type rules.
#include "upload/multipart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "memory_body.h"
#include "upload/media_type.h"
#include "upload/spool_file.h"

namespace zavi::upload {
namespace {

using test::MemoryBody;
using test::drive;

// Size 1 splits the body at every position, so a boundary line and a header's line end each arrive
// in pieces. The small odd sizes move the split points from one delimiter to the next, and the
// largest lets one read fill whatever buffer the reader offers.
constexpr std::size_t kChunkSizes[] = {1, 2, 3, 5, 7, 13, 64, 4096, 1 << 20};

// The boundary is fixed to "B", the one readBody passes to readForm. Both names go between quotes
// unescaped, so a quote or a line end in them would change the header. The last CRLF already
// belongs to the next delimiter, so a body built from parts still needs "--B--" after it.
std::string filePart(std::string_view name, std::string_view fileName, std::string_view content) {
  std::string part = "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
                     std::string(fileName) + "\"\r\nContent-Type: image/png\r\n\r\n";
  return part + std::string(content) + "\r\n";
}

// With neither a filename nor a Content-Type, the reader takes this part as a value. A
// Content-Type alone would make it a file, as the table in TellsFileFromFieldParts shows.
std::string fieldPart(std::string_view name, std::string_view value) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
         "\r\n";
}

// What a part built by filePart or fieldPart costs of the form's allowance
// before its content: its header section (from the line after the boundary
// line to the empty line, inclusive) and, as a kept part, its names and
// bookkeeping.
std::uint64_t chargeOf(std::string_view part, std::string_view name, std::string_view fileName = "") {
  // Skips the boundary line, which is not charged. For fieldPart("a", "") the section runs from
  // offset 5 to 49, so the result is 44 header bytes plus kPartBookkeepingBytes plus 1 for the
  // name.
  const std::size_t headersBegin = part.find("\r\n") + 2;
  // The first empty line ends the headers, so empty lines inside the content do not matter. The 4
  // takes in the last header's line end and the empty line itself.
  const std::size_t headersEnd = part.find("\r\n\r\n") + 4;
  return headersEnd - headersBegin + kPartBookkeepingBytes + name.size() + fileName.size();
}

// A file that cannot be opened reads as an empty string. Callers compare with content that is not
// empty, so a missing spool file still fails the test.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The list of spool files stands beside the form and not in it, because it has to be readable when
// the form is an error.
struct Outcome {
  Expected<Form> form;
  std::vector<std::string> temporaryFiles;
};

// Runs readForm to its end before returning, since the task works on the local reader and on the
// outcome's own list. The empty Form is a placeholder until the result is assigned. A given
// failure replaces the clean end once the whole body has been delivered.
Outcome readBody(std::string body, std::size_t chunk = 1 << 20, const FormOptions& options = {},
                 std::optional<Error> failure = std::nullopt) {
  MemoryBody reader(std::move(body), chunk, std::move(failure));
  Outcome outcome{Form{}, {}};
  outcome.form = drive(readForm(reader, "B", outcome.temporaryFiles, options));
  return outcome;
}

class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zavi-multipart-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // Removes the contents too, so a test may leave spool files behind in the folder.
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(FormReader, ReadsPartsByteForByte) {
  // The explicit length is needed because the literal starts with a NUL, at which a plain
  // conversion would stop. Its 20 bytes are the 19 written ones and the literal's own terminator.
  // "\r\n--BB" is the delimiter with one more letter and has to stay content, and the closing
  // "\r\n--" stands directly before the real delimiter.
  const std::string binary = std::string("\0\r\n-\r\n--\r\n--A\r\n--BB", 20) + std::string(70000, 'z') + "\r\n--";
  const std::string body = fieldPart("title", "hello") + filePart("file", "a.png", binary) +
                           filePart("file", "b.png", "") + fieldPart("note", "") + "--B--\r\n";
  // The result must not depend on where the stream is split, so the same checks run for each size.
  for (std::size_t chunk : kChunkSizes) {
    SCOPED_TRACE(chunk);
    Outcome outcome = readBody(body, chunk);
    ASSERT_TRUE(outcome.form) << outcome.form.error().message;
    const Form& form = *outcome.form;
    // Values and files are separate lists, each in body order, so "note" comes second here
    // although two file parts stand between the fields.
    ASSERT_EQ(form.values.size(), 2u);
    EXPECT_EQ(form.values[0].name, "title");
    EXPECT_EQ(form.values[0].value, "hello");
    EXPECT_EQ(form.values[1].value, "");
    ASSERT_EQ(form.files.size(), 2u);
    EXPECT_EQ(form.files[0].fileName, "a.png");
    EXPECT_EQ(form.files[0].body.inMemory, binary);
    EXPECT_EQ(form.files[0].body.size, binary.size());
    EXPECT_EQ(form.files[1].body.size, 0u);
    // Two files share this name and the first one is found. The comparison is by address, so an
    // equal copy would not pass.
    EXPECT_EQ(form.findFile("file"), &form.files[0]);
    EXPECT_EQ(form.findFile("title"), nullptr);
    EXPECT_TRUE(outcome.temporaryFiles.empty());
  }
}

// Content full of the delimiter's first byte, of its beginnings and of
// whole delimiters followed by content: the search must skip none of it and
// still find the real end, also where it stops skipping to that byte.
TEST(FormReader, FindsTheBoundaryAfterContentDenseInNearMisses) {
  std::string random(100000, '\0');
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 engine(7);
  for (char& c : random) c = static_cast<char>(engine());
  auto repeat = [](std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
  };
  // The third text repeats the full delimiter followed by "x", which is neither a dash, a space
  // nor a line end and so makes it content. The last one ends in a lone CR right before the real
  // CRLF, so a search that gives up on "\r\r" without trying the second CR would miss the end.
  const std::string contents[] = {
      std::string(200000, '\r'),
      repeat("\r\n-", 50000),
      repeat("\r\n--Bx", 20000),
      random + std::string(100000, '\r') + random + "\r\n--",
      repeat("\r\n--", 10000) + random + "\r",
  };
  for (const std::string& content : contents) {
    const std::string body = filePart("file", "a.png", content) + fieldPart("after", "1") + "--B--\r\n";
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      SCOPED_TRACE(chunk);
      Outcome outcome = readBody(body, chunk);
      ASSERT_TRUE(outcome.form) << outcome.form.error().message;
      ASSERT_EQ(outcome.form->files.size(), 1u);
      // Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of thousands of bytes;
      // the size tells which content it was.
      EXPECT_TRUE(outcome.form->files[0].body.inMemory == content) << content.size();
      // The field after the file shows that reading went on at the right place once the boundary
      // was found.
      ASSERT_EQ(outcome.form->values.size(), 1u);
      EXPECT_EQ(outcome.form->values[0].value, "1");
    }
  }
}

TEST(FormReader, StopsAtTheClosingBoundary) {
  // With one byte per read, the position tells exactly how far the reader went; a larger chunk
  // could carry some of the trailing bytes along.
  MemoryBody reader(fieldPart("a", "1") + "--B--\r\n" + std::string(1000, 'x'), 1);
  std::vector<std::string> temporaryFiles;
  auto form = drive(readForm(reader, "B", temporaryFiles));
  ASSERT_TRUE(form);
  // The 7 is the length of "--B--\r\n". The part has 52 bytes, so reading stops at 59 and the 1000
  // bytes that follow stay in the stream.
  EXPECT_EQ(reader.position(), fieldPart("a", "1").size() + 7);
}

TEST(FormReader, AcceptsLineFeedOnlyForms) {
  // The bare LF before "--B--" belongs to the delimiter and is cut off, while the CRLF inside the
  // content is kept as it came.
  Outcome outcome = readBody("--B\nContent-Disposition: form-data; name=\"file\"; filename=\"x\"\n\nab\r\nc\n--B--\n", 3);
  ASSERT_TRUE(outcome.form) << outcome.form.error().message;
  ASSERT_EQ(outcome.form->files.size(), 1u);
  EXPECT_EQ(outcome.form->files[0].body.inMemory, "ab\r\nc");
}

TEST(FormReader, AcceptsClosingBoundaryWithoutLineEnd) {
  // Spaces after the closing dashes are allowed and the stream may end there. Another character in
  // that place is an error, as "junk after dashes" in the next test shows.
  Outcome outcome = readBody(fieldPart("a", "1") + "--B--  ");
  ASSERT_TRUE(outcome.form) << outcome.form.error().message;
  EXPECT_EQ(outcome.form->values.size(), 1u);
}

struct ErrorCase {
  const char* label;
  std::string body;
  std::string error;
};

TEST(FormReader, ReportsEachMalformedBodyWithItsText) {
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
  // The text depends on where the stream ends. Inside a part's headers or content it is
  // "unexpected EOF"; while a boundary line is being looked for or read it carries the NextPart
  // prefix. After "abc\r\n--B" the content counts as finished, so the missing line is a NextPart
  // error, but "--B-" leaves open whether the delimiter was real, so the content counts as cut
  // short.
  const ErrorCase cases[] = {
      {"empty body", "", "multipart: NextPart: EOF"},
      {"preamble only", "hello\r\nworld", "multipart: NextPart: EOF"},
      {"boundary prefix only", "--", "multipart: NextPart: EOF"},
      {"content cut short", head + "abc", "unexpected EOF"},
      {"content cut inside a delimiter", head + "abc\r\n--", "unexpected EOF"},
      {"delimiter then dash at the end", head + "abc\r\n--B-", "unexpected EOF"},
      {"no closing boundary", head + "abc\r\n--B", "multipart: NextPart: EOF"},
      {"boundary line cut", head + "abc\r\n--B ", "multipart: NextPart: EOF"},
      {"headers missing", head + "abc\r\n--B\r\n", "unexpected EOF"},
      {"headers cut", "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n", "unexpected EOF"},
      {"header without colon", "--B\r\nbad header\r\n\r\nx\r\n--B--\r\n", "malformed MIME header line: bad header"},
      {"continuation first", "--B\r\n folded\r\n\r\nx\r\n--B--\r\n", "malformed MIME header line:  folded"},
      {"header name not a token", "--B\r\n{x}: y\r\n\r\nx\r\n--B--\r\n", "malformed MIME header line: {x}: y"},
      {"junk after boundary", head + "abc\r\n--B junk\r\n", "multipart: expecting a new Part; got line \"--B junk\\r\\n\""},
      {"junk after dashes", head + "abc\r\n--B--x\r\n", "multipart: expecting a new Part; got line \"--B--x\\r\\n\""},
  };
  for (const ErrorCase& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.label) + " chunk " + std::to_string(chunk));
      Outcome outcome = readBody(c.body, chunk);
      ASSERT_FALSE(outcome.form);
      EXPECT_EQ(outcome.form.error().message, c.error);
    }
  }
}

TEST(FormReader, PassesStreamErrorsOn) {
  // This stream error has the same text as the reader's own error for a cut part. For the empty
  // body it must still come out as "unexpected EOF" after the prefix, not as the plain "EOF" of a
  // clean end.
  const Error broken("unexpected EOF", Error::Kind::Network);
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {"", "multipart: NextPart: unexpected EOF"},
      {head + "abc", "unexpected EOF"},
      {head + "abc\r\n--B", "multipart: NextPart: unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Outcome outcome = readBody(c.body, 1, {}, Error("http: invalid chunked framing"));
    ASSERT_FALSE(outcome.form);
    // The table holds the texts for the dropped connection. For the other error the expected text
    // is derived: unchanged when the stream breaks within a part's content, with the prefix when
    // it breaks between parts.
    EXPECT_EQ(outcome.form.error().message, c.error == "unexpected EOF"
                                                ? "http: invalid chunked framing"
                                                : std::string(kNextPartPrefix) + "http: invalid chunked framing");
    Outcome dropped = readBody(c.body, 7, {}, broken);
    ASSERT_FALSE(dropped.form);
    EXPECT_EQ(dropped.form.error().message, c.error);
  }
}

TEST(FormReader, EveryTruncatedPrefixFails) {
  const std::string body = fieldPart("title", "hi") + filePart("file", "a.png", "\x89PNG\r\n--B") + "--B--";
  // Lengths run from the empty body to one byte short of the whole. The stream ends cleanly each
  // time, so the reader has to notice the cut from the body alone.
  for (std::size_t length = 0; length < body.size(); ++length) {
    Outcome outcome = readBody(body.substr(0, length), 3);
    EXPECT_FALSE(outcome.form) << "prefix of " << length << " bytes read as a whole form";
  }
}

TEST(FormReader, RejectsAnEmptyBoundary) {
  MemoryBody reader(fieldPart("a", "1"));
  std::vector<std::string> temporaryFiles;
  // Calls readForm directly because readBody fixes the boundary to "B". The check matters here
  // since findBoundary accepts a quoted empty boundary and returns it.
  auto form = drive(readForm(reader, "", temporaryFiles));
  ASSERT_FALSE(form);
  EXPECT_EQ(form.error().message, "multipart: boundary is empty");
}

// Dropped means that the part is read past and kept in neither list, while the form as a whole
// still succeeds.
struct KindCase {
  std::string headers;
  enum { Value, File, Dropped } kind;
};

TEST(FormReader, TellsFileFromFieldParts) {
  // A part needs the type form-data and a name that is not empty, or it is dropped; a repeated
  // parameter spoils the whole disposition and drops it as well. A filename that is not empty
  // makes it a file, and so does a Content-Type without any filename. Of two disposition headers
  // the first counts. A folded line continues the header directly above it, so a filename folded
  // under X-After has no effect.
  const KindCase cases[] = {
      {"Content-Disposition: form-data; name=\"file\"; filename=\"a.png\"", KindCase::File},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"\"", KindCase::Value},
      {"Content-Disposition: form-data; name=\"file\"", KindCase::Value},
      {"Content-Disposition: form-data; name=\"file\"\r\nContent-Type: text/plain", KindCase::File},
      {"content-disposition: FORM-DATA; NAME=file; FILENAME=a", KindCase::File},
      {"Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''%e2%82%ac.png", KindCase::File},
      {"Content-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\a.png\"", KindCase::File},
      {"Content-Disposition: form-data; name=\"file\";\r\n filename=\"folded.png\"", KindCase::File},
      {"X-Folded: a\r\n b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"", KindCase::File},
      {"Content-Disposition: form-data; name=\"file\"\r\nContent-Disposition: form-data; name=f; filename=a",
       KindCase::Value},
      {"Content-Disposition: form-data; name=\"file\"\r\nX-After: 1\r\n filename=\"not-the-disposition's\"",
       KindCase::Value},
      {"Content-Disposition: attachment; name=\"file\"; filename=\"a\"", KindCase::Dropped},
      {"Content-Disposition: form-data; filename=\"a\"", KindCase::Dropped},
      {"Content-Disposition: form-data; name=\"\"; filename=\"a\"", KindCase::Dropped},
      {"Content-Disposition: form-data; name=file; name=other; filename=a", KindCase::Dropped},
      {"Content-Type: image/png", KindCase::Dropped},
      {"", KindCase::Dropped},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.headers);
    // Without headers the empty line must follow the boundary line at once; another CRLF would
    // become the start of the content.
    std::string body = "--B\r\n" + c.headers + (c.headers.empty() ? "" : "\r\n") + "\r\nxyz\r\n--B--\r\n";
    Outcome outcome = readBody(body);
    ASSERT_TRUE(outcome.form) << outcome.form.error().message;
    EXPECT_EQ(outcome.form->files.size(), c.kind == KindCase::File ? 1u : 0u);
    // Both counts are checked for each case, so a part that lands in the wrong list or in both is
    // noticed.
    EXPECT_EQ(outcome.form->values.size(), c.kind == KindCase::Value ? 1u : 0u);
    if (c.kind == KindCase::File) {
      EXPECT_EQ(outcome.form->files[0].body.inMemory, "xyz");
    }
  }
}

TEST(FormReader, SpoolsFilePartsBeyondTheBudget) {
  TemporaryFolder folder;
  FormOptions options;
  options.memoryBudget = 100;
  options.temporaryFolder = folder.path();
  options.readSize = 16;
  const std::string small(60, 's');
  const std::string exact(40, 'e');  // fills what the first left, so stays in memory
  const std::string large(1000, 'L');
  // The file names are one character each, so the charge of one part times four covers them all.
  const std::string body = filePart("file", "1", small) + filePart("file", "2", exact) + filePart("file", "3", large) +
                           filePart("file", "4", "x") + "--B--\r\n";
  // Enough beyond the budget for the four parts' headers and bookkeeping,
  // so that only the file budget decides what is spooled.
  options.valueAllowance = 10 + 4 * chargeOf(filePart("file", "1", ""), "file", "1");
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(chunk);
    Outcome outcome = readBody(body, chunk, options);
    ASSERT_TRUE(outcome.form) << outcome.form.error().message;
    const auto& files = outcome.form->files;
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].body.inMemory, small);
    EXPECT_EQ(files[1].body.inMemory, exact);
    ASSERT_TRUE(files[2].body.isSpooled());
    ASSERT_TRUE(files[3].body.isSpooled());  // nothing of the budget is left
    // Once a part is spooled, its file holds the content from the first byte on and nothing stays
    // in memory, so the content is never split between the two.
    EXPECT_TRUE(files[2].body.inMemory.empty());
    EXPECT_EQ(files[2].body.size, large.size());
    EXPECT_EQ(readFile(files[2].body.spoolPath), large);
    EXPECT_EQ(readFile(files[3].body.spoolPath), "x");
    EXPECT_EQ(outcome.temporaryFiles, (std::vector<std::string>{files[2].body.spoolPath, files[3].body.spoolPath}));
    for (const std::string& path : outcome.temporaryFiles) {
      EXPECT_TRUE(std::regex_match(path, std::regex(folder.path() + "/multipart-[0-9]{9}"))) << path;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      // The mask leaves out the file type bits. Only the owner may read or write uploaded content.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // The files outlive the reading of the form, so each round removes its own.
      std::filesystem::remove(path);
    }
  }
}

TEST(FormReader, SpoolsIntoTmpdirByDefault) {
  TemporaryFolder folder;
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because the pointer from getenv may no longer be valid after setenv.
  std::string savedValue = saved ? saved : "";
  ::setenv("TMPDIR", folder.path().c_str(), 1);
  FormOptions options;
  // One byte of budget is less than the three bytes of content, so the file has to be spooled. The
  // folder option stays unset, which leaves the choice to TMPDIR.
  options.memoryBudget = 1;
  Outcome outcome = readBody(filePart("file", "a", "abc") + "--B--\r\n", 1 << 20, options);
  // TMPDIR is restored before the first ASSERT, which would leave the function and let later tests
  // run with a folder that is gone by then.
  if (saved) ::setenv("TMPDIR", savedValue.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(outcome.form) << outcome.form.error().message;
  ASSERT_EQ(outcome.temporaryFiles.size(), 1u);
  EXPECT_EQ(std::filesystem::path(outcome.temporaryFiles[0]).parent_path(), folder.path());
}

TEST(FormReader, RegistersTheSpoolFileBeforeAFailure) {
  TemporaryFolder folder;
  FormOptions options;
  options.memoryBudget = 4;
  options.temporaryFolder = folder.path();
  const std::string head = "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n";
  Outcome outcome = readBody(head + std::string(100, 'x'), 8, options);
  ASSERT_FALSE(outcome.form);
  EXPECT_EQ(outcome.form.error().message, "unexpected EOF");
  // The path has to be listed although no form is returned, since the list is how the caller
  // learns which files to remove.
  ASSERT_EQ(outcome.temporaryFiles.size(), 1u);
  // The file is left as it was when the stream ended, with 96 of the 100 bytes delivered.
  EXPECT_EQ(std::filesystem::file_size(outcome.temporaryFiles[0]), 96u);  // all that fit before the end
}

TEST(FormReader, ReportsASpoolFolderThatCannotBeWritten) {
  FormOptions options;
  options.memoryBudget = 1;
  options.temporaryFolder = "/nonexistent-zavi-folder";
  Outcome outcome = readBody(filePart("file", "a", "abc") + "--B--\r\n", 1 << 20, options);
  ASSERT_FALSE(outcome.form);
  EXPECT_TRUE(std::regex_match(outcome.form.error().message,
                               std::regex("open /nonexistent-zavi-folder/multipart-[0-9]{9}: no such file or directory")))
      << outcome.form.error().message;
  // No file was created, so there is none to list for removal.
  EXPECT_TRUE(outcome.temporaryFiles.empty());
}

struct SpoolFolderCase {
  std::string chosen;
  std::optional<std::string> tmpdir;  // std::nullopt: TMPDIR unset
  std::string folder;
};

// The function just picks a path, so the folders named here need not exist.
TEST(SpoolFolder, TakesTheChosenFolderThenTmpdirThenTmp) {
  const SpoolFolderCase cases[] = {
      {"/chosen", "/from-env", "/chosen"},
      {"", "/from-env", "/from-env"},
      {"", "", "/tmp"},  // an empty TMPDIR counts as unset
      {"", std::nullopt, "/tmp"},
  };
  const char* saved = std::getenv("TMPDIR");
  // The optional keeps an unset variable apart from an empty one, so either is restored as it was.
  const std::optional<std::string> savedValue = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const SpoolFolderCase& c : cases) {
    SCOPED_TRACE(c.chosen + " / " + c.tmpdir.value_or("(unset)"));
    if (c.tmpdir) ::setenv("TMPDIR", c.tmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // EXPECT lets the loop go on after a mismatch, so the code below still restores TMPDIR.
    EXPECT_EQ(spoolFolder(c.chosen), c.folder);
  }
  if (savedValue) ::setenv("TMPDIR", savedValue->c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(FormReader, LimitsPlainFieldsToTheAllowanceBeyondFileParts) {
  FormOptions options;
  options.memoryBudget = 1000;
  options.valueAllowance = 400;
  // The budget of 1000 and the allowance of 400 together, which is the most that fields may use.
  const std::uint64_t all = 1400;
  const std::uint64_t field = chargeOf(fieldPart("a", ""), "a");  // the same for "b"
  const std::uint64_t file = chargeOf(filePart("f", "x", ""), "f", "x");
  auto bytes = [](std::uint64_t n, char c) { return std::string(n, c); };
  // Each pair of cases sits on the limit and one byte past it: two fields of 700 make 1400 and
  // pass, 700 and 701 make 1401 and fail. The 300-byte file stays in memory and counts in full.
  // The subtractions are unsigned, so if kPartBookkeepingBytes grew until one went below zero, it
  // would wrap to a huge length.
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {fieldPart("a", bytes(all - field, 'v')), true},
      {fieldPart("a", bytes(all - field + 1, 'v')), false},
      {fieldPart("a", bytes(700 - field, 'v')) + fieldPart("b", bytes(700 - field, 'v')), true},
      {fieldPart("a", bytes(700 - field, 'v')) + fieldPart("b", bytes(701 - field, 'v')), false},
      {filePart("f", "x", bytes(300, 'f')) + fieldPart("a", bytes(all - 300 - file - field, 'v')), true},
      {filePart("f", "x", bytes(300, 'f')) + fieldPart("a", bytes(all - 300 - file - field + 1, 'v')), false},
      // A spooled file takes nothing of the budget but its headers and
      // bookkeeping.
      {filePart("f", "x", bytes(1001, 'f')) + fieldPart("a", bytes(all - file - field, 'v')), true},
      // Fields first: a file then stays in memory only in what they left.
      {fieldPart("a", bytes(all - 100 - field - file, 'v')) + filePart("f", "x", bytes(100, 'f')), true},
  };
  TemporaryFolder folder;
  options.temporaryFolder = folder.path();
  for (const Case& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{1} << 20}) {
      Outcome outcome = readBody(c.body + "--B--\r\n", chunk, options);
      EXPECT_EQ(bool(outcome.form), c.ok) << c.body;
      // Both conditions are needed, because a form that wrongly succeeded has no error to read.
      if (!c.ok && !outcome.form) {
        EXPECT_EQ(outcome.form.error().message, "multipart: message too large");
      }
      // Runs for refused forms too, since a file may have been spooled before the limit was hit.
      for (const auto& path : outcome.temporaryFiles) std::filesystem::remove(path);
    }
  }
}

TEST(FormReader, KeepsAFileInMemoryOnlyInWhatFieldsLeft) {
  FormOptions options;
  options.memoryBudget = 1000;
  options.valueAllowance = 400;
  TemporaryFolder folder;
  options.temporaryFolder = folder.path();
  const std::uint64_t field = chargeOf(fieldPart("a", ""), "a");
  const std::uint64_t file = chargeOf(filePart("f", "x", ""), "f", "x");
  const std::string fits(100, 'f');
  // The field takes all of the 1400 but what is left here and the charges of both parts. With 100
  // left the 100-byte file just fits in memory; with 99 it is spooled, and the form is still
  // accepted. The file budget of 1000 alone would have held it both times.
  for (std::uint64_t left : {std::uint64_t{100}, std::uint64_t{99}}) {
    SCOPED_TRACE(left);
    const std::string body =
        fieldPart("a", std::string(1400 - left - field - file, 'v')) + filePart("f", "x", fits) + "--B--\r\n";
    Outcome outcome = readBody(body, 1 << 20, options);
    ASSERT_TRUE(outcome.form) << outcome.form.error().message;
    ASSERT_EQ(outcome.form->files.size(), 1u);
    const PartBody& part = outcome.form->files[0].body;
    EXPECT_EQ(part.isSpooled(), left < fits.size());
    EXPECT_EQ(part.isSpooled() ? readFile(part.spoolPath) : part.inMemory, fits);
    for (const auto& path : outcome.temporaryFiles) std::filesystem::remove(path);
  }
}

// A form of many parts, or of many or long part header lines, runs into its
// limits however small each piece is; the last form within them is read.
TEST(FormReader, LimitsPartsHeaderLinesAndHeaderBytes) {
  // Parts without the closing boundary, so that they can be put together.
  auto parts = [](std::size_t count, std::string_view extraHeaders = "") {
    std::string body;
    for (std::size_t i = 0; i < count; ++i)
      body += "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n" + std::string(extraHeaders) +
              "\r\nx\r\n";
    return body;
  };
  // These parts have no headers, so none is kept, yet they count towards the limit on parts.
  auto unnamed = [](std::size_t count) {
    std::string body;
    for (std::size_t i = 0; i < count; ++i) body += "--B\r\n\r\nx\r\n";
    return body;
  };
  auto lines = [](std::size_t count) {
    std::string headers;
    for (std::size_t i = 0; i < count; ++i) headers += "X: y\r\n";
    return headers;
  };
  const std::string longLine = "X-Long: " + std::string(5000, 'l') + "\r\n";
  FormOptions small;
  small.memoryBudget = 0;
  // With no memory budget the files' content is spooled and the allowance pays for headers and
  // bookkeeping. A long line is 5010 bytes. Two parts with one each leave a whole charge unused,
  // while three are over by exactly one long line.
  small.valueAllowance = 3 * chargeOf(parts(1), "f", "a") + 2 * longLine.size();
  // Ten parts with a tenth of the header lines each reach the limit exactly, and one more line in
  // the last part passes it. This needs kFormMaxHeaderLines to be divisible by ten; otherwise the
  // division rounds down and the case meant to fail could stay within the limit.
  struct Case {
    const char* label;
    std::string body;
    FormOptions options;
    bool ok;
  } cases[] = {
      {"as many parts as allowed", parts(kFormMaxParts), {}, true},
      {"one part more", parts(kFormMaxParts + 1), {}, false},
      {"one part more, none of them kept", unnamed(kFormMaxParts + 1), {}, false},
      // Each part has its disposition line and the extra ones.
      {"as many header lines as allowed", parts(10, lines(kFormMaxHeaderLines / 10 - 1)), {}, true},
      {"one header line more", parts(9, lines(kFormMaxHeaderLines / 10 - 1)) + parts(1, lines(kFormMaxHeaderLines / 10)),
       {}, false},
      {"header bytes within the allowance", parts(2, longLine), small, true},
      {"header bytes past the allowance", parts(3, longLine), small, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TemporaryFolder folder;
    FormOptions options = c.options;
    options.temporaryFolder = folder.path();
    Outcome outcome = readBody(c.body + "--B--\r\n", 1 << 20, options);
    EXPECT_EQ(bool(outcome.form), c.ok);
    if (!outcome.form) {
      EXPECT_EQ(outcome.form.error().message, "multipart: message too large");
    }
    for (const auto& path : outcome.temporaryFiles) std::filesystem::remove(path);
  }
}

TEST(FormReader, RefusesADispositionOfTooManyParameters) {
  std::string params;
  // Together with the name this makes one parameter more than allowed. Unlike a repeated
  // parameter, which drops just the part, this fails the whole form.
  for (std::size_t i = 0; i < kMaxMediaTypeParameters; ++i) params += "; p" + std::to_string(i) + "=v";
  const std::string body =
      "--B\r\nContent-Disposition: form-data; name=\"file\"" + params + "\r\n\r\nx\r\n--B--\r\n";
  Outcome outcome = readBody(body);
  ASSERT_FALSE(outcome.form);
  EXPECT_EQ(outcome.form.error().message, "multipart: message too large");
}

struct BoundaryCase {
  std::string contentType;
  std::string result;  // the boundary, or the error text
  bool ok;
};

TEST(FormBoundary, FollowsTheRequestContentType) {
  // A type that cannot be parsed gets the same text as a wrong type; the missing-boundary text is
  // for a well-formed multipart/form-data without the parameter. Type and parameter names ignore
  // case, spaces around them and a final semicolon are allowed, and a backslash in a quoted value
  // is removed. An empty quoted boundary passes here and is refused by readForm.
  const BoundaryCase cases[] = {
      {"", "request Content-Type isn't multipart/form-data", false},
      {"text/plain", "request Content-Type isn't multipart/form-data", false},
      {"application/x-www-form-urlencoded", "request Content-Type isn't multipart/form-data", false},
      {"multipart/mixed; boundary=x", "request Content-Type isn't multipart/form-data", false},
      {"multipart/form-data; boundary", "request Content-Type isn't multipart/form-data", false},
      {"multipart/form-data; boundary=x; boundary=y", "request Content-Type isn't multipart/form-data", false},
      {"multipart/form-data; boundary=\"unterminated", "request Content-Type isn't multipart/form-data", false},
      {"multipart", "request Content-Type isn't multipart/form-data", false},
      {"multipart/form-data", "no multipart boundary param in Content-Type", false},
      {"multipart/form-data; charset=utf-8", "no multipart boundary param in Content-Type", false},
      {"multipart/form-data; boundary=abc", "abc", true},
      {"multipart/form-data;boundary=abc;", "abc", true},
      {"  Multipart/Form-Data ; BOUNDARY = abc  ", "abc", true},
      {"multipart/form-data; boundary=\"a b:c\\\"d\"", "a b:c\"d", true},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW",
       "----WebKitFormBoundary7MA4YWxkTrZu0gW", true},
      {"multipart/form-data; boundary=\"\"", "", true},
      // Types and unquoted values are HTTP tokens, which hold no braces.
      {"multipart/form-data; boundary={abc}", "request Content-Type isn't multipart/form-data", false},
      {"multipart/form-data; boundary=\"{abc}\"", "{abc}", true},
  };
  for (const BoundaryCase& c : cases) {
    SCOPED_TRACE(c.contentType);
    auto boundary = findBoundary(c.contentType);
    ASSERT_EQ(bool(boundary), c.ok);
    EXPECT_EQ(c.ok ? *boundary : boundary.error().message, c.result);
  }
}

// Each parameter is checked against those before it, so their number is
// bounded; a boundary hidden behind many others is not read.
TEST(MediaType, TakesAHundredParametersAtMost) {
  std::string params;
  // Counting from 1 leaves room for the name, so both together reach the limit exactly.
  for (std::size_t i = 1; i < kMaxMediaTypeParameters; ++i) params += "; p" + std::to_string(i) + "=v";
  auto within = parseMediaType("form-data; name=a" + params);
  ASSERT_TRUE(within) << within.error().message;
  EXPECT_EQ(within->params.size(), kMaxMediaTypeParameters);
  auto beyond = parseMediaType("form-data; name=a" + params + "; one=more");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "mime: too many parameters");
  // Here "extra" takes the last allowed place and the boundary comes one too late. The parser's
  // own error does not show; findBoundary answers as for a type it cannot parse.
  auto boundary = findBoundary("multipart/form-data" + params + "; extra=1; boundary=b");
  ASSERT_FALSE(boundary);
  EXPECT_EQ(boundary.error().message, "request Content-Type isn't multipart/form-data");
}

TEST(FormBoundary, ReadsTheRequestBodyWithIt) {
  MemoryBody body(fieldPart("a", "1") + "--B--\r\n");
  std::vector<std::string> temporaryFiles;
  http::Request request;
  request.headers.add("Content-Type", "multipart/form-data; boundary=B");
  // The request just points to the body and the list, so both have to live until the form has been
  // read.
  request.body = &body;
  request.temporaryFiles = &temporaryFiles;
  auto form = drive(readMultipartForm(request));
  ASSERT_TRUE(form) << form.error().message;
  EXPECT_EQ(form->values.size(), 1u);
}

}  // namespace
}  // namespace zavi::upload
