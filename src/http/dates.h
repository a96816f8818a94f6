// HTTP dates: the IMF-fixdate every answer's Date header carries, and the
// three forms a recipient must accept in conditional request headers.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace zavi::http {

// The IMF-fixdate of `t` in GMT, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

// Parses an HTTP date in any of its three forms: IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37
// GMT"; two-digit years 69-99 are 19xx, 00-68 are 20xx) and asctime
// ("Sun Nov  6 08:49:37 1994"). Returns nothing for any other text, for an
// impossible date, or for a zone other than GMT.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// The current time as an IMF-fixdate. The text is formatted at most once a
// second per thread; the view stays valid until the next call on the same
// thread.
std::string_view currentHttpDate();

}  // namespace zavi::http
