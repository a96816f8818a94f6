// The answer writer over a memory transport: the exact bytes it puts on the
// wire and whether it leaves the connection open, for bodies that match,
// fall short of or overrun the Content-Length the handler declared.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "file_descriptor.h"
#include "http/answer_writer.h"
#include "http/request_parser.h"
#include "memory_transport.h"

namespace zavi::http {
namespace {

using test::drive;
using test::MemoryTransport;

// An open file holding `content`, closed at the end of the scope.
class MemoryFile {
 public:
  explicit MemoryFile(const std::string& content) : fd_(::memfd_create("zavi-answer-writer-test", 0)) {
    if (!fd_.isOpen() || writeAll(fd_.get(), content) != 0) throw std::runtime_error("memfd");
  }
  int fd() const { return fd_.get(); }

 private:
  FileDescriptor fd_;
};

// One call of the handler: write() or sendFile() of `size` bytes.
struct Step {
  enum Kind { Write, File } kind;
  std::size_t size;
};

struct Answer {
  std::string head;  // up to and with the empty line
  std::string body;
  bool closes = false;
  bool failed = false;
};

// The handler's bytes: step i writes `size` times the letter 'a' + i, so a
// misplaced byte shows where it came from.
std::string stepBytes(std::size_t index, const Step& step) { return std::string(step.size, char('a' + index)); }

// Runs a handler that declares `declared` (unless negative) and takes
// `steps`, then finishes the answer as the connection does.
Answer answerWith(std::string method, long long declared, const std::vector<Step>& steps) {
  MemoryTransport transport;
  AnswerWriter writer(transport);
  Request request;
  request.method = std::move(method);
  RequestHead head;
  writer.start(request, head);
  writer.headers().set("Content-Type", "text/plain");
  writer.headers().set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  if (declared >= 0) writer.headers().set("Content-Length", std::to_string(declared));
  std::vector<std::unique_ptr<MemoryFile>> files;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::string bytes = stepBytes(i, steps[i]);
    if (steps[i].kind == Step::Write) {
      drive(writer.write(bytes));
    } else {
      files.push_back(std::make_unique<MemoryFile>(bytes));
      drive(writer.sendFile(files.back()->fd(), 0, bytes.size()));
    }
  }
  drive(writer.finish());
  EXPECT_FALSE(transport.corked()) << "left corked";
  Answer answer;
  std::size_t end = transport.wire().find("\r\n\r\n");
  if (end == std::string::npos) {
    answer.head = transport.wire();
  } else {
    answer.head = transport.wire().substr(0, end + 4);
    answer.body = transport.wire().substr(end + 4);
  }
  answer.closes = writer.closeAfter();
  answer.failed = writer.failed();
  return answer;
}

struct LengthCase {
  std::string name;
  std::string method;
  std::uint64_t declared;
  std::vector<Step> steps;
  bool closes;
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

class DeclaredLength : public testing::TestWithParam<LengthCase> {};

// The body on the wire is the handler's bytes cut at the declared length,
// never more (for HEAD: none). Whenever that differs from what the handler
// wrote, the connection closes: bytes cut off would otherwise be missed by
// nobody, but a short body leaves the client waiting, and a handler that
// overran its length has lost track of its answer.
TEST_P(DeclaredLength, BodyIsCutAtTheDeclaredLengthAndAMismatchCloses) {
  const LengthCase& c = GetParam();
  std::string written;
  for (std::size_t i = 0; i < c.steps.size(); ++i) written += stepBytes(i, c.steps[i]);
  std::string expected = c.method == "HEAD" ? "" : written.substr(0, c.declared);

  Answer answer = answerWith(c.method, static_cast<long long>(c.declared), c.steps);
  EXPECT_FALSE(answer.failed);
  EXPECT_EQ(answer.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.head;
  EXPECT_NE(answer.head.find("\r\nContent-Length: " + std::to_string(c.declared) + "\r\n"), std::string::npos)
      << answer.head;
  EXPECT_EQ(answer.body.size(), expected.size());
  EXPECT_EQ(answer.body, expected);
  EXPECT_EQ(answer.closes, c.closes);
  // A head that promises keep-alive to a client must not come with a close
  // the client cannot foresee unless the overrun was found after the head
  // went out.
  if (answer.head.find("Connection: close") != std::string::npos) {
    EXPECT_TRUE(answer.closes);
  }
}

std::string caseName(const testing::TestParamInfo<LengthCase>& info) { return info.param.name; }

using S = Step;
constexpr auto W = Step::Write;
constexpr auto F = Step::File;

INSTANTIATE_TEST_SUITE_P(
    Cases, DeclaredLength,
    testing::Values(
        // Written with write() only.
        LengthCase{"WriteShorter", "GET", 10, {S{W, 5}}, true},
        LengthCase{"WriteEqual", "GET", 10, {S{W, 10}}, false},
        LengthCase{"WritesEqual", "GET", 10, {S{W, 4}, S{W, 6}}, false},
        LengthCase{"WriteLonger", "GET", 10, {S{W, 20}}, true},
        LengthCase{"WriteLongerThanTheBuffer", "GET", 10, {S{W, 5000}}, true},
        LengthCase{"WriteEqualLongerThanTheBuffer", "GET", 3000, {S{W, 3000}}, false},
        LengthCase{"WriteAnyToZero", "GET", 0, {S{W, 5}}, true},
        LengthCase{"WritesPastTheLengthAfterTheHead", "GET", 3000, {S{W, 2500}, S{W, 600}}, true},
        // write() then sendFile().
        LengthCase{"WriteLongerThenFile", "GET", 10, {S{W, 20}, S{F, 5000}}, true},
        LengthCase{"WriteThenFileLonger", "GET", 10, {S{W, 5}, S{F, 5000}}, true},
        LengthCase{"WriteThenSmallFileEqual", "GET", 10, {S{W, 5}, S{F, 5}}, false},
        LengthCase{"WriteThenSmallFileLonger", "GET", 10, {S{W, 5}, S{F, 100}}, true},
        LengthCase{"WriteThenFileEqual", "GET", 3000, {S{W, 100}, S{F, 2900}}, false},
        LengthCase{"WriteThenFileShorter", "GET", 3000, {S{W, 100}, S{F, 2800}}, true},
        LengthCase{"WriteThenLargeFileLonger", "GET", 100000, {S{W, 10}, S{F, 200000}}, true},
        // sendFile() then write().
        LengthCase{"FileLonger", "GET", 10, {S{F, 5000}}, true},
        LengthCase{"FileShorter", "GET", 3000, {S{F, 2000}}, true},
        LengthCase{"SmallFileEqual", "GET", 10, {S{F, 10}}, false},
        LengthCase{"FileEqual", "GET", 10000, {S{F, 10000}}, false},
        LengthCase{"FileLongerThenWrite", "GET", 10, {S{F, 5000}, S{W, 3}}, true},
        LengthCase{"FileEqualThenWrite", "GET", 3000, {S{F, 3000}, S{W, 3}}, true},
        LengthCase{"SmallFileLongerThenWrite", "GET", 10, {S{F, 100}, S{W, 3}}, true},
        LengthCase{"FileThenWriteEqual", "GET", 3000, {S{F, 2990}, S{W, 10}}, false},
        // HEAD sends no body whatever was written, so nothing is cut off.
        LengthCase{"HeadShorter", "HEAD", 10, {S{W, 5}}, false},
        LengthCase{"HeadLonger", "HEAD", 10, {S{W, 20}}, false},
        LengthCase{"HeadWriteThenFileLonger", "HEAD", 10, {S{W, 20}, S{F, 5000}}, false},
        LengthCase{"HeadFileLongerThenWrite", "HEAD", 10, {S{F, 5000}, S{W, 3}}, false}),
    caseName);

TEST(AnswerWriter, SendsTheSameBytesWhenTheTransportTakesFewAtATime) {
  MemoryTransport transport;
  transport.limitSends(7);
  AnswerWriter writer(transport);
  Request request;
  request.method = "GET";
  RequestHead head;
  writer.start(request, head);
  writer.headers().set("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  drive(writer.write("hello"));
  drive(writer.finish());
  EXPECT_EQ(transport.wire(),
            "HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 5\r\n\r\nhello");
  EXPECT_FALSE(writer.closeAfter());
}

TEST(AnswerWriter, SendsALargeFileCorkedAndUncorksAfterwards) {
  std::string content(100000, 'f');
  MemoryFile file(content);
  MemoryTransport transport;
  AnswerWriter writer(transport);
  Request request;
  request.method = "GET";
  RequestHead head;
  writer.start(request, head);
  writer.headers().set("Content-Length", "100000");
  drive(writer.sendFile(file.fd(), 0, content.size()));
  drive(writer.finish());
  EXPECT_EQ(transport.corkings(), 1);
  EXPECT_FALSE(transport.corked());
  EXPECT_EQ(transport.wire().substr(transport.wire().find("\r\n\r\n") + 4), content);
}

}  // namespace
}  // namespace zavi::http
