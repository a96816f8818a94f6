// The media-type table: built-in rows, lookups in both cases, and the
// reading of mime.types text.
#include "files/media_types.h"

#include <gtest/gtest.h>

namespace zavi::files {
namespace {

// Each lookup passes the extension with its dot. An unknown one such as .webp, a bare dot and an
// empty string all answer an empty type, so the table itself supplies no fallback type.
TEST(MediaTypes, BuiltInRowsAnswerAsGivenAndInLowerCase) {
  const MediaTypeTable table = MediaTypeTable::makeBuiltIn();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".jpg", "image/jpeg"},               {".js", "application/x-javascript"},
      {".pdf", "application/pdf"},          {".png", "image/png"},
      {".svg", "image/svg+xml"},            {".xml", "text/xml; charset=utf-8"},
      {".PNG", "image/png"},                {".Html", "text/html; charset=utf-8"},
      {".webp", ""},                        {"", ""},
      {".", ""},
  };
  for (const auto& [extension, type] : cases) EXPECT_EQ(table.lookup(extension), type) << extension;
}

TEST(MediaTypes, ReadsMimeTypesText) {
  MediaTypeTable table = MediaTypeTable::makeBuiltIn();
  // The text is laid over the built-in rows, so it can both add and replace. Extensions are
  // written without a dot here but looked up with one. A type with no extension after it adds
  // nothing, a first word without a slash voids its line, and everything from # on is dropped,
  // which is why .# finds nothing.
  table.addMimeTypesText(
      "# comment line\n"
      "image/webp\t\twebp\n"
      "text/markdown md markdown # trailing comment\n"
      "application/javascript js\n"
      "application/x-Thing Thing\n"
      "lonely/type\n"
      "not-a-type xyz\n"
      "   \n");
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".webp", "image/webp"},
      {".WEBP", "image/webp"},
      {".md", "text/markdown; charset=utf-8"},
      {".markdown", "text/markdown; charset=utf-8"},
      {".#", ""},
      {".js", "application/javascript"},  // later rows replace earlier ones
      {".Thing", "application/x-Thing"},
      {".thing", "application/x-Thing"},
      {".THING", "application/x-Thing"},
      {".xyz", ""},
  };
  for (const auto& [extension, type] : cases) EXPECT_EQ(table.lookup(extension), type) << extension;
}

TEST(MediaTypes, MixedCaseRowsAreFoundAsWrittenFirst) {
  MediaTypeTable table;
  // A row written as Z would also answer .z, just as Thing answers .thing above. The exact
  // spelling must therefore win over the lower-case one, or one of these two rows would hide the
  // other.
  table.addMimeTypesText("application/x-upper Z\napplication/x-lower z\n");
  EXPECT_EQ(table.lookup(".Z"), "application/x-upper");
  EXPECT_EQ(table.lookup(".z"), "application/x-lower");
}

TEST(MediaTypes, DefaultTableHoldsTheBuiltInRowsAtLeast) {
  // The host's files may change a built-in row (Debian maps .js and .xml
  // differently) but not remove it.
  for (std::string_view extension : {".css", ".gif", ".html", ".jpg", ".js", ".pdf", ".png", ".svg", ".xml"}) {
    // Only presence is checked in this loop, because the type itself depends on the machine the
    // test runs on.
    EXPECT_FALSE(lookupMediaType(extension).empty()) << extension;
  }
  EXPECT_EQ(lookupMediaType(".png"), "image/png");
  EXPECT_EQ(lookupMediaType(".PNG"), "image/png");
}

TEST(MediaTypes, TakesTheExtensionOfTheLastElement) {
  // A dot before the last slash does not count, so dir.d/file has no extension. A trailing dot
  // gives just the dot, and a name that starts with its only dot is all extension.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a.png", ".png"}, {"a.tar.gz", ".gz"}, {"dir.d/file", ""}, {"a.", "."},
      {".hidden", ".hidden"}, {"plain", ""}, {"", ""},
  };
  for (const auto& [name, extension] : cases) EXPECT_EQ(extensionOf(name), extension) << name;
}

}  // namespace
}  // namespace zavi::files
