/*
 * Checks the form for writing a line, which may be placed after a previous line, before a next
 * line, both or neither. The template holds the fixed inputs and two markers, which expectedPage()
 * fills with either a field for the given line or an empty div. viewOf() supplies the matching
 * input with a fixed subgraph name and suggested colour. The remaining tests cover how ids are
 * written into the hidden inputs and how the handler picks a media type from the Accept header.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "views/write/write_view.hpp"

namespace torvaline {
namespace {

// The write page of the subgraph "oak": frame, crumbs with "write" marked,
// then the form with "{PREV}" and "{NEXT}" standing for its first and fourth
// children.
constexpr std::string_view pageTemplate =
    "<!DOCTYPE HTML><html><head><title>Torvaline - oak</title><meta charset=\"utf-8\">"
    "<meta content=\"width=device-width, initial-scale=1.0\" name=\"viewport\">"
    "<link href=\"/torvaline/static/favicon.ico\" type=\"image/x-icon\" rel=\"shortcut icon\">"
    "<link href=\"/static/styles.css\" type=\"text/css\" rel=\"stylesheet\">"
    "<link href=\"/torvaline/static/styles.css\" type=\"text/css\" rel=\"stylesheet\"></head>"
    "<body><div class=\"container\"><div><div class=\"home\"><a href=\"/torvaline\" class=\"home-title\">Torvaline</a>"
    "<span> at </span><a href=\"/\">example.org</a></div><div class=\"crumbs\"><a href=\"/git/torvaline\">source code</a>"
    "<span class=\"sep\"> &middot; </span><a href=\"/torvaline/g/oak\" class=\"focus domain-name\">oak</a>"
    "<span class=\"sep\"> &middot; </span><span class=\"nonbreaking\"><span>{ </span>"
    "<a href=\"/torvaline/g/oak/read\" class>read</a><span>, </span>"
    "<a href=\"/torvaline/g/oak/write\" class=\"focus\">write</a>"
    "<span>, </span><a href=\"/torvaline/g/oak/walk\" class>walk</a><span> }</span></span></div></div>"
    "<div><form action=\"/torvaline/g/oak/write-submit\" method=\"post\">"
    "{PREV}"
    "<p><label for=\"txt\" class=\"focus\">your line: </label>"
    "<input maxlength=\"120\" value required=\"1\" name=\"txt\" id=\"txt\" type=\"text\"></p>"
    "<p><label for=\"color\" class=\"focus\">your color: </label>"
    "<input value=\"#3a7bd5\" name=\"color\" id=\"color\" type=\"color\"></p>"
    "{NEXT}"
    "<p><input value=\"Submit\" type=\"submit\"></p></form></div>"
    "</div></body></html>";

// Both markers have to be filled, as an absent line still leaves an element behind; pass
// emptyField for it, not an empty string.
std::string expectedPage(std::string_view previous, std::string_view next) {
    std::string out(pageTemplate);
    out.replace(out.find("{PREV}"), 6, previous);
    out.replace(out.find("{NEXT}"), 6, next);
    return out;
}

const Line dusk{LineIden(42), Color("1a2b3c"), LineText("dusk settles on the quay")};
// The text holds an apostrophe, quotes, an ampersand and angle brackets, so a single line
// exercises the escapes in link text. The upper-case colour is expected in the style exactly as
// given, and it brings the "outline" class with it.
const Line gull{LineIden(7), Color("FFFF00"), LineText("a gull's \"cry\" & <echo>")};

// The hidden input follows the link here, whereas in the next-line field it comes before the
// label. It submits the line's id as src, while the visible link is for reading and posts nothing.
constexpr std::string_view duskAsPrevious =
    "<p><label>previous line: </label><span>"
    "<a style=\"color: #1a2b3c\" href=\"/torvaline/g/oak/walk?line=42\" class>dusk settles on the quay</a>"
    "</span><input value=\"42\" name=\"src\" hidden=\"1\" type=\"text\"></p>";
constexpr std::string_view duskAsNext =
    "<p><input value=\"42\" name=\"dst\" hidden=\"1\" type=\"text\"><label>next line: </label><span>"
    "<a style=\"color: #1a2b3c\" href=\"/torvaline/g/oak/walk?line=42\" class>dusk settles on the quay</a>"
    "</span></p>";
constexpr std::string_view gullAsNext =
    "<p><input value=\"7\" name=\"dst\" hidden=\"1\" type=\"text\"><label>next line: </label><span>"
    "<a style=\"color: #FFFF00\" href=\"/torvaline/g/oak/walk?line=7\" class=\"outline\">"
    "a gull&#39;s &quot;cry&quot; &amp; &lt;echo&gt;</a></span></p>";
constexpr std::string_view emptyField = "<div></div>";

DomainWriteView viewOf(std::optional<Line> previous, std::optional<Line> next) {
    // The colour has to agree with the "#3a7bd5" in the template's colour input; the view holds it
    // without the hash sign, which the page adds.
    return DomainWriteView{DomainName("oak"), std::move(previous), std::move(next), Color("3a7bd5")};
}

TEST(WritePage, WithNeitherLineKeepsAnEmptyDivInPlaceOfEach) {
    // The empty divs keep the form at five children, so the inputs stay in the same positions
    // whether or not lines are given.
    EXPECT_EQ(renderWriteView(viewOf(std::nullopt, std::nullopt)), expectedPage(emptyField, emptyField));
}

TEST(WritePage, WithAPreviousLineShowsItFirstAndPostsItAsSrc) {
    EXPECT_EQ(renderWriteView(viewOf(dusk, std::nullopt)), expectedPage(duskAsPrevious, emptyField));
}

TEST(WritePage, WithANextLineShowsItAfterTheInputsAndPostsItAsDst) {
    EXPECT_EQ(renderWriteView(viewOf(std::nullopt, gull)), expectedPage(emptyField, gullAsNext));
}

TEST(WritePage, WithTheSameLineBeforeAndAfterShowsItTwice) {
    // The same line in both places isn't merged: id 42 is posted once as src and once as dst.
    EXPECT_EQ(renderWriteView(viewOf(dusk, dusk)), expectedPage(duskAsPrevious, duskAsNext));
}

TEST(WritePage, WritesLineIdsInTheHiddenInputsInCanonicalDecimal) {
    struct Case { std::int64_t id; std::string_view text; };
    // Zero and a negative id are written like any other number, so neither is treated as "no
    // line". The largest 64-bit value would lose digits if it passed through a narrower type or a
    // double.
    const Case cases[] = {
        {0, "0"},
        {-7, "-7"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
    };
    for (const Case& c : cases) {
        const Line line{LineIden(c.id), Color("000000"), LineText("x")};
        const std::string page = renderWriteView(viewOf(line, line));
        // The quotes belong to the search text, so id 0 can't be satisfied by a longer number that
        // contains a zero.
        const std::string value = "value=\"" + std::string(c.text) + "\"";
        // Starting at the tag ties the value to the hidden input, because the id also occurs in
        // the link's address. It relies on value being written directly before name.
        EXPECT_NE(page.find("<input " + value + " name=\"src\""), std::string::npos) << c.text;
        EXPECT_NE(page.find("<input " + value + " name=\"dst\""), std::string::npos) << c.text;
    }
}

TEST(WritePage, IsAnsweredOnlyToAnAcceptHeaderThatAdmitsHtml) {
    const DomainWriteView view = viewOf(dusk, std::nullopt);
    // The header gives the charset form a weight of 0.5 and plain text/html the default of 1, so
    // the plain type wins and is reported without a charset. The body is the same either way.
    const auto page = writeViewAcceptHandler("text/html;charset=utf-8;q=0.5, text/html", view);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mediaType, "text/html");
    EXPECT_EQ(page->body, renderWriteView(view));

    // A weight of zero means "not acceptable" in HTTP, so naming the type isn't enough to get a
    // page.
    EXPECT_FALSE(writeViewAcceptHandler("text/html;q=0", view));
}

}  // namespace
}  // namespace torvaline
