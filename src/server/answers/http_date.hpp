#pragma once
// HTTP dates (RFC 7231, section 7.1.1.1): written as IMF-fixdate, read in all
// three forms a recipient must accept.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace torvaline {

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string formatHttpDate(std::time_t t);

// IMF-fixdate, the obsolete RFC 850 form and asctime's form; nothing when the
// text is none of them.
std::optional<std::time_t> parseHttpDate(std::string_view text);

// The current time as an HTTP date, formatted at most once a second per
// thread; valid until the calling thread asks again.
std::string_view currentHttpDate();

}  // namespace torvaline
