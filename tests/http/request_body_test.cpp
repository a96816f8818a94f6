// The request body reader over a memory transport: the payload a handler
// reads for each framing however the bytes arrive, the errors of a body cut
// short or badly framed, "100 Continue", and draining what the handler left.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "http/answer_writer.h"
#include "http/request_body.h"
#include "http/request_parser.h"
#include "memory_transport.h"

namespace zavi::http {
namespace {

using test::drive;
using test::MemoryTransport;

// Heads are built by hand instead of parsed, so a failure here points at the body reader and not
// at the head parser. Fields not set keep their defaults.
RequestHead lengthHead(std::uint64_t length) {
  RequestHead head;
  head.framing = BodyFraming::Length;
  head.contentLength = length;
  return head;
}

RequestHead chunkedHead() {
  RequestHead head;
  head.framing = BodyFraming::Chunked;
  return head;
}

// A transport with a body reader and the answer writer it consults.
struct Exchange {
  // The declaration order matters: members are initialised top to bottom, the writer is built from
  // the transport, and the body from both.
  MemoryTransport transport;
  AnswerWriter writer{transport};
  RequestBody body{transport, writer};

  // Reads the whole body in reads of at most `piece` bytes: the payload,
  // or the error's text.
  std::string readAll(std::size_t piece = 1000) {
    std::string payload;
    std::vector<char> chunk(piece);
    while (true) {
      Expected<size_t> n = drive(body.read(std::span(chunk)));
      // The payload gathered so far is dropped on an error, so a case cut short after "hello"
      // expects just the error text.
      if (!n) return "error: " + n.error().message;
      // A successful read of zero bytes is how the reader signals the end of the body, so `piece`
      // must be at least 1.
      if (*n == 0) return payload;
      payload.append(chunk.data(), *n);
    }
  }
};

// Shared by the three suites below. GoogleTest needs names that are unique within a suite and made
// of letters, digits or underscores, which limits what a case's `name` may hold.
template <typename Case>
std::string caseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

struct BodyCase {
  std::string name;
  RequestHead head;
  std::string buffered;               // received with the head
  std::vector<std::string> arriving;  // later reads, one piece each
  std::size_t piece;                  // the handler's read size
  std::string read;                   // what the handler reads, or "error: ..."
  std::string left;                   // left in the buffer for the next request, unless an error
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in failure
// messages instead of a dump of the struct.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class BodyReading : public testing::TestWithParam<BodyCase> {};

TEST_P(BodyReading, YieldsThePayloadAndLeavesTheNextRequest) {
  const BodyCase& c = GetParam();
  Exchange exchange;
  exchange.transport.receive(c.buffered);
  // Scripted pieces come after the buffered bytes, in order, so a case decides exactly where the
  // body is split between reads.
  for (const std::string& piece : c.arriving) exchange.transport.script(piece);
  exchange.body.start(c.head);
  EXPECT_EQ(exchange.readAll(c.piece), c.read);
  // After an error the connection closes; what is left does not matter.
  if (c.read.rfind("error: ", 0) != 0) {
    EXPECT_EQ(exchange.transport.buffer().view(), c.left);
  }
}

// Three data chunks of 5, 1 and 5 bytes give the 11-byte payload "hello world"; the second carries
// an extension and a trailer field follows the last chunk. The drain limits of 11 and 10 further
// down depend on that total.
const std::string kChunked = "5\r\nhello\r\n1;x=y\r\n \r\n5\r\nworld\r\n0\r\nTrailer: t\r\n\r\n";

std::vector<std::string> bytesOf(const std::string& text) {
  std::vector<std::string> bytes;
  for (char c : text) bytes.emplace_back(1, c);
  return bytes;
}

// LengthBuffered takes 5 of the 8 buffered bytes and must leave "GET" alone. LengthCutShort gets 3
// + 2 of its 10 bytes. ChunkedCutShort receives one whole chunk but no zero-size chunk, so it is
// still an error. ChunkedMalformed has "XX" where the CRLF after the 5 bytes belongs.
INSTANTIATE_TEST_SUITE_P(
    Cases, BodyReading,
    testing::Values(
        BodyCase{"NoBody", RequestHead{}, "GET / HTTP/1.1\r\n", {}, 100, "", "GET / HTTP/1.1\r\n"},
        BodyCase{"LengthBuffered", lengthHead(5), "helloGET", {}, 100, "hello", "GET"},
        BodyCase{"LengthArriving", lengthHead(10), "he", {"llo", "world"}, 100, "helloworld", ""},
        BodyCase{"LengthInSmallReads", lengthHead(10), "hellowor", {"ld"}, 3, "helloworld", ""},
        BodyCase{"LengthCutShort", lengthHead(10), "hel", {"lo"}, 100, "error: unexpected EOF", ""},
        BodyCase{"ChunkedBuffered", chunkedHead(), kChunked + "GET", {}, 100, "hello world", "GET"},
        BodyCase{"ChunkedByteByByte", chunkedHead(), "", bytesOf(kChunked), 100, "hello world", ""},
        BodyCase{"ChunkedInSmallReads", chunkedHead(), kChunked, {}, 2, "hello world", ""},
        BodyCase{"ChunkedCutShort", chunkedHead(), "5\r\nhel", {"lo\r\n"}, 100, "error: unexpected EOF", ""},
        BodyCase{"ChunkedMalformed", chunkedHead(), "5\r\nhelloXX0\r\n\r\n", {}, 100,
                 "error: malformed chunked encoding", ""}),
    caseName<BodyCase>);

TEST(RequestBody, ErrorsAreSticky) {
  Exchange exchange;
  exchange.body.start(lengthHead(10));
  std::array<char, 10> out;
  Expected<size_t> first = drive(exchange.body.read(out));
  ASSERT_FALSE(first);
  // These ten bytes would satisfy the declared length, so the second read can fail only if the
  // reader remembers its first error.
  exchange.transport.script("0123456789");
  Expected<size_t> again = drive(exchange.body.read(out));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "unexpected EOF");
}

struct ContinueCase {
  std::string name;
  int versionMinor;
  bool answerBegun;  // the handler's answer went out before it read
  bool sent;
};

void PrintTo(const ContinueCase& c, std::ostream* out) { *out << c.name; }

class ExpectContinue : public testing::TestWithParam<ContinueCase> {};

TEST_P(ExpectContinue, IsSentAtTheFirstReadUnlessTheAnswerBegan) {
  const ContinueCase& c = GetParam();
  Exchange exchange;
  RequestHead head = lengthHead(4);
  head.versionMinor = c.versionMinor;
  head.expectContinue = true;
  Request request;
  request.method = "POST";
  exchange.writer.start(request, head);
  exchange.body.start(head);
  // Checked before any answer is written, so this depends on the version alone: an HTTP/1.0
  // request is not owed the interim response even though its head asks for it.
  EXPECT_EQ(exchange.body.continueWithheld(), c.versionMinor == 1);
  if (c.answerBegun) drive(exchange.writer.write(std::string(5000, 'a')));
  // Marks the wire's length so that answer bytes already sent are not counted as part of what the
  // read sends.
  std::size_t before = exchange.transport.wire().size();
  exchange.transport.script("data");
  EXPECT_EQ(exchange.readAll(), "data");
  std::string sent = exchange.transport.wire().substr(before);
  EXPECT_EQ(sent, c.sent ? "HTTP/1.1 100 Continue\r\n\r\n" : "");
  // Holds in all three cases: once the body has been read, nothing is withheld any more, whether
  // the interim response was sent or not.
  EXPECT_FALSE(exchange.body.continueWithheld());
}

INSTANTIATE_TEST_SUITE_P(Cases, ExpectContinue,
                         testing::Values(ContinueCase{"Http11", 1, false, true},
                                         ContinueCase{"Http11AfterTheAnswerBegan", 1, true, false},
                                         ContinueCase{"Http10", 0, false, false}),
                         caseName<ContinueCase>);

struct DrainCase {
  std::string name;
  RequestHead head;
  std::string buffered;
  std::vector<std::string> arriving;
  // Counts payload bytes, not chunk framing: the chunked case passes with a limit of 11 although
  // its encoded form is longer.
  std::uint64_t limit;
  bool drained;
  std::string left;  // when drained
};

void PrintTo(const DrainCase& c, std::ostream* out) { *out << c.name; }

class Draining : public testing::TestWithParam<DrainCase> {};

TEST_P(Draining, DropsAtMostTheLimitAndKeepsTheNextRequest) {
  const DrainCase& c = GetParam();
  Exchange exchange;
  exchange.transport.receive(c.buffered);
  for (const std::string& piece : c.arriving) exchange.transport.script(piece);
  exchange.body.start(c.head);
  EXPECT_EQ(drive(exchange.body.drain(c.limit)), c.drained);
  // When draining fails, the buffer's contents are left unchecked, which is why those cases give
  // an empty `left`.
  if (c.drained) {
    EXPECT_TRUE(exchange.body.ended());
    EXPECT_EQ(exchange.transport.buffer().view(), c.left);
  }
}

// The limit is inclusive: 10 bytes drain under a limit of 10, while 11 do not. LengthCutShort and
// ChunkedMalformed stay within their limits and fail for another reason, the missing bytes and the
// bad framing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Draining,
    testing::Values(DrainCase{"LengthWithinTheLimit", lengthHead(10), "hello", {"worldGET"}, 10, true, "GET"},
                    DrainCase{"LengthOverTheLimit", lengthHead(11), "hello", {"world!"}, 10, false, ""},
                    DrainCase{"LengthCutShort", lengthHead(10), "hello", {}, 10, false, ""},
                    DrainCase{"ChunkedWithinTheLimit", chunkedHead(), kChunked + "GET", {}, 11, true, "GET"},
                    DrainCase{"ChunkedOverTheLimit", chunkedHead(), kChunked, {}, 10, false, ""},
                    DrainCase{"ChunkedMalformed", chunkedHead(), "5\r\nhelloXX", {}, 100, false, ""}),
    caseName<DrainCase>);

}  // namespace
}  // namespace zavi::http
