// The request-head parser and the chunked decoder as pure functions: every
// input is also fed in every split, and no proper prefix of a head may ever
// parse as complete.
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace zavi::http {
namespace {

// Feeds `bytes` to one parser in growing prefixes, `step` new bytes at a
// time, as a connection would. Returns the status at the end.
ParseStatus feed(RequestHeadParser& parser, std::string_view bytes, std::size_t step, RequestHead& head) {
  ParseStatus status = ParseStatus::NeedMore;
  // Each call passes the whole prefix again, not just the new bytes: 10 bytes with a step of 4 are
  // parsed as 4, 8 and then 10. The loop has no condition because the return below ends it, also
  // for empty input, which is parsed once. A step of 0 would never get past the first prefix of a
  // non-empty input.
  for (std::size_t have = std::min(step, bytes.size());; have = std::min(have + step, bytes.size())) {
    status = parser.parse(bytes.substr(0, have), head);
    if (status != ParseStatus::NeedMore || have == bytes.size()) return status;
  }
}

// One head and what it must parse to. `bytes` ends exactly where the head ends, since its size is
// the expected head length.
struct ValidCase {
  std::string bytes;
  std::string method;
  std::string target;
  std::string path;
  // Without the "?", and empty when the target has none.
  std::string query;
  int minor;
  // Counts field lines, so a repeated Content-Length counts twice.
  std::size_t fieldCount;
  BodyFraming framing;
  std::uint64_t contentLength;
};

class ValidHead : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidHead, ParsesInEverySplit) {
  const ValidCase& c = GetParam();
  std::string input = c.bytes + "BODY";  // bytes after the head are not part of it
  // A step of 1 stops at every byte boundary, and the last step delivers everything in one call.
  // The parser is new for each step because it carries state from call to call.
  for (std::size_t step = 1; step <= input.size(); ++step) {
    RequestHeadParser parser;
    RequestHead head;
    ASSERT_EQ(feed(parser, input, step, head), ParseStatus::Complete) << "step " << step;
    // The length includes blank lines before the request line, as in the case that starts with two
    // CRLFs, but not the "BODY" bytes after the head.
    EXPECT_EQ(head.length, c.bytes.size());
    EXPECT_EQ(head.method, c.method);
    EXPECT_EQ(head.target, c.target);
    EXPECT_EQ(head.path, c.path);
    EXPECT_EQ(head.rawQuery, c.query);
    EXPECT_EQ(head.versionMinor, c.minor);
    EXPECT_EQ(head.fields.size(), c.fieldCount);
    EXPECT_EQ(head.framing, c.framing);
    EXPECT_EQ(head.contentLength, c.contentLength);
  }
  // Each proper prefix goes to a fresh parser in a single call, from the empty one up to the head
  // less its last byte. NeedMore is required, so refusing a good head too early fails as well as
  // completing it too early.
  for (std::size_t cut = 0; cut < c.bytes.size(); ++cut) {
    RequestHeadParser parser;
    RequestHead head;
    EXPECT_EQ(parser.parse(std::string_view(c.bytes).substr(0, cut), head), ParseStatus::NeedMore) << cut;
  }
}

// The less obvious rules: "007" is decimal 7; two equal Content-Length fields are accepted; a
// length of 0 gives no body framing at all; an absolute target yields only its path and query;
// CONNECT has an empty path and passes without Host, as does HTTP/1.0; minor version 2 is
// accepted; percent escapes stay undecoded in the path; and a field value may be empty or hold
// bytes above ASCII.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidHead,
    testing::Values(
        ValidCase{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/", "/", "", 1, 1, BodyFraming::None, 0},
        ValidCase{"\r\n\r\nGET /a?b=c HTTP/1.0\r\n\r\n", "GET", "/a?b=c", "/a", "b=c", 0, 0, BodyFraming::None, 0},
        ValidCase{"POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 007\r\n\r\n", "POST", "/u", "/u", "", 1, 2,
                  BodyFraming::Length, 7},
        ValidCase{"POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\ncontent-length:5\r\n\r\n", "POST", "/u",
                  "/u", "", 1, 3, BodyFraming::Length, 5},
        ValidCase{"POST /u HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "POST", "/u", "/u", "", 1, 2,
                  BodyFraming::None, 0},
        ValidCase{"PUT /u HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \t Chunked \r\n\r\n", "PUT", "/u", "/u", "", 1, 2,
                  BodyFraming::Chunked, 0},
        ValidCase{"GET http://h:1/p/q?r HTTP/1.1\r\nHost: h:1\r\n\r\n", "GET", "http://h:1/p/q?r", "/p/q", "r", 1, 1,
                  BodyFraming::None, 0},
        ValidCase{"CONNECT h:443 HTTP/1.1\r\n\r\n", "CONNECT", "h:443", "", "", 1, 0, BodyFraming::None, 0},
        ValidCase{"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS", "*", "*", "", 1, 1, BodyFraming::None, 0},
        ValidCase{"M-SEARCH /%41%2f HTTP/1.2\r\nHost: [::1]:80\r\nX-Empty:\r\nX-Utf8: \xc3\xa9\r\n\r\n",
                  "M-SEARCH", "/%41%2f", "/%41%2f", "", 2, 3, BodyFraming::None, 0}));

TEST(RequestHeadParser, FieldValuesAreTrimmed) {
  RequestHeadParser parser;
  RequestHead head;
  // Spaces and tabs go from both ends of a value, but the space inside "b c" stays. The second
  // field also shows that a tab may follow the colon.
  ASSERT_EQ(parser.parse("GET / HTTP/1.1\r\nHost:  x \t\r\nA:\tb c\t\r\n\r\n", head), ParseStatus::Complete);
  ASSERT_EQ(head.fields.size(), 2u);
  EXPECT_EQ(head.fields[0].value, "x");
  EXPECT_EQ(head.fields[1].name, "A");
  EXPECT_EQ(head.fields[1].value, "b c");
}

TEST(RequestHeadParser, ConnectionAndExpectAreRead) {
  RequestHeadParser parser;
  RequestHead head;
  // "CLOSE" is the second item of a list and in capitals, and "100-Continue" has a capital C, so
  // both the list splitting and the case-insensitive match are exercised.
  ASSERT_EQ(parser.parse("GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, CLOSE\r\nExpect: 100-Continue\r\n\r\n",
                         head),
            ParseStatus::Complete);
  EXPECT_TRUE(head.connectionClose);
  EXPECT_FALSE(head.connectionKeepAlive);
  EXPECT_TRUE(head.expectContinue);
}

TEST(RequestHeadParser, ResetReadiesTheNextRequest) {
  RequestHeadParser parser;
  RequestHead head;
  ASSERT_EQ(parser.parse("GET /a HTTP/1.1\r\nHost: x\r\n\r\n", head), ParseStatus::Complete);
  // The parser must be reset between heads. The next call then reads its text from the first byte,
  // and the same `head` object is filled anew.
  parser.reset();
  ASSERT_EQ(parser.parse("GET /b HTTP/1.1\r\nHost: x\r\n\r\n", head), ParseStatus::Complete);
  EXPECT_EQ(head.path, "/b");
}

struct InvalidCase {
  std::string bytes;
  // Tells apart the reasons for refusal; `Plain` is the one expected wherever no more specific
  // value applies.
  RequestError error;
};

class InvalidHead : public testing::TestWithParam<InvalidCase> {};

TEST_P(InvalidHead, IsRefusedInEverySplit) {
  const InvalidCase& c = GetParam();
  // `std::size_t{1}` is spelled out because a braced list in a range-based for needs elements of
  // one type. Here the split sizes are one byte, three bytes and the whole input.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.bytes.size()}) {
    RequestHeadParser parser;
    RequestHead head;
    // The parser may refuse before all the bytes are in, since `feed` stops at the first status
    // other than NeedMore. What must not vary with the split is the verdict and its error.
    EXPECT_EQ(feed(parser, c.bytes, step, head), ParseStatus::Invalid) << "step " << step;
    EXPECT_EQ(parser.error(), c.error) << "step " << step;
  }
}

// A space before the colon is a name error, while a line starting with a space is Plain. "5, 5" in
// one Content-Length is refused, though two equal fields pass above. The twenty nines exceed the
// 64-bit maximum of 18446744073709551615. The NUL case is joined from a std::string because
// converting a literal would stop at the NUL, and "\x0b" is a separate literal because the "c" of
// "chunked" would otherwise be read as another hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidHead,
    testing::Values(
        InvalidCase{"GET / HTTP/2.0\r\nHost: x\r\n\r\n", RequestError::UnsupportedVersion},
        InvalidCase{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", RequestError::UnsupportedVersion},
        InvalidCase{"GET / HTTP/1.1\r\n\r\n", RequestError::MissingHost},
        InvalidCase{"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", RequestError::TooManyHosts},
        InvalidCase{"GET / HTTP/1.1\r\nHost:\r\n\r\n", RequestError::MalformedHost},
        InvalidCase{"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", RequestError::MalformedHost},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", RequestError::InvalidHeaderName},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\r\nA[b]: v\r\n\r\n", RequestError::InvalidHeaderName},
        InvalidCase{"GET / HTTP/1.1\r\nHost : x\r\n\r\n", RequestError::InvalidHeaderName},
        InvalidCase{std::string("GET / HTTP/1.1\r\nHost: x\r\nA: ") + '\0' + "\r\n\r\n", RequestError::InvalidHeaderValue},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\r\nA: \x0b""chunked\r\n\r\n", RequestError::InvalidHeaderValue},
        InvalidCase{"GET / HTTP/1.1\rHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\n\r\n", RequestError::Plain},
        InvalidCase{"\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / http/1.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/01.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET /\r\n\r\n", RequestError::Plain},
        InvalidCase{"G(T / HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET /a#b HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET /\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET a HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\r\n   \r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/1.1\r\n Host: x\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 0\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\n", RequestError::Plain},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
                    RequestError::Plain},
        InvalidCase{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", RequestError::Plain},
        InvalidCase{"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", RequestError::Plain},
        InvalidCase{"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked,\r\n\r\n", RequestError::Plain},
        InvalidCase{"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", RequestError::Plain},
        InvalidCase{"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", RequestError::Plain}));

TEST(RequestHeadParser, HeadOverTheLimitIsTooLarge) {
  RequestHeadParser parser(RequestParserOptions{64});
  RequestHead head;
  // The fixed text is 32 bytes: 16 for the request line, 9 for Host, 3 for "X: " and 4 for the two
  // closing CRLFs. With 31 letters the head comes to 63 bytes, one under the limit of 64; the
  // later one with 33 letters comes to 65.
  std::string head63 = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(63 - 32, 'a') + "\r\n\r\n";
  ASSERT_EQ(head63.size(), 63u);
  EXPECT_EQ(parser.parse(head63, head), ParseStatus::Complete);
  // The parser is reused after a finished head and again after a refusal, so each time it must be
  // reset first.
  parser.reset();
  std::string head65 = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(65 - 32, 'a') + "\r\n\r\n";
  EXPECT_EQ(parser.parse(head65, head), ParseStatus::Invalid);
  EXPECT_EQ(parser.error(), RequestError::HeadTooLarge);
  parser.reset();
  // These 64 bytes hold no line end, yet the answer is Invalid and not NeedMore: a head that has
  // filled the limit without ending is refused at once.
  EXPECT_EQ(parser.parse(std::string(64, 'G'), head), ParseStatus::Invalid);
  EXPECT_EQ(parser.error(), RequestError::HeadTooLarge);
}

// Decodes `input` fed `step` bytes at a time, as the connection does: the
// unconsumed rest stays and new bytes are appended.
ChunkedDecoder::Status decodeAll(std::string_view input, std::size_t step, std::string& payload,
                                 std::size_t& used) {
  ChunkedDecoder decoder;
  std::string buffered;
  std::size_t given = 0;
  used = 0;
  while (true) {
    // The same decoder is kept for the whole body, so its place inside a chunk or line survives
    // between calls while the consumed bytes are removed from the buffer.
    auto result = decoder.decode(buffered);
    // The payload points into the buffered bytes: take it before they go.
    if (result.status == ChunkedDecoder::Status::Data) payload.append(result.data);
    buffered.erase(0, result.consumed);
    // Adds up framing as well as payload, which lets the caller check where the body ended in the
    // input.
    used += result.consumed;
    switch (result.status) {
      case ChunkedDecoder::Status::Data:
        // No new bytes are added after Data, because the buffer may still hold more to decode;
        // input is added only when the decoder asks for it.
        break;
      case ChunkedDecoder::Status::NeedMore:
        // The decoder wants more but the input is used up, so NeedMore becomes the final result.
        // Without this check the loop would never end on a truncated body.
        if (given == input.size()) return result.status;
        buffered.append(input.substr(given, step));
        // `substr` shortens the last piece by itself, but it throws if its start lies past the
        // end, so `given` is capped at the input's size.
        given = std::min(given + step, input.size());
        break;
      // End and Invalid both finish the decoding; what is still in `buffered` is dropped and not
      // counted in `used`.
      default:
        return result.status;
    }
  }
}

struct ChunkedCase {
  std::string input;
  ChunkedDecoder::Status status;
  // Compared only when the status is End, so the Invalid cases leave it empty.
  std::string payload;
};

class ChunkedBody : public testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedBody, DecodesInEverySplit) {
  const ChunkedCase& c = GetParam();
  // The extra bytes stand for a following request: a body that ends properly must stop right
  // before them.
  std::string input = c.input + "NEXT";
  for (std::size_t step = 1; step <= input.size(); ++step) {
    std::string payload;
    std::size_t used = 0;
    EXPECT_EQ(decodeAll(input, step, payload, used), c.status) << "step " << step;
    // A body refused midway may already have yielded some payload, so payload and byte count are
    // checked just for those that end.
    if (c.status == ChunkedDecoder::Status::End) {
      EXPECT_EQ(payload, c.payload);
      EXPECT_EQ(used, c.input.size());
    }
  }
}

// Sizes are hexadecimal in either case, so "a" and "A" both mean 10, and "000" ends the body like
// "0". A quoted extension value may contain ";" and an escaped quote. Refused are spaces around
// the size, "0x" or "+" prefixes, an empty extension name, a bare CR or LF as line end, and data
// longer than its size, as in "abcde" for 3. "1000000000000000" is 2^60, refused although it would
// fit in 64 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChunkedBody,
    testing::Values(ChunkedCase{"0\r\n\r\n", ChunkedDecoder::Status::End, ""},
                    ChunkedCase{"5\r\nhello\r\n6\r\n world\r\n000\r\n\r\n", ChunkedDecoder::Status::End, "hello world"},
                    ChunkedCase{"a\r\n0123456789\r\nA\r\n0123456789\r\n0\r\n\r\n", ChunkedDecoder::Status::End,
                                "01234567890123456789"},
                    ChunkedCase{"3;a=b;c=\"d;\\\"e\" ; f\r\nabc\r\n0;z\r\nT: 1\r\nU:\r\n\r\n",
                                ChunkedDecoder::Status::End, "abc"},
                    ChunkedCase{"3 \r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{" 3\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"0x3\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"+3\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"3;\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"3;[\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"3;a=\"b\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"3\nabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"3\rabc\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"3\r\nabcde\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"3\r\nabc\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"\r\n0\r\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"1000000000000000\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"0\r\nT: 1\n\r\n", ChunkedDecoder::Status::Invalid, ""},
                    ChunkedCase{"0\r\nno colon\r\n\r\n", ChunkedDecoder::Status::Invalid, ""}));

TEST(ChunkedDecoder, LongExtensionLineIsRefused) {
  ChunkedDecoder decoder;
  // The line has no CRLF and is 4 bytes longer than the maximum, so the decoder must refuse it
  // without waiting for its end.
  std::string line = "1;a=" + std::string(ChunkedDecoder::kMaxLineBytes, 'b');
  EXPECT_EQ(decoder.decode(line).status, ChunkedDecoder::Status::Invalid);
}

TEST(ChunkedDecoder, PayloadIsYieldedInPieces) {
  ChunkedDecoder decoder;
  // The second argument caps the payload returned by one call. The chunk holds 10 bytes, but only
  // "0123" comes back, and 7 bytes are consumed: 3 for "a" and its CRLF plus those 4.
  auto first = decoder.decode("a\r\n0123456789\r\n0\r\n\r\n", 4);
  ASSERT_EQ(first.status, ChunkedDecoder::Status::Data);
  EXPECT_EQ(first.data, "0123");
  EXPECT_EQ(first.consumed, 7u);
}

}  // namespace
}  // namespace zavi::http
