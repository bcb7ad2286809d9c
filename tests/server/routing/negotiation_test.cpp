/*
 * Runs tables of header values through the choice of an HTML media type for an answer and the test
 * for a form body. The choice is between HTML with and without a charset: each takes its quality
 * from the most specific range that matches it, and the higher quality wins. Rendering comes after
 * the choice, so a refused request costs no page.
 */
#include <gtest/gtest.h>

#include "server/answers/media_type.hpp"
#include "server/routing/negotiation.hpp"

namespace torvaline {
namespace {

// The two types on offer. At equal quality this one is chosen; the plain one wins only where a
// range lowers or refuses this one.
constexpr std::string_view withCharset = "text/html;charset=utf-8";
constexpr std::string_view plainHtml = "text/html";
constexpr std::string_view none = "";  // stands for "admits nothing"

TEST(Negotiation, ChoosesTheHtmlMediaTypeByQualityAndSpecificity) {
    struct Case {
        std::string_view accept, chosen;
    };
    // In "text/html;q=0.2, text/html;charset=utf-8;q=0.1" both ranges match the charset type,
    // which takes 0.1 from the more specific one, while the plain type takes 0.2 and wins. A
    // quality above 1 or with more than three decimals makes the value unreadable.
    const Case cases[] = {
        // What browsers and tools send: the charset type wins the tie.
        {"*/*", withCharset},
        {"text/html", withCharset},
        {"text/*", withCharset},
        {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8", withCharset},
        {"application/json, text/plain, */*", withCharset},
        // Case does not matter in types, parameter names or values.
        {"TEXT/HTML", withCharset},
        {"Text/Html;Charset=UTF-8", withCharset},
        {"text/html;charset=\"utf-8\"", withCharset},
        // A range with the charset parameter matches only the first type.
        {"text/html;charset=utf-8", withCharset},
        {"text/html;charset=utf-8;q=0, text/html", plainHtml},
        {"text/html;charset=utf-8;q=0, */*", plainHtml},
        {"text/html;charset=iso-8859-1", none},
        {"text/html;level=1", none},
        {"text/html;charset=utf-8;level=1", none},
        // The most specific range decides; quality 0 refuses.
        {"text/html;q=0", none},
        {"text/html;q=0, */*", none},
        {"*/*;q=0", none},
        {"text/html;q=0.2, text/html;charset=utf-8;q=0.1", plainHtml},
        {"text/*;q=0.5, text/html;charset=utf-8;q=0.4", plainHtml},
        {"text/html;q=0.001", withCharset},
        {"text/html;q=1.000", withCharset},
        // Parameters after q are accept-ext and change nothing.
        {"text/html;q=0.5;foo=bar", withCharset},
        // Not HTML at all.
        {"application/json", none},
        {"text/plain", none},
        {"image/*", none},
        // Empty list elements are allowed; white space around separators too.
        {" , text/html ; q=0.5 ,", withCharset},
        // Unreadable values admit nothing.
        {"", none},
        {"text", none},
        {"*/html", none},
        {"text/html;q=2", none},
        {"text/html;q=1.5", none},
        {"text/html;q=0.1234", none},
        {"text/html;q=", none},
        {"text/html;charset", none},
        {"text/html;charset=\"utf-8", none},
        {"text/html garbage", none},
        {"application/json, nonsense", none},
    };
    for (const auto& c : cases) {
        auto chosen = negotiateHtml(c.accept);
        if (c.chosen.empty()) {
            EXPECT_FALSE(chosen) << "Accept: " << c.accept << " chose " << chosen.value_or("");
        } else {
            // An empty result becomes a text that equals neither type, so it fails the comparison
            // instead of being dereferenced.
            EXPECT_EQ(chosen.value_or("(nothing)"), c.chosen) << "Accept: " << c.accept;
        }
    }
}

TEST(Negotiation, AcceptHtmlRendersOnlyWhenAMediaTypeIsChosen) {
    int renders = 0;
    // Counts its calls, since the returned page alone could not show that a refused request
    // skipped the rendering.
    auto render = [&] {
        ++renders;
        return std::string("<p>");
    };
    EXPECT_FALSE(acceptHtml("application/json", render));
    EXPECT_EQ(renders, 0);
    auto page = acceptHtml("*/*", render);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mediaType, "text/html;charset=utf-8");
    EXPECT_EQ(page->body, "<p>");
    EXPECT_EQ(renders, 1);
}

TEST(MediaType, OnlyTheUrlEncodedFormTypeIsAFormInAnyCaseAndWithAnyParameters) {
    struct Case {
        std::string_view contentType;
        bool form;
    };
    // Parameters are ignored but must parse: a charset without a value makes the whole type
    // unreadable. The semicolon within quotes belongs to the value. A list of two types is not a
    // form, though the first one alone would be.
    const Case cases[] = {
        {"application/x-www-form-urlencoded", true},
        {"APPLICATION/X-WWW-FORM-URLENCODED", true},
        {"application/x-www-form-urlencoded; charset=UTF-8", true},
        {"application/x-www-form-urlencoded;charset=\"a;b\"", true},
        {"text/plain", false},
        {"multipart/form-data; boundary=x", false},
        {"application/octet-stream", false},
        {"application/x-www-form-urlencoded-x", false},
        {"application/x-www-form-urlencoded, text/plain", false},
        {"application/x-www-form-urlencoded; charset", false},
        {"application", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isFormMediaType(c.contentType), c.form) << c.contentType;
}

}  // namespace
}  // namespace torvaline
