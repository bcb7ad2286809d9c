/*
 * Checks the page shell shared by the site's pages: head, heading, crumb bar and container, with
 * crumbs and body supplied as callbacks that write into it. The first test compares against a
 * literal spelled out in full, and the later ones build their expectation with document(), which
 * varies only the title, the crumb bar and the body. A change to the frame's fixed markup
 * therefore has to be made both in the constants here and in that first literal.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/routing/links.hpp"
#include "views/frame/page_frame.hpp"

namespace torvaline {
namespace {

using html::Writer;

constexpr std::string_view headAfterTitle =
    R"(<meta charset="utf-8">)"
    R"(<meta content="width=device-width, initial-scale=1.0" name="viewport">)"
    R"(<link href="/torvaline/static/favicon.ico" type="image/x-icon" rel="shortcut icon">)"
    R"(<link href="/static/styles.css" type="text/css" rel="stylesheet">)"
    R"(<link href="/torvaline/static/styles.css" type="text/css" rel="stylesheet">)";

constexpr std::string_view headingBlock =
    R"(<div class="home"><a href="/torvaline" class="home-title">Torvaline</a>)"
    R"(<span> at </span><a href="/">example.org</a></div>)";

constexpr std::string_view sourceCodeLink = R"(<a href="/git/torvaline">source code</a>)";
constexpr std::string_view separator = R"(<span class="sep"> &middot; </span>)";

// Inserts its arguments as they stand, so a caller has to pass the title already escaped and the
// crumb bar complete, starting with the source code link.
std::string document(std::string_view titleText, std::string_view crumbsBar, std::string_view body) {
    std::string doc = "<!DOCTYPE HTML><html><head><title>";
    doc.append(titleText).append("</title>").append(headAfterTitle).append("</head>");
    doc.append(R"(<body><div class="container"><div>)").append(headingBlock);
    doc.append(R"(<div class="crumbs">)").append(crumbsBar).append("</div></div>");
    doc.append(body).append("</div></body></html>");
    return doc;
}

// Serves as an empty body and also as a crumb that writes nothing.
const auto nothing = [](Writer&) {};

TEST(PageFrame, WritesTheHomePageDocumentWithNoTitleNoCrumbsAndAnEmptyBody) {
    EXPECT_EQ(pageFrame(std::nullopt, {}, nothing, 0),
              "<!DOCTYPE HTML><html><head><title>Torvaline</title>"
              R"(<meta charset="utf-8"><meta content="width=device-width, initial-scale=1.0" name="viewport">)"
              R"(<link href="/torvaline/static/favicon.ico" type="image/x-icon" rel="shortcut icon">)"
              R"(<link href="/static/styles.css" type="text/css" rel="stylesheet">)"
              R"(<link href="/torvaline/static/styles.css" type="text/css" rel="stylesheet"></head>)"
              R"(<body><div class="container"><div><div class="home">)"
              R"(<a href="/torvaline" class="home-title">Torvaline</a><span> at </span><a href="/">example.org</a></div>)"
              R"(<div class="crumbs"><a href="/git/torvaline">source code</a></div></div></div></body></html>)");
}

TEST(PageFrame, HeadingLinkPointsAtTheHomeRoute) {
    EXPECT_EQ(homeLink(), "/torvaline");
    // Escaping leaves the prefix as it was, so the escaped and plain forms are interchangeable in
    // the links built from it.
    EXPECT_EQ(escapedUrlPrefix(), urlPrefix);
}

TEST(PageFrame, PutsASeparatorBeforeEachCrumbAndTheBodyLastInTheContainer) {
    const auto c1 = [](Writer& w) { w.raw("<a>c1</a>"); };
    const auto c2 = [](Writer& w) { w.raw("<b>c&2</b>"); };
    const auto body = [](Writer& w) { w.raw("<p>body</p>"); };
    const std::string bar = std::string(sourceCodeLink);
    const std::string sep = std::string(separator);

    // The source code link opens the bar, so one crumb gives one separator and two crumbs give
    // two, with none trailing. The callbacks write raw, which is why the bare ampersand in "c&2"
    // is expected unescaped.
    EXPECT_EQ(pageFrame("garden", {c1}, body, 0), document("Torvaline - garden", bar + sep + "<a>c1</a>", "<p>body</p>"));
    EXPECT_EQ(pageFrame("garden", {c1, c2}, body, 0),
              document("Torvaline - garden", bar + sep + "<a>c1</a>" + sep + "<b>c&2</b>", "<p>body</p>"));
    // A crumb that writes nothing still gets its separator.
    EXPECT_EQ(pageFrame("garden", {nothing, c2}, nothing, 0),
              document("Torvaline - garden", bar + sep + sep + "<b>c&2</b>", ""));
}

TEST(PageFrame, WritesTheTitleTextEscapedAndOnlyInTheHead) {
    struct Case {
        std::optional<std::string_view> title;
        std::string_view written;
    };
    // No title and an empty title differ: the first gives "Torvaline", while the second still gets
    // the dash and gives "Torvaline - ".
    const Case cases[] = {
        {std::nullopt, "Torvaline"},
        {"garden", "Torvaline - garden"},
        {"", "Torvaline - "},
        {"<b>&'\"", "Torvaline - &lt;b&gt;&amp;&#39;&quot;"},
        {"\xF0\x9F\x8C\xB3", "Torvaline - \xF0\x9F\x8C\xB3"},
    };
    for (const auto& c : cases) {
        // The crumb bar holds just the source code link and the body is empty, so a title that
        // leaked out of the head would break the comparison.
        EXPECT_EQ(pageFrame(c.title, {}, nothing, 0), document(c.written, sourceCodeLink, "")) << c.written;
    }
}

}  // namespace
}  // namespace torvaline
