/*
 * Checks the complete read page of a subgraph, from doctype to closing tag, and the handler that
 * offers that page for a requested media type. The expected pages come from gardenPage(), which
 * sets a body between a fixed start and end, so a test spells out just the part that varies. A
 * change to the shared page frame therefore breaks several tests at once and is mended in the two
 * constants.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "views/common/read_view.hpp"

namespace torvaline {
namespace {

Line line(std::int64_t id, std::string color, std::string text) {
    return Line{LineIden(id), Color(std::move(color)), LineText(std::move(text))};
}

// Everything of the read page of "garden" before and after its body.
constexpr std::string_view gardenPageStart =
    "<!DOCTYPE HTML><html><head><title>Torvaline - garden</title>"
    R"(<meta charset="utf-8"><meta content="width=device-width, initial-scale=1.0" name="viewport">)"
    R"(<link href="/torvaline/static/favicon.ico" type="image/x-icon" rel="shortcut icon">)"
    R"(<link href="/static/styles.css" type="text/css" rel="stylesheet">)"
    R"(<link href="/torvaline/static/styles.css" type="text/css" rel="stylesheet"></head>)"
    R"(<body><div class="container"><div><div class="home">)"
    R"(<a href="/torvaline" class="home-title">Torvaline</a><span> at </span><a href="/">example.org</a></div>)"
    R"(<div class="crumbs"><a href="/git/torvaline">source code</a>)"
    R"(<span class="sep"> &middot; </span><a href="/torvaline/g/garden" class="focus domain-name">garden</a>)"
    R"(<span class="sep"> &middot; </span><span class="nonbreaking"><span>{ </span>)"
    R"(<a href="/torvaline/g/garden/read" class="focus">read</a><span>, </span>)"
    R"(<a href="/torvaline/g/garden/write" class>write</a><span>, </span>)"
    R"(<a href="/torvaline/g/garden/walk" class>walk</a><span> }</span></span></div></div>)";
// The first closing tag belongs to the container div, which gardenPageStart leaves open around the
// body.
constexpr std::string_view pageEnd = "</div></body></html>";

// The body is copied into the result, so a view of a temporary string built in the call's argument
// is fine.
std::string gardenPage(std::string_view body) {
    return std::string(gardenPageStart).append(body).append(pageEnd);
}

TEST(ReadView, ShowsTheEmptySubgraphMessageWhenThereIsNoVerse) {
    EXPECT_EQ(renderReadView(DomainReadView{DomainName("garden"), std::nullopt}),
              gardenPage(R"(<p><span>Nothing here yet. </span><a href="/torvaline/g/garden/write">Write a line</a>)"
                         R"(<span>.</span></p>)"));
}

TEST(ReadView, ListsTheVerseInOrderKeepingRepeatedLines) {
    // The two lines differ in what they exercise: the first has text that needs escaping, the
    // second a colour light enough to get the outline class.
    const Line a = line(4, "1a2b3c", "first & <last>");
    const Line b = line(9, "ffff00", "second");
    const std::string itemA =
        R"(<li><a style="color: #1a2b3c" href="/torvaline/g/garden/walk?line=4" class>first &amp; &lt;last&gt;</a></li>)";
    const std::string itemB =
        R"(<li><a style="color: #ffff00" href="/torvaline/g/garden/walk?line=9" class="outline">second</a></li>)";
    struct Case {
        Verse verse;
        std::string items;
    };
    // An empty verse is not the same as no verse: it gives an empty list, while std::nullopt gives
    // the invitation to write. The third case repeats a line, so any merging of equal lines or
    // sorting by id would show.
    const Case cases[] = {
        {{}, ""},
        {{a}, itemA},
        {{a, b, a}, itemA + itemB + itemA},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(renderReadView(DomainReadView{DomainName("garden"), c.verse}),
                  gardenPage(R"(<div class="verse-container"><ul class="verse">)" + c.items + "</ul></div>"))
            << c.verse.size();
    }
}

TEST(ReadView, ListsAllSixteenLinesOfALongVerse) {
    Verse verse;
    std::string items;
    // Verse and expected items grow in the same pass, so item i must carry id i in its target and
    // "l" plus i as its text, in that order.
    for (int i = 1; i <= 16; ++i) {
        verse.push_back(line(i, "000000", "l" + std::to_string(i)));
        items += R"(<li><a style="color: #000000" href="/torvaline/g/garden/walk?line=)" + std::to_string(i) +
                 "\" class>l" + std::to_string(i) + "</a></li>";
    }
    EXPECT_EQ(renderReadView(DomainReadView{DomainName("garden"), verse}),
              gardenPage(R"(<div class="verse-container"><ul class="verse">)" + items + "</ul></div>"));
}

TEST(ReadView, LetsTheFailureOfAnUnreadableColourThrough) {
    // The first line is valid, so the failure comes up partway through the list. The whole render
    // has to fail; skipping the bad line or returning a shortened page would break this test.
    const DomainReadView view{DomainName("garden"), Verse{line(1, "000000", "ok"), line(2, "", "bad")}};
    EXPECT_THROW(renderReadView(view), std::runtime_error);
}

TEST(ReadView, AnswersThePageUnderTheNegotiatedHtmlTypeOrNothing) {
    const DomainReadView view{DomainName("garden"), std::nullopt};
    const auto page = readViewAcceptHandler("text/html", view);
    // A fatal assertion, because the lines below dereference the optional.
    ASSERT_TRUE(page.has_value());
    // Comparing with renderReadView() is enough here, as the tests above already pin its text.
    EXPECT_EQ(page->body, renderReadView(view));
    // The type may come back with or without the charset parameter; both spellings are accepted.
    EXPECT_TRUE(page->mediaType == "text/html" || page->mediaType == "text/html;charset=utf-8") << page->mediaType;

    // A type the page is not offered in yields an empty optional, not an exception or an HTML
    // fallback.
    EXPECT_FALSE(readViewAcceptHandler("application/json", view).has_value());
}

}  // namespace
}  // namespace torvaline
