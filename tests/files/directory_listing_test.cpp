// The exact bytes of a directory listing.
#include "files/directory_listing.h"

#include <gtest/gtest.h>

namespace zavi::files {
namespace {

// Names sort by byte value: 'Z' comes before 'a', and UTF-8 bytes above 0x7f come last. A colon in
// a name needs "./" in front of the link, or "c:d" would be read as a URL with the scheme c.
TEST(DirectoryListing, SortsEscapesAndMarksDirectories) {
  const std::string body = formatDirectoryListing({
      {"\xc3\xa9t\xc3\xa9", false},
      {"e:f", true},
      {"a b.txt", false},
      {"dir", true},
      {"b<&>.html", false},
      {".hidden", false},
      {"c:d", false},
      {"q\"'?#%", false},
      {"Zeta", false},
  });
  // Link and text are escaped each in its own way: a blank is %20 in the link but stays in the
  // text.
  EXPECT_EQ(body,
            "<pre>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"Zeta\">Zeta</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"b%3C&%3E.html\">b&lt;&amp;&gt;.html</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"
            "<a href=\"dir/\">dir/</a>\n"
            "<a href=\"./e:f/\">e:f/</a>\n"
            "<a href=\"q%22%27%3F%23%25\">q&#34;&#39;?#%</a>\n"
            "<a href=\"%C3%A9t%C3%A9\">\xc3\xa9t\xc3\xa9</a>\n"
            "</pre>\n");
}

TEST(DirectoryListing, ListsAnEmptyDirectoryAsAnEmptyBlock) {
  EXPECT_EQ(formatDirectoryListing({}), "<pre>\n</pre>\n");
}

}  // namespace
}  // namespace zavi::files
