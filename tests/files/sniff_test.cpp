// The content sniffer against its table: a positive case and a near miss for
// every row, the whitespace and terminator rules, the 512-byte window, and the
// web-platform-tests sniffing corpus.
#include "files/sniff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/corpus.h"

namespace zavi::files {
namespace {

using namespace std::string_literals;

// The expected types are spelled out in full, charset included, since the sniffer's answer is
// compared as a whole string.
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique within its table. The same name may appear in another table, because each has
// its own prefix.
struct SniffCase {
  const char* name;
  // A std::string, because many inputs contain zero bytes. Those are written with the s suffix,
  // which keeps the literal's full length; without it the input would end at the first zero. Some
  // literals are split in two, as in "\x10""AIFF", because a hex escape takes in every hex digit
  // that follows and would swallow the A.
  std::string input;
  std::string_view expected;
};

// Google Test finds this function by the type's namespace and uses it in its messages, so a
// failure shows the case's name and not raw bytes.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.name; }

// One test body serves the three tables below, each bound to it by its own INSTANTIATE line. A new
// case needs only a new row.
class SniffTable : public testing::TestWithParam<SniffCase> {};

// The outer param is Google Test's wrapper, the inner one the case it carries.
std::string caseName(const testing::TestParamInfo<SniffCase>& param) { return param.param.name; }

TEST_P(SniffTable, GivesTheRowsType) {
  const SniffCase& c = GetParam();
  // The view is made from the string object and so takes its stored length, zero bytes included.
  EXPECT_EQ(sniffContentType(std::string_view(c.input)), c.expected) << c.name;
}

// Near misses carry a binary byte where they can, so that falling through to
// the text row cannot pass for the row under test.
const SniffCase kRowCases[] = {
    {"r01_doctype", "<!DOCTYPE HTML>", kHtml},
    {"r01_doctype_lower", "<!doctype html>", kHtml},
    {"r01_doctype_space", "<!DocType Html ", kHtml},
    {"r01_miss_no_space_inside", "<!DOCTYPEHTML>", kText},
    {"r02_html", "<HTML>", kHtml},
    {"r02_html_lower_space", "<html lang=en>", kHtml},
    {"r02_miss_line_feed", "<html\n<body>", kText},
    {"r02_miss_end_of_input", "<html", kText},
    {"r03_head", "<hEaD>", kHtml},
    {"r03_miss", "<heads>", kText},
    {"r04_script", "<script>", kHtml},
    {"r04_miss", "<scripts>", kText},
    {"r05_iframe", "<IFRAME src=x>", kHtml},
    {"r05_miss", "<iframe\t>", kText},
    {"r06_h1", "<h1>", kHtml},
    {"r06_miss_digit", "<h2>", kText},
    {"r07_div", "<div>", kHtml},
    {"r07_miss", "<dive>", kText},
    {"r08_font", "<FONT >", kHtml},
    {"r08_miss", "<fon>", kText},
    {"r09_table", "<table>", kHtml},
    {"r09_miss", "<tab>", kText},
    {"r10_a", "<a href=x>", kHtml},
    {"r10_miss", "<abbr>", kText},
    {"r11_style", "<style>", kHtml},
    {"r11_miss", "<styles>", kText},
    {"r12_title", "<title>", kHtml},
    {"r12_miss", "<titl>", kText},
    {"r13_b", "<b>", kHtml},
    {"r13_miss", "<blink>", kText},
    {"r14_body", "<body>", kHtml},
    {"r14_miss", "<bodyx>", kText},
    {"r15_br", "<br>", kHtml},
    {"r15_miss", "<br/>", kText},
    {"r16_p", "<p>", kHtml},
    {"r16_miss", "<pre>", kText},
    {"r17_comment", "<!-- x -->", kHtml},
    {"r17_comment_gt", "<!-->", kHtml},
    {"r17_miss", "<!--x-->", kText},
    {"r18_xml", "<?xml version=\"1.0\"?>", kXml},
    {"r18_xml_after_whitespace", "\r\n<?xml", kXml},
    {"r18_miss_case", "<?XML version", kText},
    {"r19_pdf", "%PDF-1.7\x01", "application/pdf"},
    {"r19_miss", "%PDF1.7\x01", kBinary},
    {"r19_miss_leading_space", " %PDF-1.7", kText},
    {"r20_postscript", "%!PS-Adobe-3.0\x01", "application/postscript"},
    {"r20_miss", "%!PS-adobe-3.0\x01", kBinary},
    {"r21_utf16be", "\xFE\xFF\x00\x41"s, "text/plain; charset=utf-16be"},
    {"r21_miss_short", "\xFE\xFF\x00"s, kBinary},
    {"r22_utf16le", "\xFF\xFE\x41\x00"s, "text/plain; charset=utf-16le"},
    {"r22_miss_short", "\xFF\xFE\x00"s, kBinary},
    {"r23_utf8_bom", "\xEF\xBB\xBF\x00"s, kText},
    {"r23_miss", "\xEF\xBB\xBE\x00"s, kBinary},
    {"r24_gif87a", "GIF87a\x01\x00"s, "image/gif"},
    {"r24_miss", "GIF86a\x01\x00"s, kBinary},
    {"r25_gif89a", "GIF89a\x01\x00"s, "image/gif"},
    {"r25_miss", "GIF89b\x01\x00"s, kBinary},
    {"r26_png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
    {"r26_miss", "\x89PNG\r\n\x1A\x0B\x00\x00"s, kBinary},
    {"r27_jpeg", "\xFF\xD8\xFF\xE0\x00"s, "image/jpeg"},
    {"r27_miss", "\xFF\xD8\xFE\xE0\x00"s, kBinary},
    {"r28_bmp", "BM\x00\x00"s, "image/bmp"},
    {"r28_miss", "BN\x00\x00"s, kBinary},
    {"r29_webp", "RIFF\x1A\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"r29_miss", "RIFF\x1A\x00\x00\x00WEBPVQ8 "s, kBinary},
    {"r30_icon", "\x00\x00\x01\x00"s, "image/vnd.microsoft.icon"},
    {"r30_miss_cursor", "\x00\x00\x02\x00"s, kBinary},
    {"r31_wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
    {"r31_miss", "RIFF\x24\x00\x00\x00WAVFfmt "s, kBinary},
    {"r32_aiff", "FORM\x00\x00\x00\x10""AIFF"s, "audio/aiff"},
    {"r32_miss", "FORM\x00\x00\x00\x10""AIFC"s, kBinary},
    {"r33_basic", ".snd\x00\x00\x00\x18"s, "audio/basic"},
    {"r33_miss", ".SND\x00\x00\x00\x18"s, kBinary},
    {"r34_ogg", "OggS\x00\x02"s, "application/ogg"},
    {"r34_miss", "OggS\x01\x02"s, kBinary},
    {"r35_midi", "MThd\x00\x00\x00\x06"s, "audio/midi"},
    {"r35_miss", "MThd\x00\x00\x00\x07"s, kBinary},
    {"r36_mpeg", "ID3\x03\x00"s, "audio/mpeg"},
    {"r36_miss", "ID2\x03\x00"s, kBinary},
    {"r37_avi", "RIFF\x00\x10\x00\x00""AVI LIST"s, "video/avi"},
    {"r37_miss", "RIFF\x00\x10\x00\x00""AVIXLIST"s, kBinary},
    {"r38_fontobject", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
    {"r38_miss_offset", std::string(33, '\x01') + "LP", kBinary},
    {"r39_ttf", "\x00\x01\x00\x00"s, "application/font-ttf"},
    {"r39_miss", "\x00\x01\x00\x01"s, kBinary},
    {"r40_otf", "OTTO\x00\x01"s, "application/font-off"},
    {"r40_miss", "OTTP\x00\x01"s, kBinary},
    {"r41_ttc", "ttcf\x00\x01"s, "application/font-cff"},
    {"r41_miss", "ttcg\x00\x01"s, kBinary},
    {"r42_woff", "wOFF\x00\x01"s, "application/font-woff"},
    {"r42_miss", "wOFf\x00\x01"s, kBinary},
    {"r43_webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
    {"r43_miss", "\x1A\x45\xDF\xA4\x01"s, kBinary},
    {"r44_rar", "Rar \x1A\x07\x00"s, "application/x-rar-compressed"},
    {"r44_miss_rar5_signature", "Rar!\x1A\x07\x00"s, kBinary},
    {"r45_zip", "PK\x03\x04"s, "application/zip"},
    {"r45_miss", "PK\x03\x05"s, kBinary},
    {"r46_gzip", "\x1F\x8B\x08"s, "application/x-gzip"},
    {"r46_miss", "\x1F\x8B\x09"s, kBinary},
    {"r47_mp4_major_brand", "\x00\x00\x00\x18""ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
    {"r47_mp4_compatible_brand", "\x00\x00\x00\x18""ftypisom\x00\x00\x02\x00isommp41"s, "video/mp4"},
    {"r47_miss_brand_only_in_minor_version", "\x00\x00\x00\x14""ftypisommp42isom"s, kBinary},
    {"r47_miss_box_larger_than_input", "\x00\x00\x00\x1C""ftypmp42\x00\x00\x00\x00isommp42"s, kBinary},
    {"r47_miss_box_size_not_multiple_of_4", "\x00\x00\x00\x17""ftypmp42\x00\x00\x00\x00isommp42"s, kBinary},
    {"r47_miss_brand_past_box", "\x00\x00\x00\x10""ftypisom\x00\x00\x00\x00mp42"s, kBinary},
    {"r47_miss_too_short", "\x00\x00\x00\x08""ftyp"s, kBinary},
    {"r48_text", "hello, world\n", kText},
    {"r48_text_escape_and_high_bytes", "\x1B[1m\x7F\xC3\xA9\t\f\r\n"s, kText},
    {"r48_empty", "", kText},
    {"r48_only_whitespace", " \t\n\f\r", kText},
    {"r48_miss_vertical_tab", "hello\x0Bworld", kBinary},
    {"r48_miss_nul", "hello\x00world"s, kBinary},
    {"default", "\x02\x03"s, kBinary},
};

// The mp4 rows turn on the box size in the first four bytes. 0x18 is 24, the exact length of the
// first input, while 0x1C claims 28 and fails, as does 0x17 because it is no multiple of 4. Brands
// are read at byte 8 and from byte 16 on. Bytes 12 to 15 hold the minor version, so mp42 there
// does not count, and with a size of 0x10 a brand at byte 16 lies past the box. In the fontobject
// rows LP must stand at byte 34 exactly.
INSTANTIATE_TEST_SUITE_P(Rows, SniffTable, testing::ValuesIn(kRowCases),
                         caseName);

// Which bytes count as whitespace before the HTML and XML rows: 09 0A 0C 0D
// 20, but not 0B.
const SniffCase kWhitespaceCases[] = {
    {"tab", "\t<html>", kHtml},
    {"line_feed", "\n<html>", kHtml},
    {"form_feed", "\f<html>", kHtml},
    {"carriage_return", "\r<html>", kHtml},
    {"space", " <html>", kHtml},
    {"mixed", " \t\r\n\f <!--  ", kHtml},
    {"vertical_tab_is_not_whitespace", "\x0B<html>", kBinary},
    {"nbsp_is_not_whitespace", "\xA0<html>", kText},
};

// The two negative rows end differently. The vertical tab is a binary byte, so the whole input is
// judged binary, while 0xA0 is a high byte, which the text row accepts.
INSTANTIATE_TEST_SUITE_P(Whitespace, SniffTable, testing::ValuesIn(kWhitespaceCases),
                         caseName);

// First match wins where two rows could apply.
const SniffCase kOrderCases[] = {
    {"html_before_text", "<b>bold</b>", kHtml},
    {"html_tag_in_body_is_not_at_start", "text <html>", kText},
    {"utf16be_bom_before_binary_default", "\xFE\xFF\x00\x00\x00"s, "text/plain; charset=utf-16be"},
    {"icon_before_ttf_prefix", "\x00\x00\x01\x00\x00\x01\x00\x00"s, "image/vnd.microsoft.icon"},
};

// Each input has something that points to a second answer. The bold line is also plain text, the
// zero bytes after the byte order mark would alone mean binary, and the icon bytes contain the
// TrueType signature 00 01 00 00 from their second byte on. Tags count only at the start, so html
// after a word stays text.
INSTANTIATE_TEST_SUITE_P(Order, SniffTable, testing::ValuesIn(kOrderCases),
                         caseName);

TEST(Sniff, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The zero byte lands at index 512, just outside the window, and must not change the answer.
  EXPECT_EQ(sniffContentType(std::string_view(text + '\x00')), kText);
  // Index 511 is the last byte inside the window, so here the zero byte decides.
  text[511] = '\x00';
  EXPECT_EQ(sniffContentType(std::string_view(text)), kBinary);
}

TEST(Sniff, JudgesZeroPaddingAsBinary) {
  // Three letters and 509 zero bytes fill the window exactly. Padding is judged like content, so a
  // caller has to pass only the bytes it has read and not a whole zeroed buffer.
  std::string padded = "abc" + std::string(509, '\0');
  EXPECT_EQ(sniffContentType(std::string_view(padded)), kBinary);
  EXPECT_EQ(sniffContentType(std::string_view("abc" + std::string(509, 'x'))), kText);
}

// --- web-platform-tests corpus -------------------------------------------

struct CorpusRow {
  // The difference field tells how the two expected types relate: empty when they are the same,
  // otherwise a label that the corpus test turns into our type.
  std::string name, payload, wptExpected, projectExpected, difference;
};

std::string decodeHex(const std::string& hex) {
  std::string out;
  // Two hex digits make one byte, so 504B gives PK. The cast brings values above 7F into a char,
  // and a single digit left at the end is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<CorpusRow> readCorpus() {
  // A file that cannot be opened gives no rows and no error here; the row count in the test below
  // reports it.
  std::ifstream in(test::corpusPath("mime-sniff") + "/unknown-content.tsv");
  std::vector<CorpusRow> rows;
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    // getline yields nothing for an empty last column, and an empty difference is the case where
    // both sides agree. Filling up to eight fields keeps the indexes below in range and makes the
    // absent column an empty string.
    fields.resize(8);
    rows.push_back({fields[0], decodeHex(fields[4]), fields[5], fields[6], fields[7]});
  }
  return rows;
}

// Rows where this system's table deliberately answers otherwise than the
// browser corpus, with our answer.
const std::map<std::string, std::string, std::less<>> kDeliberateDifferences = {
    {"icon-type-name", "image/vnd.microsoft.icon"},        // our name for 00 00 01 00
    {"no-cursor-row", "application/octet-stream"},         // no cursor row in our table
    {"project-row-33-.snd", "audio/basic"},                // row 33 kept
    {"project-row-44-Rar-space", "application/octet-stream"},  // row 44 is "Rar " not "Rar!"
};

TEST(SniffCorpus, AgreesWithWebPlatformTestsWhereOurTableDoes) {
  const auto rows = readCorpus();
  // With an exact count, a missing or shortened corpus fails at once, where the loop alone would
  // pass without checking anything.
  ASSERT_EQ(rows.size(), 448u);
  for (const CorpusRow& row : rows) {
    std::string expected;
    if (row.difference.empty()) {
      // No label means that the browser's answer is ours as well.
      expected = row.wptExpected;
    } else if (row.difference == "charset-suffix") {
      expected = row.wptExpected + "; charset=utf-8";
    } else if (row.difference == "bom-charset") {
      // Rows with this label start with a UTF-16 byte order mark: FE FF is big-endian, and
      // anything else is taken as little-endian.
      expected = row.payload.starts_with("\xFE\xFF") ? "text/plain; charset=utf-16be" : "text/plain; charset=utf-16le";
    } else {
      const auto found = kDeliberateDifferences.find(row.difference);
      // An unknown label ends the test before the iterator is read. A new kind of difference needs
      // an entry in the map above or a branch of its own here.
      ASSERT_NE(found, kDeliberateDifferences.end()) << row.name << ": unknown difference " << row.difference;
      expected = found->second;
    }
    // The first check holds the sniffer to the type worked out here. The second holds that type to
    // the corpus's own column for this project, so the labels and the recorded answers cannot
    // drift apart unnoticed.
    EXPECT_EQ(sniffContentType(std::string_view(row.payload)), expected) << row.name;
    EXPECT_EQ(expected, row.projectExpected) << row.name;
  }
}

}  // namespace
}  // namespace zavi::files
