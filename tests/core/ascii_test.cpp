// The ASCII classes every parser shares: each is checked over all 256 byte
// values, since a class that is right for letters and digits can still be
// wrong for the bytes next to them ("@" and "`" differ from "A" and "a" by
// the same bit as the cases do).
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ascii.h"

namespace zavi {
namespace {

// Rebuilds each character class by a second, plainer rule and compares it with the shared helpers
// over all byte values, naming the failing byte in the message. The loops count in int, because an
// unsigned char counter would wrap at 255 and never end. Percent decoding and trimming are checked
// with chosen strings instead, since their results depend on neighbouring bytes.
TEST(Ascii, HexDigitValueKnowsExactlyTheTwentyTwoHexDigits) {
  const std::string_view digits = "0123456789abcdef";
  const std::string_view upper = "ABCDEF";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    // The position in the string is the value: 'b' is found at 11 in digits, and 'B' at 1 in
    // upper, which gives 1 + 10 = 11. A byte found in neither keeps -1.
    int expected = -1;
    if (std::size_t at = digits.find(c); at != std::string_view::npos) expected = static_cast<int>(at);
    if (std::size_t at = upper.find(c); at != std::string_view::npos) expected = static_cast<int>(at) + 10;
    EXPECT_EQ(hexDigitValue(static_cast<unsigned char>(b)), expected) << "byte " << b;
  }
}

TEST(Ascii, EqualsIgnoreCaseFoldsLettersOnly) {
  EXPECT_TRUE(equalsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(equalsIgnoreCase("", ""));
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Flipping 0x20 turns 'A' (0x41) into 'a' (0x61), but also '@' (0x40) into '`' (0x60), so a
    // comparison that merely masks that bit would fail here.
    const char other = static_cast<char>(b ^ 0x20);
    EXPECT_EQ(equalsIgnoreCase(std::string(1, c), std::string(1, other)), letter) << "byte " << b;
  }
  EXPECT_FALSE(equalsIgnoreCase("close", "closed"));
  EXPECT_EQ(toLowerAscii("Multipart/Form-Data; \xC4"), "multipart/form-data; \xC4");
}

TEST(Ascii, TokenCharactersAreTheHttpTchar) {
  const std::string_view marks = "!#$%&'*+-.^_`|~";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool expected = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          (b != 0 && marks.find(c) != std::string_view::npos);
    EXPECT_EQ(isTokenChar(static_cast<unsigned char>(b)), expected) << "byte " << b;
  }
  // The length stops at the first byte outside the class, here the ';' after the nine bytes of
  // "form-data".
  EXPECT_EQ(tokenLength("form-data; name"), 9u);
  EXPECT_TRUE(isToken("x-custom_1"));
  EXPECT_FALSE(isToken(""));
  EXPECT_FALSE(isToken("{x}"));
}

TEST(Ascii, PercentDecodingNeedsTwoHexDigitsAfterEverySign) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view decoded;  // when ok
  };
  // "%2541" shows that decoding is a single pass: %25 gives '%', and the "41" behind it stays
  // text. The "%00" case passes its length, because a view built from the bare literal would end
  // at the zero byte.
  const Case cases[] = {
      {"/a%20b/%C3%a9", true, "/a b/\xC3\xA9"}, {"%00", true, std::string_view("\0", 1)},
      {"%2541", true, "%41"},                    {"", true, ""},
      {"%", false, ""},                          {"a%4", false, ""},
      {"%4g", false, ""},                        {"%g4", false, ""},
  };
  for (const Case& c : cases) {
    // Text already present shows that decoding appends. What the string holds after a failure is
    // left unchecked.
    std::string out = "kept:";
    EXPECT_EQ(appendPercentDecoded(out, c.text), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, "kept:" + std::string(c.decoded)) << c.text;
    }
  }
}

TEST(Ascii, TrimOwsTakesSpacesAndTabsOnly) {
  EXPECT_EQ(trimOws(" \t close \t"), "close");
  EXPECT_EQ(trimOws("\r\nclose\v"), "\r\nclose\v");
  EXPECT_EQ(trimOws(" \t "), "");
  EXPECT_EQ(trim("\r\n\v\f text\t\r", isAsciiSpace), "text");
  EXPECT_EQ(trimLeft("  a b  ", isOws), "a b  ");
  EXPECT_EQ(trimRight("  a b  ", isOws), "  a b");
}

}  // namespace
}  // namespace zavi
