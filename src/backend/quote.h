// Double-quoted, escaped renderings of texts for error and log messages.
//
// The Redis client's messages show server bytes inside quotes, e.g.
// `redis: can't parse int reply: "+OK"` or `connection has unread data:
// "\x00\r\n"`. The rendering follows the common C-like escaping: \a \b \f \n
// \r \t \v \\ \" for their characters, \xNN for other control bytes and for
// bytes that are not valid UTF-8, \uNNNN / \UNNNNNNNN for code points that are
// not printable (C1 controls, the non-ASCII spaces and format characters,
// private-use code points); every other valid UTF-8 sequence is kept as is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zavi::backend {

// `text` in double quotes with special characters escaped. When `maxChars` is
// given, only the first `maxChars` characters are rendered (a character is
// one UTF-8 code point, or one byte where the text is not valid UTF-8).
std::string quoteText(std::string_view text, std::size_t maxChars = std::string_view::npos);

}  // namespace zavi::backend
