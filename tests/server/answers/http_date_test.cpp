/*
 * Checks both directions of HTTP dates: `formatHttpDate` writes one form, `parseHttpDate` reads
 * three and gives `nullopt` for malformed text.
 */
#include "server/answers/http_date.hpp"

#include <gtest/gtest.h>

namespace torvaline {
namespace {

TEST(HttpDate, WritesImfFixdate) {
    EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(HttpDate, ReadsAllThreeFormsAndRefusesAnythingElse) {
    struct Case {
        const char* text;
        std::optional<std::time_t> time;
    };
    // The first three rows name the same second in the three forms; a two-digit year is completed,
    // 94 to 1994 and 20 to 2020. Several refused rows change one field of the first, such as hour
    // 25 or zone UTC.
    const Case cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Thu, 02 Jan 2020 03:04:05 GMT", 1577934245},
        {"Thursday, 02-Jan-20 03:04:05 GMT", 1577934245},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nox 1994 08:49:37 GMT", std::nullopt},
        {"\"qmdpcrvSto6U746R6B0gvg==\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace torvaline
