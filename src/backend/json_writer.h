// Writing JSON strings the way both messages and the result page need them.
//
// The escaping keeps the text safe inside HTML as well as JSON: "<", ">" and
// "&" are written as \u003c, \u003e and \u0026, so an error message can never
// close the page's <pre> block, and U+2028/U+2029 are escaped for scripts
// that treat them as line ends.
#pragma once

#include <string>
#include <string_view>

namespace zavi::backend {

// Appends `text` to `out` as a quoted JSON string: '"' and '\' get a
// backslash; "<", ">", "&" become \u003c, \u003e, \u0026; line feed, carriage
// return and tab become \n, \r, \t; other bytes below 0x20 become \u00xx
// (lower-case hex); U+2028 and U+2029 become \u2028 and \u2029; other
// well-formed UTF-8 is copied; each byte that is not part of well-formed
// UTF-8 becomes \ufffd.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace zavi::backend
