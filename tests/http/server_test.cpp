// The front door over real loopback sockets: framing of answers, keep-alive,
// the raw error answers, request bodies, and faults inside handlers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "file_descriptor.h"
#include "event_loops.h"
#include "http/router.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace zavi::http {
namespace {

using test::fetch;
using test::HttpClient;

// A path in the test folder of this process's own: test runs of other
// checkouts on the machine share the folder, and a fixed name lets their
// curl calls write into this one's files.
std::string processTempPath(const std::string& name) {
  // The process id is what sets runs apart, as in "zavi_curl_out-4711" for process 4711. Tests
  // within one process share it, so each file needs a name of its own. Nothing is created or
  // removed here; that is left to the caller.
  return testing::TempDir() + name + "-" + std::to_string(getpid());
}
using test::ReadOptions;
using test::TestServer;

// Writes a body of `size` bytes in pieces of `piece` bytes.
Handler writeBytes(std::size_t size, std::size_t piece = 0) {
  // The sizes are captured by value because the handler runs long after this call has returned. A
  // coroutine lambda reads its captures through the closure object, not from its own frame, so the
  // stored handler has to outlive the calls running on it.
  return [size, piece](Request&, ResponseWriter& writer) -> Task<void> {
    std::string body(size, 'x');
    // Zero means one write of the whole body. It needs a branch of its own, since a step of zero
    // would never end the loop below; this way a body of size 0 also still gets its one, empty,
    // write.
    if (piece == 0) {
      co_await writer.write(body);
      co_return;
    }
    // substr cuts the last piece to what is left: 2049 bytes in pieces of 100 make twenty full
    // writes and one of 49.
    for (std::size_t at = 0; at < size; at += piece) {
      co_await writer.write(std::string_view(body).substr(at, piece));
    }
  };
}

// Reads the whole body and answers with it.
Task<void> echoBody(Request& request, ResponseWriter& writer) {
  // The whole body is gathered before anything is written, so that a read failing halfway can
  // still change the status.
  std::string body;
  std::array<char, 1000> chunk;
  while (true) {
    auto n = co_await request.body->read(chunk);
    if (!n) {
      // The status has to be set before the write, because the first write fixes it.
      writer.setStatus(500);
      co_await writer.write("read failed: " + n.error().message);
      co_return;
    }
    // A read of zero bytes is the end of the body, as distinct from the error handled above.
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  co_await writer.write(body);
}

// The tests pass "/" as the pattern and ask for paths such as "/n0" or "/boom" too, so they rely
// on "/" matching whatever has no closer route.
Router routerWith(std::string pattern, Handler handler) {
  Router router;
  router.handle(std::move(pattern), std::move(handler));
  return router;
}

// Whatever is passed as extra must be whole header lines, each with its own CRLF, such as
// "Connection: close\r\n". The CRLF added at the end is the blank line that closes the head, so an
// unfinished line in extra would swallow it.
std::string get(std::string_view path, std::string_view version = "HTTP/1.1", std::string_view extra = "") {
  return std::string("GET ") + std::string(path) + " " + std::string(version) + "\r\nHost: x\r\n" +
         std::string(extra) + "\r\n";
}

// One answer size and the framing expected for it. Where chunked and length are both false, the
// end of the connection is the sole mark of the body's end, so closes must be true.
struct FramingCase {
  std::string version;
  std::size_t size;
  std::size_t piece;
  bool chunked;
  bool length;
  bool closes;
};

// The plain tests of the same name do not use this fixture or its parameter; the parameterized
// ones are registered apart from them, under "Cases/AnswerFraming".
class AnswerFraming : public testing::TestWithParam<FramingCase> {};

TEST_P(AnswerFraming, FollowsBufferedSize) {
  const FramingCase& c = GetParam();
  TestServer server(routerWith("/", writeBytes(c.size, c.piece)));
  HttpClient client(server.port());
  // An HTTP/1.0 connection ends after its answer unless the client asks otherwise. Asking here
  // makes sure that a close seen below comes from the framing and not from the version.
  std::string keepAlive = c.version == "HTTP/1.0" ? "Connection: keep-alive\r\n" : "";
  auto response = client.roundTrip(get("/", c.version, keepAlive));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.size(), c.size);
  EXPECT_EQ(response->chunked, c.chunked);
  EXPECT_EQ(response->hasHeader("Content-Length"), c.length);
  if (c.length) {
    EXPECT_EQ(response->header("Content-Length"), std::to_string(c.size));
  }
  // The handler sets no headers at all, so the type and the date checked here are the server's own
  // defaults.
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(response->hasHeader("Date"));
  if (c.closes) {
    EXPECT_TRUE(client.waitForClose());
  } else {
    // A second answer of the right size on the same connection shows that the first one ended
    // exactly where its framing said: stray or absent bytes would garble this one.
    auto again = client.roundTrip(get("/", c.version, keepAlive));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->body.size(), c.size);
  }
}

// The line runs between 2048 and 2049 bytes in all, not per write: 2048 bytes sent as 21 writes of
// at most 100 still get a length. Past it, HTTP/1.1 turns to chunks, while HTTP/1.0, which has no
// chunks, ends the body by closing even though keep-alive was asked for.
INSTANTIATE_TEST_SUITE_P(Cases, AnswerFraming,
                         testing::Values(FramingCase{"HTTP/1.1", 0, 0, false, true, false},
                                         FramingCase{"HTTP/1.1", 2048, 0, false, true, false},
                                         FramingCase{"HTTP/1.1", 2048, 100, false, true, false},
                                         FramingCase{"HTTP/1.1", 2049, 0, true, false, false},
                                         FramingCase{"HTTP/1.1", 2049, 100, true, false, false},
                                         FramingCase{"HTTP/1.1", 100000, 3000, true, false, false},
                                         FramingCase{"HTTP/1.0", 2048, 0, false, true, false},
                                         FramingCase{"HTTP/1.0", 2049, 0, false, false, true},
                                         FramingCase{"HTTP/1.0", 100000, 3000, false, false, true}));

TEST(AnswerFraming, Http10WithoutKeepAliveCloses) {
  TestServer server(routerWith("/", writeBytes(10)));
  HttpClient client(server.port());
  // HTTP/1.0 does not require a Host header, so this bare head is a valid request.
  auto response = client.roundTrip("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->header("Content-Length"), "10");
  EXPECT_FALSE(response->hasHeader("Connection"));
  EXPECT_TRUE(client.waitForClose());
}

// Keep-alive is not the default in HTTP/1.0, so the server has to confirm it in the answer;
// otherwise the client would expect a close.
TEST(AnswerFraming, Http10KeepAliveIsAnswered) {
  TestServer server(routerWith("/", writeBytes(10)));
  HttpClient client(server.port());
  auto response = client.roundTrip("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->header("Connection"), "keep-alive");
}

TEST(AnswerFraming, ClientCloseIsHonoured) {
  TestServer server(routerWith("/", writeBytes(10)));
  HttpClient client(server.port());
  auto response = client.roundTrip(get("/", "HTTP/1.1", "Connection: close\r\n"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_TRUE(client.waitForClose());
}

// A client's last request: whatever it sent after it, the answer reaches it
// whole before the connection ends. The client reads only after a pause,
// so that a reset of the connection would come before its first read.
struct LastRequestCase {
  // It becomes part of the test's name, where letters, digits and underscores are allowed but not
  // spaces.
  const char* name;
  std::string after;  // sent in the same write, after the last request
};

class LastRequest : public testing::TestWithParam<LastRequestCase> {};

TEST_P(LastRequest, GetsItsAnswerWholeBeforeTheClose) {
  constexpr std::size_t kSize = 256 * 1024;
  TestServer server(routerWith("/", writeBytes(kSize)));
  HttpClient client(server.port());
  // Closing a TCP socket that still holds unread bytes can send a reset, and a reset can throw
  // away answer bytes the client has not read yet. The bytes sent after the last request are there
  // to bring about that situation.
  ASSERT_TRUE(client.send(get("/", "HTTP/1.1", "Connection: close\r\n") + GetParam().after));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string all = client.readUntilClose();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 200 OK\r\n")) << all.substr(0, 100);
  // Chunked (the body is larger than what is buffered), so the end is seen.
  EXPECT_TRUE(all.ends_with("\r\n0\r\n\r\n")) << all.size() << " bytes";
  // Cutting off the head matters for the count, since "text/plain" has an x in it. If no blank
  // line is found, find gives npos, which substr would answer with an exception; the minimum turns
  // it into an empty view, and the count then fails as 0.
  std::string_view body = std::string_view(all).substr(std::min(all.find("\r\n\r\n"), all.size()));
  // The body is counted with its chunk framing still in it, which is harmless because size lines
  // hold hex digits and line ends, never an x. The exact count of 262144 also shows that a request
  // sent after the last one got no answer, as that would have doubled it.
  EXPECT_EQ(std::count(body.begin(), body.end(), 'x'), static_cast<std::ptrdiff_t>(kSize));
}

// The third case sends 1 MiB that is no request at all, enough for bytes to be still unread or on
// their way when the answer is finished.
INSTANTIATE_TEST_SUITE_P(Cases, LastRequest,
                         testing::Values(LastRequestCase{"NothingAfter", ""},
                                         LastRequestCase{"ARequestAfter", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
                                         LastRequestCase{"MoreThanOneReadAfter", std::string(1 << 20, 'z')}),
                         [](const auto& lastCase) { return std::string(lastCase.param.name); });

TEST(AnswerFraming, HeadSendsNoBody) {
  TestServer server(routerWith("/", writeBytes(100)));
  HttpClient client(server.port());
  auto response = client.roundTrip("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", ReadOptions{true});
  ASSERT_TRUE(response) << response.error().message;
  // A HEAD answer states the length that the same GET would have, though none of those 100 bytes
  // follow.
  EXPECT_EQ(response->header("Content-Length"), "100");
  // The next answer follows at once: no body bytes were sent.
  auto next = client.roundTrip(get("/"));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body.size(), 100u);
}

TEST(AnswerFraming, HandlerHeadersAndStatusAreKept) {
  TestServer server(routerWith("/", [](Request&, ResponseWriter& writer) -> Task<void> {
    writer.headers().set("Content-Type", "text/html");
    writer.headers().set("Date", "yesterday");
    writer.setStatus(201);
    // Three bytes are far below the 2048 that are buffered, yet this write already fixes the
    // status and headers.
    co_await writer.write("<p>");
    writer.setStatus(500);                    // too late: fixed by the write
    writer.headers().set("X-Late", "1");      // too late as well
  }));
  auto response = fetch(server.port(), get("/"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(response->header("Content-Type"), "text/html");
  // The value is no valid date, which shows that the server passes the handler's text on as it is
  // and, by the count below, adds no second Date of its own.
  EXPECT_EQ(response->header("Date"), "yesterday");
  EXPECT_EQ(response->headerCount("Date"), 1u);
  EXPECT_FALSE(response->hasHeader("X-Late"));
}

TEST(AnswerFraming, DeclaredLengthIsHonoured) {
  TestServer server(routerWith("/", [](Request&, ResponseWriter& writer) -> Task<void> {
    // At 5000 bytes the answer would otherwise be chunked; the declared length is what turns that
    // off.
    writer.headers().set("Content-Length", "5000");
    std::string body(5000, 'y');
    co_await writer.write(body);
  }));
  HttpClient client(server.port());
  auto response = client.roundTrip(get("/"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_FALSE(response->chunked);
  EXPECT_EQ(response->header("Content-Length"), "5000");
  EXPECT_EQ(response->body.size(), 5000u);
  EXPECT_TRUE(client.roundTrip(get("/")));
}

TEST(AnswerFraming, SendFileGoesOutWhole) {
  std::string path = processTempPath("zavi_sendfile_test");
  std::string content;
  // The letters repeat every 26 bytes, so a wrong offset shows up in the text: the part starting
  // at byte 10 begins with k.
  for (int i = 0; i < 20000; ++i) content += static_cast<char>('a' + i % 26);
  std::ofstream(path, std::ios::binary) << content;
  TestServer server(routerWith("/", [path](Request& request, ResponseWriter& writer) -> Task<void> {
    // The descriptor lives in the coroutine's frame, so it stays open while sendFile is suspended
    // and is closed when the handler ends.
    const FileDescriptor file = openFile(path.c_str(), O_RDONLY);
    // The three queries take the three ways of framing a file: 100 bytes fit the buffered size and
    // get a computed length, 20000 bytes without a declared length are chunked, and the same 20000
    // with one are not.
    std::uint64_t offset = request.rawQuery == "small" ? 10 : 0;
    std::uint64_t length = request.rawQuery == "small" ? 100 : 20000;
    if (request.rawQuery == "declared") writer.headers().set("Content-Length", "20000");
    co_await writer.sendFile(file.get(), offset, length);
  }));
  HttpClient client(server.port());
  for (std::string query : {"", "declared", "small"}) {
    auto response = client.roundTrip(get("/?" + query));
    ASSERT_TRUE(response) << response.error().message;
    if (query == "small") {
      EXPECT_EQ(response->body, content.substr(10, 100));
      EXPECT_EQ(response->header("Content-Length"), "100");
    } else {
      EXPECT_EQ(response->body, content);
      EXPECT_EQ(response->chunked, query.empty()) << query;
    }
  }
  std::filesystem::remove(path);
}

// A file larger than the socket's buffers, to a client that reads only
// after a while: the sends come up short and wait for room, and the body
// still arrives whole and in order, with the connection ready for more.
TEST(AnswerFraming, SendFileLargerThanTheSocketBuffersGoesOutWholeToASlowReader) {
  std::string path = processTempPath("zavi_sendfile_large_test");
  std::string content(std::size_t{24} << 20, '\0');
  // Each block of 4096 bytes starts with its own number, from 10000000 up to 10006143 for the 6144
  // blocks of 24 MiB. All have eight digits, so replacing eight bytes keeps the size, and a block
  // lost, repeated or out of place makes the comparison fail.
  for (std::size_t i = 0; i < content.size(); i += 4096) content.replace(i, 8, std::to_string(10000000 + i / 4096));
  std::ofstream(path, std::ios::binary) << content;
  TestServer server(routerWith("/", [path](Request&, ResponseWriter& writer) -> Task<void> {
    const FileDescriptor file = openFile(path.c_str(), O_RDONLY);
    writer.headers().set("Content-Length", std::to_string(std::filesystem::file_size(path)));
    co_await writer.sendFile(file.get(), 0, std::filesystem::file_size(path));
  }));
  HttpClient client(server.port());
  ASSERT_TRUE(client.send(get("/")));
  // With nobody reading, the socket buffers on both ends fill up during this pause, and the server
  // is left waiting in the middle of the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto response = client.readResponse();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body.size(), content.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of 24 MiB.
  EXPECT_TRUE(response->body == content);
  EXPECT_TRUE(client.roundTrip(get("/")));
  std::filesystem::remove(path);
}

TEST(KeepAlive, ServesSeveralRequestsOnOneConnection) {
  TestServer server(routerWith("/", [](Request& request, ResponseWriter& writer) -> Task<void> {
    co_await writer.write(request.path);
  }));
  HttpClient client(server.port());
  for (int i = 0; i < 5; ++i) {
    auto response = client.roundTrip(get("/n" + std::to_string(i)));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "/n" + std::to_string(i));
  }
  // Pipelined: three requests in one write, three answers in order.
  ASSERT_TRUE(client.send(get("/a") + get("/b") + get("/c")));
  for (std::string expected : {"/a", "/b", "/c"}) {
    auto response = client.readResponse();
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, expected);
  }
}

TEST(KeepAlive, RequestSplitAcrossWritesIsServed) {
  TestServer server(routerWith("/", writeBytes(3)));
  HttpClient client(server.port());
  std::string request = get("/", "HTTP/1.1", "X-Long: " + std::string(10000, 'v') + "\r\n");
  // The head is 10037 bytes long, so it goes out as ten pieces of 997 and one of 67. The blank
  // line that completes it comes with the last piece, and the server has to keep what it has read
  // so far across the reads before it.
  for (std::size_t at = 0; at < request.size(); at += 997) ASSERT_TRUE(client.send(request.substr(at, 997)));
  auto response = client.readResponse();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "xxx");
}

// A request the server must refuse, and the text expected both in the status line and, repeated,
// as the body.
struct MalformedCase {
  std::string request;
  std::string statusText;  // after "HTTP/1.1 "
};

class MalformedRequest : public testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedRequest, GetsRawAnswerAndClose) {
  const MalformedCase& c = GetParam();
  TestServer server(routerWith("/", writeBytes(1)));
  HttpClient client(server.port());
  ASSERT_TRUE(client.send(c.request));
  std::string answer = client.readUntilClose();
  // The whole answer is compared byte for byte, so it may carry no Date and no Content-Length; the
  // close is what ends its body.
  EXPECT_EQ(answer, "HTTP/1.1 " + c.statusText +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + c.statusText);
}

// Refusals with a reason of their own are told apart from the bare 400. Two Host headers are
// refused even when equal, and a length beside chunked coding is refused because the two could
// disagree on where the body ends. In the last case the field's value alone is as large as the
// whole head may be.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedRequest,
    testing::Values(
        MalformedCase{"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "400 Bad Request: unsupported protocol version"},
        MalformedCase{"GET / HTTP/0.9\r\nHost: x\r\n\r\n", "400 Bad Request: unsupported protocol version"},
        MalformedCase{"GET / HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "400 Bad Request: too many Host headers"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request: malformed Host header"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: user@a\r\n\r\n", "400 Bad Request: malformed Host header"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n", "400 Bad Request: invalid header name"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: x\r\nA\x01: 1\r\n\r\n", "400 Bad Request: invalid header name"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: x\r\nA: 1\x01\r\n\r\n", "400 Bad Request: invalid header value"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: x\r\nA: \x7f\r\n\r\n", "400 Bad Request: invalid header value"},
        MalformedCase{"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
        MalformedCase{"GET / HTTP/1.1\nHost: x\n\n", "400 Bad Request"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", "400 Bad Request"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\n folded\r\n\r\n", "400 Bad Request"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                      "400 Bad Request"},
        MalformedCase{"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "400 Bad Request"},
        MalformedCase{"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
                      "400 Bad Request"},
        MalformedCase{"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string((1 << 20) + 4096, 'a') + "\r\n\r\n",
                      "431 Request Header Fields Too Large"}));

TEST(MalformedRequest, HeadJustUnderTheLimitIsServed) {
  TestServer server(routerWith("/", writeBytes(1)));
  std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  // The four bytes taken off are the two closing CRLFs. With 28 bytes of start and 1052640 of
  // filler, the head comes to exactly 1048576 + 4096 = 1052672 bytes, the largest size served.
  std::size_t filler = (1 << 20) + 4096 - start.size() - 4;
  auto response = fetch(server.port(), start + std::string(filler, 'a') + "\r\n\r\n");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
}

TEST(MalformedRequest, ConnectionEndingMidRequestGetsNoAnswer) {
  TestServer server(routerWith("/", writeBytes(1)));
  // The stream ends before any byte, inside the request line, and after whole header lines but
  // before the blank line. None of these is a complete head, so there is nothing to answer, not
  // even with a 400.
  for (std::string partial : {"", "GET / HT", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    HttpClient client(server.port());
    ASSERT_TRUE(client.send(partial));
    // Just the sending side is shut: the server sees the end of the stream, while the client can
    // still read whatever would come back.
    client.shutdownWrite();
    EXPECT_EQ(client.readUntilClose(), "") << partial;
  }
}

TEST(RequestBody, ContentLengthBodyIsRead) {
  TestServer server(routerWith("/", echoBody));
  HttpClient client(server.port());
  // The handler reads into 1000 bytes at a time, so this body takes at least a hundred reads.
  std::string body(100000, 'b');
  auto response = client.roundTrip("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + body);
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, body);
}

TEST(RequestBody, ChunkedBodyIsDecoded) {
  TestServer server(routerWith("/", echoBody));
  HttpClient client(server.port());
  // Three chunks of 5, 1 and hexadecimal A, that is 10, bytes make the 16 bytes expected. The
  // second carries an extension and the end is followed by a trailer field, neither of which may
  // show up in the body.
  auto response = client.roundTrip(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5\r\nhello\r\n1;name=\"v\"\r\n \r\nA\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "hello 0123456789");
  // This is read correctly only if the trailer before it was consumed to its blank line. Its body
  // is empty, so the handler's first read already gives zero.
  auto next = client.roundTrip("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(next->body, "");
}

TEST(RequestBody, MalformedChunkIsAnErrorForTheHandler) {
  TestServer server(routerWith("/", echoBody));
  HttpClient client(server.port());
  // The chunk announces five bytes, and after "hello" there must be a CRLF where XX stands. From
  // there on the end of the body cannot be found, nor the start of a next request, so the
  // connection has to close after the answer.
  auto response =
      client.roundTrip("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n");
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "read failed: malformed chunked encoding");
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_TRUE(client.waitForClose());
}

TEST(RequestBody, TruncatedBodyIsUnexpectedEof) {
  // Written on the server's thread and read on this one, hence atomic. It is declared before the
  // server so that it is still there while the handler can run.
  std::atomic<bool> sawEof{false};
  TestServer server(routerWith("/", [&sawEof](Request& request, ResponseWriter&) -> Task<void> {
    std::array<char, 100> chunk;
    while (true) {
      auto n = co_await request.body->read(chunk);
      if (!n) {
        sawEof = n.error().message == "unexpected EOF";
        co_return;
      }
      if (*n == 0) co_return;
    }
  }));
  HttpClient client(server.port());
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"));
  client.shutdownWrite();
  // The text is of no interest; waiting for the close makes sure that the handler has finished
  // before its flag is read.
  client.readUntilClose();
  EXPECT_TRUE(sawEof);
}

TEST(RequestBody, ExpectContinueIsSentAtFirstRead) {
  TestServer server(routerWith("/", echoBody));
  HttpClient client(server.port());
  // The body is held back, as a client that expects a 100 would do. Sending it at once would not
  // show whether the handler's read is what brings the interim answer.
  ASSERT_TRUE(client.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = client.readResponse();
  ASSERT_TRUE(interim) << interim.error().message;
  EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("data"));
  auto response = client.readResponse();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "data");
}

TEST(RequestBody, ExpectContinueWithoutReadClosesWithoutContinue) {
  TestServer server(routerWith("/", writeBytes(2)));
  HttpClient client(server.port());
  auto response =
      client.roundTrip("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(response) << response.error().message;
  // The first answer to arrive is the final one, so no 100 went out before it. The server cannot
  // know whether the client will still send the four bytes, so what comes next could be body or a
  // new request, and it closes.
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("Connection"), "close");
}

struct UnreadCase {
  std::string framing;  // "length" or "chunked"
  std::size_t size;
  // Whether the connection is still usable after an answer whose handler never read the body.
  bool keeps;
};

class UnreadBody : public testing::TestWithParam<UnreadCase> {};

TEST_P(UnreadBody, IsDrainedOrClosed) {
  const UnreadCase& c = GetParam();
  TestServer server(routerWith("/", writeBytes(2)));
  HttpClient client(server.port());
  std::string request = "POST / HTTP/1.1\r\nHost: x\r\n";
  if (c.framing == "length") {
    request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + std::string(c.size, 'u');
  } else {
    request += "Transfer-Encoding: chunked\r\n\r\n";
    for (std::size_t sent = 0; sent < c.size; sent += 4096) {
      std::size_t n = std::min<std::size_t>(4096, c.size - sent);
      char sizeLine[32];
      // Chunk sizes are written in hexadecimal: 4096 as 1000, and the single chunk of the smallest
      // case, 1000 bytes, as 3e8.
      std::snprintf(sizeLine, sizeof sizeLine, "%zx\r\n", n);
      request += sizeLine + std::string(n, 'u') + "\r\n";
    }
    request += "0\r\n\r\n";
  }
  ASSERT_TRUE(client.send(request));
  auto response = client.readResponse();
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "xx");
  if (c.keeps) {
    EXPECT_FALSE(response->hasHeader("Connection"));
    // Had any of the unread body been left in the stream, it would be taken for the start of this
    // request.
    auto next = client.roundTrip(get("/"));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(next->body, "xx");
  } else {
    EXPECT_EQ(response->header("Connection"), "close");
    client.readUntilClose();
  }
}

// Up to 256 KiB of unread body is read away to save the connection. By length the limit is tested
// to the byte, 262144 against 262145; the chunked case goes over it by one whole chunk, to 266240.
INSTANTIATE_TEST_SUITE_P(Cases, UnreadBody,
                         testing::Values(UnreadCase{"length", 1000, true}, UnreadCase{"length", 256 * 1024, true},
                                         UnreadCase{"length", 256 * 1024 + 1, false},
                                         UnreadCase{"length", 2 << 20, false}, UnreadCase{"chunked", 1000, true},
                                         UnreadCase{"chunked", 256 * 1024, true},
                                         UnreadCase{"chunked", 256 * 1024 + 4096, false}));

// Where the handler called explode(): a frame that exists only on the
// stack that threw, not on the one that caught.
std::atomic<std::uintptr_t> explodeCaller{0};

// Inlined, it would have no frame of its own, and the return address would be that of the
// handler's caller instead of a place inside the handler.
[[gnu::noinline]] void explode() {
  explodeCaller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  throw std::runtime_error("handler exploded");
}

TEST(HandlerFault, IsLoggedAndClosesOnlyThatConnection) {
  TestServer server(routerWith("/", [](Request& request, ResponseWriter& writer) -> Task<void> {
    if (request.path == "/boom") explode();
    co_await writer.write("fine");
  }));
  // The server runs in this process, so its log goes to the same stderr. Capturing has to start
  // before the request is sent.
  testing::internal::CaptureStderr();
  HttpClient faulty(server.port());
  ASSERT_TRUE(faulty.send(get("/boom?x=1")));
  // The handler threw before writing, so the connection ends without a single byte. The captured
  // log is taken after this, which relies on the fault being logged before the close.
  EXPECT_EQ(faulty.readUntilClose(), "");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("http: panic serving 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find(": GET /boom?x=1: std::runtime_error: handler exploded\n"), std::string::npos) << log;
  // The trace is of the stack that threw: it holds the handler's frame.
  char caller[32];
  // The log is searched for the address in the form its trace lines end with, brackets and line
  // end included, so that a longer address containing the same digits does not match.
  std::snprintf(caller, sizeof caller, "[0x%jx]\n", static_cast<std::uintmax_t>(explodeCaller.load()));
  EXPECT_NE(log.find(caller), std::string::npos) << "no frame of the handler " << caller << " in:\n" << log;
  auto response = fetch(server.port(), get("/ok"));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->body, "fine");
}

// Removed once the answer is out, before the next request on the
// connection is read; on a fault, before the connection closes.
TEST(TemporaryFiles, AreRemovedWhenTheRequestEnds) {
  std::string path = processTempPath("zavi_temporary_file_test");
  TestServer server(routerWith("/", [path](Request& request, ResponseWriter& writer) -> Task<void> {
    if (request.rawQuery == "look") {
      co_await writer.write(std::filesystem::exists(path) ? "present" : "missing");
      co_return;
    }
    std::ofstream(path) << "spooled";
    // From here on the removal is the server's task; the handler itself never deletes the file.
    request.temporaryFiles->push_back(path);
    if (request.rawQuery == "throw") throw std::runtime_error("after spooling");
    co_await writer.write(std::filesystem::exists(path) ? "present" : "missing");
  }));
  {
    HttpClient client(server.port());
    auto response = client.roundTrip(get("/"));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "present");
    // This query just looks and does not write the file again, so "missing" can come from the
    // removal alone.
    auto later = client.roundTrip(get("/?look"));
    ASSERT_TRUE(later) << later.error().message;
    EXPECT_EQ(later->body, "missing");
  }

  // The fault is logged to stderr; the capture keeps that expected message out of the test's
  // output and is then dropped.
  testing::internal::CaptureStderr();
  HttpClient client(server.port());
  ASSERT_TRUE(client.send(get("/?throw")));
  // The file is checked after the close because that is the point by which it must be gone.
  client.readUntilClose();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Curl, FetchesOverKeepAlive) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  TestServer server(routerWith("/", writeBytes(3000)));
  std::string out = processTempPath("zavi_curl_out");
  // Each -o serves one of the two addresses, and -w prints one line per transfer with the status,
  // the bytes received and the number of new connections it needed.
  std::string command = "curl -sS --max-time 10 -o /dev/null -o /dev/null -w '%{http_code} %{size_download} %{num_connects}\\n' " +
                        server.url() + "/a " + server.url() + "/b > " + out + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "200 3000 1");
  EXPECT_EQ(second, "200 3000 0");  // the second transfer reused the connection
  std::filesystem::remove(out);
}

TEST(Curl, PostsWithExpectContinue) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
  TestServer server(routerWith("/", echoBody));
  const std::string data = processTempPath("zavi_curl_data");
  const std::string echo = processTempPath("zavi_curl_echo");
  const std::string statusPath = processTempPath("zavi_curl_status");
  std::ofstream(data, std::ios::binary) << std::string(2 << 20, 'p');
  // curl sends "Expect: 100-continue" for bodies this large and waits for it.
  std::string command = "curl -sS --max-time 10 --expect100-timeout 5 -o " + echo +
                        " -w '%{http_code}' --data-binary @" + data + " " + server.url() + "/ > " + statusPath;
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream status(statusPath);
  std::string code;
  status >> code;
  EXPECT_EQ(code, "200");
  EXPECT_EQ(std::filesystem::file_size(echo), std::size_t{2} << 20);
  std::filesystem::remove(data);
  std::filesystem::remove(echo);
  std::filesystem::remove(statusPath);
}

// The listening address follows the one host:port rule of every address.
TEST(Listen, RefusesAnAddressThatIsNotHostAndPort) {
  // The first address has no port, the second is an IPv6 address without brackets, whose port
  // cannot be told from the rest, and the third names a service where a number is needed.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"::1:0", "listen tcp ::1:0: too many colons in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port"},
  };
  EventLoops loops(1);
  for (const auto& [address, error] : cases) {
    Server server(loops, Router{}, ServerOptions{address});
    auto listening = server.listen();
    ASSERT_FALSE(listening) << address;
    EXPECT_EQ(listening.error().message, error);
  }
}

// The server's end of a connection from this process to `port`: the one
// socket whose own port is `port` and that has a peer.
int acceptedSocket(std::uint16_t port) {
  // On Linux this folder has one entry, named by its number, for each descriptor the process has
  // open, ordinary files included.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    // Fails for whatever is not a socket, which skips files and the descriptor of this very
    // folder.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) continue;
    // The listener has the same port as the connections it accepts but no peer, so this call fails
    // for it and rules it out. The client's end has a peer, but its own port is a different one.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    std::uint16_t own = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
    // The descriptor still belongs to the server's connection; the caller may query it but must
    // not close it.
    if (own == port) return fd;
  }
  return -1;
}

// Set once on the listener, the options must reach every accepted
// connection: TCP keep-alive probes after 3 min and no Nagle delay.
TEST(Listen, AcceptedConnectionsProbeAfterThreeMinutesAndSendAtOnce) {
  TestServer server(routerWith("/", writeBytes(2)));
  HttpClient client(server.port());
  // The kernel can complete a connect before the server has accepted it. A full answer proves that
  // the accepted socket exists and, with keep-alive, is still open.
  ASSERT_TRUE(client.roundTrip(get("/")));
  int accepted = acceptedSocket(server.port());
  ASSERT_GE(accepted, 0);
  auto option = [accepted](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    // ASSERT_EQ cannot be used here, as it returns without a value and this lambda returns an int.
    EXPECT_EQ(getsockopt(accepted, level, name, &value, &length), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  // Both times are in seconds: 180 for the three idle minutes before the first probe, and the same
  // again between probes.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 180);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 180);
  EXPECT_NE(option(IPPROTO_TCP, TCP_NODELAY), 0);
}

}  // namespace
}  // namespace zavi::http
