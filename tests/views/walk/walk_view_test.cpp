/*
 * Checks the walk page, which shows a line between the lines that lead to it and the lines that
 * follow it, or a short message when the subgraph has no line to show. Expected pages are layered:
 * link constants go into verse(), the lists into expectedSections(), and the sections into the
 * page template. viewOf() puts the same lamp line at the centre, so the tests vary just the two
 * neighbour lists. Each comparison covers the whole page, which makes the order and repetition of
 * neighbours part of the contract.
 */
#include <gtest/gtest.h>

#include <string>

#include "views/walk/walk_view.hpp"

namespace torvaline {
namespace {

// The walk page of the subgraph "fen": frame, crumbs with "walk" marked, then
// "{BODY}".
constexpr std::string_view pageTemplate =
    "<!DOCTYPE HTML><html><head><title>Torvaline - fen</title><meta charset=\"utf-8\">"
    "<meta content=\"width=device-width, initial-scale=1.0\" name=\"viewport\">"
    "<link href=\"/torvaline/static/favicon.ico\" type=\"image/x-icon\" rel=\"shortcut icon\">"
    "<link href=\"/static/styles.css\" type=\"text/css\" rel=\"stylesheet\">"
    "<link href=\"/torvaline/static/styles.css\" type=\"text/css\" rel=\"stylesheet\"></head>"
    "<body><div class=\"container\"><div><div class=\"home\"><a href=\"/torvaline\" class=\"home-title\">Torvaline</a>"
    "<span> at </span><a href=\"/\">example.org</a></div><div class=\"crumbs\"><a href=\"/git/torvaline\">source code</a>"
    "<span class=\"sep\"> &middot; </span><a href=\"/torvaline/g/fen\" class=\"focus domain-name\">fen</a>"
    "<span class=\"sep\"> &middot; </span><span class=\"nonbreaking\"><span>{ </span>"
    "<a href=\"/torvaline/g/fen/read\" class>read</a><span>, </span><a href=\"/torvaline/g/fen/write\" class>write</a>"
    "<span>, </span><a href=\"/torvaline/g/fen/walk\" class=\"focus\">walk</a><span> }</span></span></div></div>"
    "{BODY}</div></body></html>";

std::string expectedPage(std::string_view body) {
    std::string out(pageTemplate);
    out.replace(out.find("{BODY}"), 6, body);
    return out;
}

// The three sections around the current line with id 5.
std::string expectedSections(std::string_view predecessors, std::string_view node, std::string_view successors) {
    // The two write links mirror each other: the one beside the predecessors passes the current
    // line as dst, so the new line would lead to it, and the one beside the successors passes it
    // as src. Neighbour lists go in as finished markup, either a verse list or the "Nothing here
    // yet." paragraph.
    return "<div><div class=\"verse-container\"><small><em>predecessors &middot; </em>"
           "<em><a href=\"/torvaline/g/fen/write?dst=5\">write</a></em></small>" +
           std::string(predecessors) +
           "</div><div class=\"verse-container\"><small><em>node</em></small><div><strong>" + std::string(node) +
           "</strong></div></div><div class=\"verse-container\"><small><em>successors &middot; </em>"
           "<em><a href=\"/torvaline/g/fen/write?src=5\">write</a></em></small>" +
           std::string(successors) + "</div></div>";
}

// These lines are the source of the link constants below, so a changed id, colour or text has to
// be changed there too. The door's text holds angle brackets, which makes its link cover escaping
// as well.
const Line lamp{LineIden(5), Color("2f4f4f"), LineText("the lamp is lit")};
const Line door{LineIden(2), Color("8b0000"), LineText("a door swings <open>")};
const Line rain{LineIden(9), Color("ffffff"), LineText("rain on the slate")};

constexpr std::string_view lampLink =
    "<a style=\"color: #2f4f4f\" href=\"/torvaline/g/fen/walk?line=5\" class>the lamp is lit</a>";
constexpr std::string_view doorLink =
    "<a style=\"color: #8b0000\" href=\"/torvaline/g/fen/walk?line=2\" class>a door swings &lt;open&gt;</a>";
// Of the three colours used here, ffffff alone earns the "outline" class; the other two links
// carry a bare class attribute.
constexpr std::string_view rainLink =
    "<a style=\"color: #ffffff\" href=\"/torvaline/g/fen/walk?line=9\" class=\"outline\">rain on the slate</a>";
constexpr std::string_view noNeighbours = "<p>Nothing here yet.</p>";

// Keeps the given order and any repeats. With no links it would give an empty list element, which
// is not what the page shows for no neighbours; noNeighbours stands for that case.
std::string verse(std::initializer_list<std::string_view> links) {
    std::string out = "<ul class=\"verse\">";
    for (std::string_view link : links) out.append("<li>").append(link).append("</li>");
    return out + "</ul>";
}

DomainWalkView viewOf(std::vector<Line> predecessors, std::vector<Line> successors) {
    return DomainWalkView{DomainName("fen"), WalkNeighbourhood{lamp, std::move(predecessors), std::move(successors)}};
}

TEST(WalkPage, OfAnEmptySubgraphHoldsTheEmptySubgraphMessageAlone) {
    // Without a neighbourhood the three sections vanish altogether, along with their headings, and
    // the message offers a plain write link that has neither src nor dst.
    EXPECT_EQ(renderWalkView(DomainWalkView{DomainName("fen"), std::nullopt}),
              expectedPage("<p><span>Nothing here yet. </span><a href=\"/torvaline/g/fen/write\">Write a line</a>"
                           "<span>.</span></p>"));
}

TEST(WalkPage, ShowsBothHeadingsAndWriteLinksAroundEmptyNeighbourLists) {
    EXPECT_EQ(renderWalkView(viewOf({}, {})), expectedPage(expectedSections(noNeighbours, lampLink, noNeighbours)));
}

TEST(WalkPage, KeepsEveryRepeatedNeighbourInTheRecordsOrder) {
    // The door occurs twice before the lamp and once more after it, between two rains. Sorting,
    // merging duplicates or dropping a line already shown on the other side would each change the
    // result.
    EXPECT_EQ(renderWalkView(viewOf({door, door}, {rain, door, rain})),
              expectedPage(expectedSections(verse({doorLink, doorLink}), lampLink, verse({rainLink, doorLink, rainLink}))));
}

TEST(WalkPage, ShowsALineWithAnEdgeToItselfAsNodeAndAsItsOwnNeighbour) {
    // The lamp is the node and also stands in both lists, so it's expected three times, each time
    // with the same link.
    EXPECT_EQ(renderWalkView(viewOf({lamp}, {rain, lamp})),
              expectedPage(expectedSections(verse({lampLink}), lampLink, verse({rainLink, lampLink}))));
}

TEST(WalkPage, IsAnsweredOnlyToAnAcceptHeaderThatAdmitsHtml) {
    const DomainWalkView view = viewOf({door}, {});
    const auto page = walkViewAcceptHandler("text/*;q=0.5, */*;q=0.1", view);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mediaType, "text/html;charset=utf-8");
    EXPECT_EQ(page->body, renderWalkView(view));

    EXPECT_FALSE(walkViewAcceptHandler("", view));
}

}  // namespace
}  // namespace torvaline
