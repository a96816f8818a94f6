// The task and result messages: exact bytes written, exact errors and field
// values read, and the queue key.
#include "backend/messages.h"

#include <gtest/gtest.h>

#include "backend/json_reader.h"
#include "backend/json_writer.h"

namespace zavi::backend {
namespace {

using Strings = std::vector<std::string>;

// Folds success into the empty string, so one string comparison covers both outcomes: tables of
// good payloads expect "", tables of bad ones the full message.
std::string errorText(const Expected<void>& outcome) { return outcome ? "" : outcome.error().message; }

// The optional keeps three states of the error list apart: nullopt is written as null, an empty
// list as [], and a filled list as its strings. Callers have to pick the state on purpose, because
// the comparisons below tell them apart.
Result makeResult(std::string id, bool success, std::optional<Strings> errors) {
  Result result;
  result.Id = std::move(id);
  result.Success = success;
  result.Errors = std::move(errors);
  return result;
}

// Pins the order of the keys and the absence of any white space, since the comparison is byte for
// byte.
TEST(MessageWriter, WritesTheTaskMessage) {
  const std::string json = encodeImage({"Ab3_-Q", "image/png"});
  EXPECT_EQ(json, R"({"id":"Ab3_-Q","mime_type":"image/png"})");
  // Counted by hand: two braces, two colons and one comma make 5, the quoted keys 4 and 11, the
  // quoted values 8 and 11, so 39 in all.
  EXPECT_EQ(json.size(), 39u);
}

TEST(MessageWriter, WritesResultsWithAbsentEmptyAndFilledErrors) {
  struct Case {
    Result result;
    std::string json;
  };
  // No field is left out when it is empty: an empty id is still written as "" and an absent list
  // as null. The last entry goes through makeFailureResult, which has to give success false and a
  // list holding just the one text it was passed.
  const Case cases[] = {
      {makeResult("Ab3_-Q", true, std::nullopt), R"({"id":"Ab3_-Q","success":true,"errors":null})"},
      {makeResult("Ab3_-Q", true, Strings{}), R"({"id":"Ab3_-Q","success":true,"errors":[]})"},
      {makeResult("", false, Strings{"EOF"}), R"({"id":"","success":false,"errors":["EOF"]})"},
      {makeResult("x", false, Strings{"a", "", "b"}), R"({"id":"x","success":false,"errors":["a","","b"]})"},
      {makeFailureResult("Ab3_-Q", "open /src/Ab3_-Q: permission denied"),
       R"({"id":"Ab3_-Q","success":false,"errors":["open /src/Ab3_-Q: permission denied"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(encodeResult(c.result), c.json);
}

// Calls appendJsonString directly, so the quoting rules are pinned apart from the layout of any
// message. The expected text includes the surrounding quotes, which the function writes itself.
TEST(MessageWriter, EscapesEachClassOfByte) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain text /:{}[]~\x7f", "\"plain text /:{}[]~\x7f\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"</pre><b>&amp;", R"("\u003c/pre\u003e\u003cb\u003e\u0026amp;")"},
      {"line\nfeed\rreturn\ttab", R"("line\nfeed\rreturn\ttab")"},
      {std::string("\x00\x01\x08\x0b\x0c\x1b\x1f", 7), R"("\u0000\u0001\u0008\u000b\u000c\u001b\u001f")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},  // neighbours of U+2028/9 pass
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, c.quoted) << c.text;
  }
}

// Each byte that is not part of a valid sequence gets a replacement of its own, and reading goes
// on at the very next byte. A broken sequence is therefore never folded into one mark, and a good
// character right behind it is not swallowed.
TEST(MessageWriter, WritesEachInvalidUtf8ByteAsReplacement) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Example: in "\xc3(" the lead byte c3 needs a continuation byte, but "(" is none, so c3 alone
  // is replaced and "(" stays. In "\xed\xa0\x80" the pair ed a0 would start a surrogate, so ed is
  // replaced; a0 and 80 are then lone continuation bytes and give one mark each, three in all. The
  // valid neighbours in the last entry are copied as raw bytes, not escaped.
  const Case cases[] = {
      {"\xff", R"("\ufffd")"},
      {"a\x80z", R"("a\ufffdz")"},                                   // lone continuation byte
      {"\xc3", R"("\ufffd")"},                                       // cut off at the end
      {"\xc3(", R"("\ufffd(")"},                                     // lead byte without its tail
      {"\xe2\x82", R"("\ufffd\ufffd")"},                             // truncated three-byte form
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                             // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},                   // overlong three-byte form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},                   // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},         // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},  // five-byte form
      {"\xe6\x97\xa5\xd1\x88\xfa", "\"\xe6\x97\xa5\xd1\x88\\ufffd\""},  // valid, valid, invalid
  };
  for (const Case& c : cases) {
    std::string out;
    appendJsonString(out, c.text);
    EXPECT_EQ(out, c.quoted);
  }
}

// Runs each payload through both decodeResult and checkJsonSyntax. The two must report the same
// text, so a change to the wording or to the order of checks in one of them has to hold for the
// other too.
TEST(MessageReader, ReportsEachSyntaxErrorWithItsExactText) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // Shared by the inputs that stop before a value is complete, including an empty one and one of
  // white space only.
  const std::string end = "unexpected end of JSON input";
  // The message depends on what could still follow at the offending byte. In "01" the 0 is already
  // a whole number, so the 1 counts as text after the top-level value; in "1.a" a digit is still
  // due, so the a is a fault in the number. The byte is shown as a character where it has a
  // printable form: 0xe9 appears as U+00E9, which is c3 a9 in UTF-8, while 0x80 and 0x7f appear in
  // hex. A single quote gets a backslash, a double quote does not.
  const Case cases[] = {
      // Cut off anywhere.
      {"", end},
      {" \t\r\n", end},
      {"{", end},
      {R"({"id")", end},
      {R"({"id":)", end},
      {R"({"id":"Ab)", end},
      {R"({"id":"Ab")", end},
      {R"({"id":"Ab",)", end},
      {R"({"errors":["a")", end},
      {R"({"errors":["a",)", end},
      {R"({"other":{"a":[1,)", end},
      {"[", end},
      {"tr", end},
      {"-", end},
      {"1.", end},
      {"1e", end},
      {"1e+", end},
      {R"("\)", end},
      {R"("\u12)", end},
      {R"({"id":5,)", end},  // a type mismatch does not hide the syntax error
      // Each place an unexpected byte can be met.
      {"x", "invalid character 'x' looking for beginning of value"},
      {R"({"id":})", "invalid character '}' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {R"({"errors":["a",]})", "invalid character ']' looking for beginning of value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"id":"a",})", "invalid character '}' looking for beginning of object key string"},
      {"{'id':1}", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"id" "a"})", "invalid character '\"' after object key"},
      {R"({"id"=1})", "invalid character '=' after object key"},
      {R"({"id":"a" "success":true})", "invalid character '\"' after object key:value pair"},
      {R"({"id":"a"])", "invalid character ']' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"errors":["a" "b"]})", "invalid character '\"' after array element"},
      {R"({"errors":["a"}})", "invalid character '}' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{}}", "invalid character '}' after top-level value"},
      {"nullx", "invalid character 'x' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\tb\"", "invalid character '\\x09' in string literal"},
      {std::string("\"\x00\"", 3), "invalid character '\\x00' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\')", "invalid character '\\'' in string escape code"},
      {R"("\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"("\ud800\u12G4")", "invalid character 'G' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ea", "invalid character 'a' in exponent of numeric literal"},
      {"1e+a", "invalid character 'a' in exponent of numeric literal"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"trx", "invalid character 'x' in literal true (expecting 'u')"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fx", "invalid character 'x' in literal false (expecting 'a')"},
      {"fax", "invalid character 'x' in literal false (expecting 'l')"},
      {"falx", "invalid character 'x' in literal false (expecting 's')"},
      {"falsx", "invalid character 'x' in literal false (expecting 'e')"},
      {"nx", "invalid character 'x' in literal null (expecting 'u')"},
      {"nux", "invalid character 'x' in literal null (expecting 'l')"},
      {R"({"errors":nulx})", "invalid character 'x' in literal null (expecting 'l')"},
      {R"({"success":True})", "invalid character 'T' looking for beginning of value"},
      // How the offending byte is shown.
      {"\\", "invalid character '\\' looking for beginning of value"},
      {"\"a\"\"", "invalid character '\"' after top-level value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x80", "invalid character '\\x80' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\xe9", "invalid character '\xc3\xa9' looking for beginning of value"},
      // Errors inside values no field wants are found just the same.
      {R"({"other":{"a" 1}})", "invalid character '1' after object key"},
      {R"({"other":{"a":1 "b":2}})", "invalid character '\"' after object key:value pair"},
      {R"({"other":{"a":1,}})", "invalid character '}' looking for beginning of object key string"},
      {R"({"other":[1,2}})", "invalid character '}' after array element"},
      {R"({"id":{"a":[tru]}})", "invalid character ']' in literal true (expecting 'e')"},
  };
  for (const Case& c : cases) {
    Result result;
    EXPECT_EQ(errorText(decodeResult(c.payload, result)), c.error) << c.payload;
    // This call knows nothing of the fields of Result, so agreement here shows that the message
    // does not depend on which keys are wanted.
    EXPECT_EQ(errorText(checkJsonSyntax(c.payload)), c.error) << c.payload;
  }
}

// The whole payload has to pass the syntax check before the first field is stored. Here all three
// fields are complete and valid when the stray x turns up in place of a comma or a closing brace,
// so a decoder that stored as it read would already have overwritten them. A type mismatch is
// treated differently: there the other fields are filled.
TEST(MessageReader, StoresNothingOnSyntaxError) {
  Result result = makeResult("keep", true, Strings{"old"});
  Result before = result;
  EXPECT_FALSE(decodeResult(R"({"id":"new","success":false,"errors":[]  x)", result));
  EXPECT_EQ(result, before);
}

TEST(MessageReader, ReadsFieldsByKey) {
  struct Case {
    std::string payload;
    Result expected;
  };
  // Keys match without regard to case, and after their escapes are decoded. When several spellings
  // of one key appear, the last one wins: "Id" then "id" gives the second value, and so does the
  // reverse order, so an exact spelling has no priority. A null inside the list becomes an empty
  // string and keeps its place. Unknown keys, among them "ids" and "success " with its trailing
  // space, are skipped whatever their value, even a number as large as -1.5e+999.
  const Case cases[] = {
      {R"({"id":"Ab3_-Q","success":true,"errors":["a","b"]})", makeResult("Ab3_-Q", true, Strings{"a", "b"})},
      {R"({"ID":"Ab3_-Q","Success":true})", makeResult("Ab3_-Q", true, std::nullopt)},
      {R"({"iD":"x","SUCCESS":true,"ErRoRs":[]})", makeResult("x", true, Strings{})},
      {R"( { "errors" : [ "a" , "b" ] , "id" : "x" } )", makeResult("x", false, Strings{"a", "b"})},
      {R"({"id":"first","Id":"second"})", makeResult("second", false, std::nullopt)},
      {R"({"Id":"folded","id":"exact"})", makeResult("exact", false, std::nullopt)},
      {R"({"\u0069\u0044":"escaped key"})", makeResult("escaped key", false, std::nullopt)},
      {"{\"\xc5\xbfucce\xc5\xbf\xc5\xbf\":true}", makeResult("", true, std::nullopt)},  // U+017F folds to s
      {R"({"errors":["a"],"errors":null})", makeResult("", false, std::nullopt)},
      {R"({"errors":null,"errors":["a"]})", makeResult("", false, Strings{"a"})},
      {R"({"errors":["a",null,"b"]})", makeResult("", false, Strings{"a", "", "b"})},
      {R"({"id":"x","extra":{"deep":[1,{"a":null,"b":[true,false]}],"n":-1.5e+999},"ids":"y","success ":1})",
       makeResult("x", false, std::nullopt)},
      {R"({})", Result{}},
      {"null", Result{}},
      {" \n null \t", Result{}},
  };
  for (const Case& c : cases) {
    Result result;
    EXPECT_EQ(errorText(decodeResult(c.payload, result)), "") << c.payload;
    EXPECT_EQ(result, c.expected) << c.payload;
  }
}

// For id and success a null means "leave as it is"; for errors it means "no list". A null in place
// of the whole object changes nothing at all, not even the list.
TEST(MessageReader, NullEmptiesErrorsOnly) {
  Result result = makeResult("keep", true, Strings{"old"});
  ASSERT_TRUE(decodeResult(R"({"id":null,"success":null,"errors":null})", result));
  EXPECT_EQ(result, makeResult("keep", true, std::nullopt));

  // Filled again because the decode above has just emptied the list, which must be present to show
  // that the bare null keeps it.
  result = makeResult("keep", true, Strings{"old"});
  ASSERT_TRUE(decodeResult("null", result));
  EXPECT_EQ(result, makeResult("keep", true, Strings{"old"}));
}

TEST(MessageReader, DecodesEscapesAndReplacesInvalidText) {
  struct Case {
    std::string quoted;
    std::string text;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC\u0000")", std::string("A\xc3\xa9\xe2\x82\xac\0", 7)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud800")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud800\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud800\ud800\udc00")", "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"\xe6\x97\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc3\"", "\xef\xbf\xbd"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const Case& c : cases) {
    Result result;
    // The quoted text is spliced in as the value of id, so the string rules are tested through the
    // same path that real messages take.
    ASSERT_TRUE(decodeResult(R"({"id":)" + c.quoted + "}", result)) << c.quoted;
    EXPECT_EQ(result.Id, c.text) << c.quoted;
  }
}

// Unlike a syntax error, a value of the wrong type does not stop the decode. The first mismatch is
// kept as the error, later ones go unreported, and the fields that do fit are still stored, so a
// caller may find a usable id next to an error.
TEST(MessageReader, ReportsTheFirstTypeMismatchAndFillsTheRest) {
  struct Case {
    std::string payload;
    std::string error;
    Result expected;
  };
  // In ["a",1,{"b":2},"c"] the number at index 1 is reported, the object at index 2 is not, and
  // both leave an empty string, so "c" stays at index 3. The message uses the field's own
  // spelling, id, even where the payload has "Id". A later valid "id" is stored but does not clear
  // the earlier error. A value of the wrong type for the whole list leaves it absent rather than
  // empty.
  const Case cases[] = {
      {R"({"id":5,"success":true,"errors":["a"]})", "json: cannot unmarshal number into Result field id of type string",
       makeResult("", true, Strings{"a"})},
      {R"({"id":true,"success":true})", "json: cannot unmarshal bool into Result field id of type string",
       makeResult("", true, std::nullopt)},
      {R"({"id":["x"],"success":true})", "json: cannot unmarshal array into Result field id of type string",
       makeResult("", true, std::nullopt)},
      {R"({"id":{"a":"x"},"success":true})", "json: cannot unmarshal object into Result field id of type string",
       makeResult("", true, std::nullopt)},
      {R"({"success":"yes","id":"x"})", "json: cannot unmarshal string into Result field success of type bool",
       makeResult("x", false, std::nullopt)},
      {R"({"success":1,"id":"x"})", "json: cannot unmarshal number into Result field success of type bool",
       makeResult("x", false, std::nullopt)},
      {R"({"errors":"oops","id":"x"})",
       "json: cannot unmarshal string into Result field errors of type array of strings",
       makeResult("x", false, std::nullopt)},
      {R"({"errors":{},"id":"x"})", "json: cannot unmarshal object into Result field errors of type array of strings",
       makeResult("x", false, std::nullopt)},
      {R"({"errors":["a",1,{"b":2},"c"],"id":"x"})",
       "json: cannot unmarshal number into Result field errors[1] of type string",
       makeResult("x", false, Strings{"a", "", "", "c"})},
      {R"({"Id":1,"SUCCESS":"x","id":"later"})", "json: cannot unmarshal number into Result field id of type string",
       makeResult("later", false, std::nullopt)},
      {R"(["Ab3_-Q"])", "json: cannot unmarshal array into Result of type object", Result{}},
      {R"("Ab3_-Q")", "json: cannot unmarshal string into Result of type object", Result{}},
      {"-12.5e-3", "json: cannot unmarshal number into Result of type object", Result{}},
      {"1e999999999999", "json: cannot unmarshal number into Result of type object", Result{}},
      {"false", "json: cannot unmarshal bool into Result of type object", Result{}},
  };
  for (const Case& c : cases) {
    Result result;
    EXPECT_EQ(errorText(decodeResult(c.payload, result)), c.error) << c.payload;
    EXPECT_EQ(result, c.expected) << c.payload;
  }
}

TEST(MessageReader, ReadsTaskMessages) {
  Image image;
  ASSERT_TRUE(decodeImage(R"({"id":"Ab3_-Q","mime_type":"image/png"})", image));
  EXPECT_EQ(image.Id, "Ab3_-Q");
  EXPECT_EQ(image.MimeType, "image/png");

  // Starts from an empty Image, so that the "image/png" of the first message cannot be mistaken
  // for something the second decode left behind.
  image = {};
  EXPECT_EQ(errorText(decodeImage(R"({"MIME_TYPE":7,"Id":"Ab3_-Q"})", image)),
            "json: cannot unmarshal number into Image field mime_type of type string");
  EXPECT_EQ(image.Id, "Ab3_-Q");
  EXPECT_EQ(image.MimeType, "");
}

// The samples hold valid UTF-8 only; an invalid byte would be written as a replacement character
// and could not come back as it was. The first two also show that an absent list and an empty one
// stay distinct through both directions.
TEST(MessageReader, ReadsBackWhatTheWriterWrote) {
  const Result results[] = {
      makeResult("Ab3_-Q", true, std::nullopt),
      makeResult("Ab3_-Q", false, Strings{}),
      makeResult("", false, Strings{"EOF", "</pre>&\"\\\n\r\t\x01\xe2\x80\xa8\xf0\x9f\x98\x80"}),
  };
  for (const Result& original : results) {
    const std::string json = encodeResult(original);
    Result read;
    ASSERT_TRUE(decodeResult(json, read)) << json;
    EXPECT_EQ(read, original) << json;
  }
}

// A reader that called itself once per level would use up the call stack at a million levels, so
// nesting has to be tracked some other way, in values that are skipped as well as in those that
// are wanted.
TEST(MessageReader, SurvivesDeepNesting) {
  const std::size_t depth = 1'000'000;
  // The id comes after the nested value, so it is found only if the skip ends exactly at the
  // matching last bracket.
  std::string deep = R"({"other":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"id":"x"})";
  Result result;
  ASSERT_TRUE(decodeResult(deep, result));
  EXPECT_EQ(result.Id, "x");
  EXPECT_EQ(errorText(decodeResult(std::string(depth, '['), result)), "unexpected end of JSON input");
  // Fails at the second byte already: after the first brace a key string is due, and another brace
  // is not one.
  EXPECT_EQ(errorText(decodeResult(std::string(depth, '{'), result)),
            "invalid character '{' looking for beginning of object key string");
}

TEST(MessageReader, ReadsLargeStrings) {
  // 4 << 20 is 4,194,304 bytes, far beyond what a small fixed buffer would hold.
  const std::string big(4 << 20, 'a');
  Result result;
  ASSERT_TRUE(decodeResult(R"({"errors":[")" + big + R"("]})", result));
  ASSERT_TRUE(result.Errors);
  EXPECT_EQ(result.Errors->at(0), big);
}

// The name is appended as it is, without a check: an empty one gives the bare prefix.
TEST(QueueKey, PrefixesTheQueueName) {
  EXPECT_EQ(queueKey("images"), "queue:images");
  EXPECT_EQ(queueKey(""), "queue:");
}

}  // namespace
}  // namespace zavi::backend
