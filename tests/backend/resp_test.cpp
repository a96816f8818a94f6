// The RESP writer and reply reader: exact request bytes, every reply kind fed
// whole, byte by byte and cut at every point, malformed input, limits, and the
// quoting used in the client's messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/quote.h"
#include "backend/resp.h"

namespace zavi::backend {
namespace {

using Type = Reply::Type;

// Builds the expected value for the kinds that carry text: status, error and bulk. The other
// fields keep their defaults, so comparing with a parsed reply also checks that the reader left
// them alone.
Reply text(Type type, std::string s) {
  Reply r;
  r.type = type;
  r.text = std::move(s);
  return r;
}
Reply integer(long long n) {
  Reply r;
  r.type = Type::Integer;
  r.integer = n;
  return r;
}
// A default-constructed Reply is the nil reply, so the null bulk "$-1" and the null array "*-1"
// are both expected to equal it.
Reply nil() { return Reply{}; }
// An array reply also carries its element count in the integer field, so an expected value without
// it would not match.
Reply array(std::vector<Reply> elements) {
  Reply r;
  r.type = Type::Array;
  // The size has to be read before the vector is moved from on the next line.
  r.integer = static_cast<long long>(elements.size());
  r.elements = std::move(elements);
  return r;
}

// The total adds up as 4 for "*3", 4 + 7 for the command, 5 + 12 for the key and 5 + 38 for the
// message, each line counted with its CRLF: 75.
TEST(EncodeCommand, PushOfA36ByteMessageOnA10ByteKeyIs75Bytes) {
  std::string key = "queue:abcd";
  std::string message = R"({"id":"Ab3_-Q","mime_type":"text/x"})";
  ASSERT_EQ(key.size(), 10u);
  ASSERT_EQ(message.size(), 36u);
  std::string bytes = encodeCommand({"rpush", key, message});
  EXPECT_EQ(bytes, "*3\r\n$5\r\nrpush\r\n$10\r\n" + key + "\r\n$36\r\n" + message + "\r\n");
  EXPECT_EQ(bytes.size(), 75u);
}

TEST(EncodeCommand, SendsElementsAsRawBytes) {
  // The explicit length keeps the NUL and the byte after it; built from the bare literal, the
  // string would end at the NUL. The expected 25-byte request is given a length for the same
  // reason.
  std::string binary("a\r\n\0b", 5);
  EXPECT_EQ(encodeCommand({"auth", binary}), std::string("*2\r\n$4\r\nauth\r\n$5\r\na\r\n\0b\r\n", 25));
  EXPECT_EQ(encodeCommand({"ping"}), "*1\r\n$4\r\nping\r\n");
  // An empty argument is still sent, as a zero length followed by an empty body, so the element
  // count stays true.
  EXPECT_EQ(encodeCommand({"subscribe", ""}), "*2\r\n$9\r\nsubscribe\r\n$0\r\n\r\n");
}

struct ReplyCase {
  std::string input;
  Reply expected;
};

// Shared by the whole, truncated and byte-by-byte tests. Each input must hold exactly one complete
// reply, since those tests expect nothing left over, no early result and one reply per case.
const std::vector<ReplyCase>& replyCases() {
  // Among the less obvious inputs, "+OK\n" shows that a bare LF ends a line, and the 4-byte bulk
  // holds a CRLF and a NUL, so a body must be read by its length and not by searching for a line
  // end.
  static const std::vector<ReplyCase> cases = {
      {"+OK\r\n", text(Type::Status, "OK")},
      {"+\r\n", text(Type::Status, "")},
      {"-ERR wrong number of arguments\r\n", text(Type::Error, "ERR wrong number of arguments")},
      {":42\r\n", integer(42)},
      {":-7\r\n", integer(-7)},
      {":+7\r\n", integer(7)},
      {":9223372036854775807\r\n", integer(9223372036854775807LL)},
      {"$5\r\nhello\r\n", text(Type::Bulk, "hello")},
      {"$0\r\n\r\n", text(Type::Bulk, "")},
      {std::string("$4\r\na\r\n\0\r\n", 10), text(Type::Bulk, std::string("a\r\n\0", 4))},
      {"$-1\r\n", nil()},
      {"*-1\r\n", nil()},
      {"*0\r\n", array({})},
      {"+OK\n", text(Type::Status, "OK")},
      {"*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$7\r\npayload\r\n",
       array({text(Type::Bulk, "message"), text(Type::Bulk, "ch"), text(Type::Bulk, "payload")})},
      {"*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n",
       array({text(Type::Bulk, "subscribe"), text(Type::Bulk, "ch"), integer(1)})},
      {"*2\r\n*2\r\n:1\r\n*1\r\n$-1\r\n*0\r\n",
       array({array({integer(1), array({nil()})}), array({})})},
      {"*2\r\n-ERR x\r\n+y\r\n", array({text(Type::Error, "ERR x"), text(Type::Status, "y")})},
  };
  return cases;
}

TEST(ReplyReader, ReadsEveryKindWhole) {
  for (const auto& c : replyCases()) {
    ReplyReader reader;
    reader.feed(c.input);
    auto reply = reader.next();
    // The result has two layers: the outer one fails on malformed input, the inner one is empty
    // while more bytes are needed. Both are checked before the double dereference.
    ASSERT_TRUE(reply) << c.input << ": " << reply.error().message;
    ASSERT_TRUE(reply->has_value()) << c.input;
    EXPECT_EQ(**reply, c.expected) << c.input;
    EXPECT_FALSE(reader.hasBuffered()) << c.input;
  }
}

// Running out of input must count as "not yet", not as an error. Cutting "$5\r\nhello\r\n" at 10
// leaves out just the last LF, and even then no reply may appear. The same reader must then finish
// from the remaining bytes.
TEST(ReplyReader, NeverCompletesOnATruncatedPrefix) {
  for (const auto& c : replyCases()) {
    for (std::size_t cut = 0; cut < c.input.size(); ++cut) {
      ReplyReader reader;
      reader.feed(c.input.substr(0, cut));
      auto first = reader.next();
      ASSERT_TRUE(first) << c.input << " cut at " << cut << ": " << first.error().message;
      EXPECT_FALSE(first->has_value()) << c.input << " cut at " << cut;
      reader.feed(c.input.substr(cut));
      auto rest = reader.next();
      ASSERT_TRUE(rest && rest->has_value()) << c.input << " cut at " << cut;
      EXPECT_EQ(**rest, c.expected) << c.input << " cut at " << cut;
    }
  }
}

TEST(ReplyReader, ReadsByteByByteAndBackToBack) {
  std::string all;
  for (const auto& c : replyCases()) all += c.input;
  ReplyReader reader;
  std::vector<Reply> got;
  for (char ch : all) {
    reader.feed(std::string_view(&ch, 1));
    // Draining until the reader has nothing complete proves that a finished reply is handed out
    // once and that the next one starts from a clean state.
    for (;;) {
      auto reply = reader.next();
      ASSERT_TRUE(reply) << reply.error().message;
      if (!reply->has_value()) break;
      got.push_back(std::move(**reply));
    }
  }
  // This must stop the test on a mismatch, because the loop below uses the same index for both
  // lists.
  ASSERT_EQ(got.size(), replyCases().size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], replyCases()[i].expected) << i;
}

// The limits are small enough for short inputs to cross them. Bulk lengths add up over a reply: 10
// + 6 = 16 passes 15 although each body fits in 10, and the error comes at the second header,
// before its body. Element counts add up across nesting too: 2 + 3 = 5 passes 4. An overlong line
// fails even when its end has not arrived.
TEST(ReplyReader, RejectsMalformedInputWithItsOwnTexts) {
  ReplyReaderOptions small;
  small.maxBulkLength = 10;
  small.maxReplyBytes = 15;
  small.maxElements = 4;
  small.maxDepth = 2;
  small.maxLineLength = 20;
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"\r\n", "redis: reply is empty"},
      {"\n", "redis: reply is empty"},
      {"*2\r\n:1\r\n\r\n", "redis: reply is empty"},
      {"hello\r\n", R"(redis: invalid reply: "hello")"},
      {":abc\r\n", R"(redis: invalid integer reply: ":abc")"},
      {":\r\n", R"(redis: invalid integer reply: ":")"},
      {":+-1\r\n", R"(redis: invalid integer reply: ":+-1")"},
      {":9999999999999999999\r\n", R"(redis: invalid integer reply: ":9999999999999999999")"},
      {"$-2\r\n", R"(redis: invalid bulk length: "$-2")"},
      {"$x\r\n", R"(redis: invalid bulk length: "$x")"},
      {"*-2\r\n", R"(redis: invalid array length: "*-2")"},
      {"$3\r\nabcd\r\n", "redis: bulk string not terminated by CRLF"},
      {"$11\r\n", "redis: bulk string of 11 bytes exceeds the limit of 10 bytes"},
      {"*2\r\n$10\r\n0123456789\r\n$6\r\n", "redis: reply of more than 15 bytes"},
      {"*5\r\n", "redis: reply of more than 4 elements"},
      {"*2\r\n*3\r\n", "redis: reply of more than 4 elements"},
      {"*1\r\n*1\r\n*1\r\n", "redis: reply nested deeper than 2 arrays"},
      {"+" + std::string(21, 'a') + "\r\n", "redis: reply line longer than 20 bytes"},
      {"+" + std::string(30, 'a'), "redis: reply line longer than 20 bytes"},
  };
  for (const auto& c : cases) {
    // Each case needs its own reader, as a failed one keeps returning its first error.
    ReplyReader reader(small);
    reader.feed(c.input);
    auto reply = reader.next();
    ASSERT_FALSE(reply) << c.input;
    EXPECT_EQ(reply.error().message, c.error) << c.input;
    // Sticky: good bytes afterwards do not clear it.
    reader.feed("+OK\r\n");
    auto again = reader.next();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, c.error);
  }
}

// The bad line has 152 characters: the colon, 150 sevens and the x. The quote keeps the first 100,
// which are the colon and 99 sevens, and adds no mark to show the cut.
TEST(ReplyReader, QuotesAtMost100CharactersOfABadLine) {
  ReplyReader reader;
  reader.feed(":" + std::string(150, '7') + "x\r\n");
  auto reply = reader.next();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "redis: invalid integer reply: \":" + std::string(99, '7') + "\"");
}

// Lines come back without their CRLF or LF and are not interpreted, so "$5" does not start a bulk
// string. An empty line gives an empty string, while an unfinished one gives no value and stays
// buffered.
TEST(ReplyReader, NextLineTakesOneRawLine) {
  ReplyReader reader;
  reader.feed(":12\r\n\r\n$5\nrest");
  const std::optional<std::string> expected[] = {":12", "", "$5", std::nullopt};
  for (const auto& e : expected) {
    auto line = reader.nextLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, e);
  }
  EXPECT_EQ(reader.buffered(), "rest");
}

// One call takes one reply and leaves later bytes untouched, even when they are only the start of
// another reply.
TEST(ReplyReader, KeepsTheBytesAfterAReply) {
  ReplyReader reader;
  reader.feed(":1\r\n+extra");
  auto reply = reader.next();
  ASSERT_TRUE(reply && reply->has_value());
  EXPECT_EQ(reader.buffered(), "+extra");
}

TEST(QuoteText, EscapesLikeAGoQuotedString) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"", std::string_view::npos, R"("")"},
      {"+OK", std::string_view::npos, R"("+OK")"},
      {"a\"b\\c", std::string_view::npos, R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", std::string_view::npos, R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), std::string_view::npos, R"("\x00\x1b\x7f")"},
      {"\xff\xfe", std::string_view::npos, R"("\xff\xfe")"},
      {"\xc0\x80", std::string_view::npos, R"("\xc0\x80")"},
      {"h\xc3\xa9llo \xe2\x82\xac", std::string_view::npos, "\"h\xc3\xa9llo \xe2\x82\xac\""},
      {"\xc2\xa0\xe2\x80\x8b", std::string_view::npos, R"("\u00a0\u200b")"},
      {"\xf3\xb0\x80\x80", std::string_view::npos, R"("\U000f0000")"},
      // Not well-formed: a surrogate, past U+10FFFF, cut short; each byte alone.
      {"\xed\xa0\x80", std::string_view::npos, R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", std::string_view::npos, R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82", std::string_view::npos, R"("\xe2\x82")"},
      {"\xf0\x9f\x98\x80\xef\xbf\xbd", std::string_view::npos, "\"\xf0\x9f\x98\x80\xef\xbf\xbd\""},
      {"abcdef", 3, R"("abc")"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\"\xc3\xa9\xc3\xa9\""},
      {"\xff\xff\xff", 2, R"("\xff\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in, c.max), c.out) << c.in;
}

// Nil is written differently by position: "<nil>" on its own, "interface {}(nil)" inside an array.
// Status and bulk texts are both plain quoted strings, while an error element is wrapped in
// error(...).
TEST(FormatReplyLiteral, WritesValuesInLiteralForm) {
  EXPECT_EQ(formatReplyLiteral(integer(42)), "42");
  EXPECT_EQ(formatReplyLiteral(nil()), "<nil>");
  EXPECT_EQ(formatReplyLiteral(text(Type::Bulk, "a\n")), R"("a\n")");
  EXPECT_EQ(formatReplyLiteral(array({integer(1), nil(), array({text(Type::Status, "x")}),
                                      text(Type::Error, "ERR e")})),
            R"([]interface {}{1, interface {}(nil), []interface {}{"x"}, error("ERR e")})");
  EXPECT_EQ(formatReplyLiteral(array({})), "[]interface {}{}");
}

}  // namespace
}  // namespace zavi::backend
