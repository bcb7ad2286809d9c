/*
 * Checks the page of one subgraph: greeting with counts, invitation links and, when the view's
 * flag is set, the box with the clear, reset and delete forms. Expected pages are assembled from
 * templates in which withName() fills in the name and the body, while viewOf() builds the matching
 * input. Whole-page comparisons cover one page with the box and one without, and the other tests
 * search a rendered page for the part they care about. The handler test then requires the same
 * text as direct rendering.
 */
#include <gtest/gtest.h>

#include <string>

#include "views/subgraph/domain_view.hpp"

namespace torvaline {
namespace {

// The frame as the subgraph page writes it, "{N}" standing for the name.
constexpr std::string_view frameTemplate =
    "<!DOCTYPE HTML><html><head><title>Torvaline - {N}</title><meta charset=\"utf-8\">"
    "<meta content=\"width=device-width, initial-scale=1.0\" name=\"viewport\">"
    "<link href=\"/torvaline/static/favicon.ico\" type=\"image/x-icon\" rel=\"shortcut icon\">"
    "<link href=\"/static/styles.css\" type=\"text/css\" rel=\"stylesheet\">"
    "<link href=\"/torvaline/static/styles.css\" type=\"text/css\" rel=\"stylesheet\"></head>"
    "<body><div class=\"container\"><div><div class=\"home\"><a href=\"/torvaline\" class=\"home-title\">Torvaline</a>"
    "<span> at </span><a href=\"/\">example.org</a></div><div class=\"crumbs\"><a href=\"/git/torvaline\">source code</a>"
    "<span class=\"sep\"> &middot; </span><a href=\"/torvaline/g/{N}\" class=\"focus domain-name\">{N}</a>"
    "<span class=\"sep\"> &middot; </span><span class=\"nonbreaking\"><span>{ </span>"
    "<a href=\"/torvaline/g/{N}/read\" class>read</a><span>, </span><a href=\"/torvaline/g/{N}/write\" class>write</a>"
    "<span>, </span><a href=\"/torvaline/g/{N}/walk\" class>walk</a><span> }</span></span></div></div>"
    "{BODY}</div></body></html>";

// Replaces each "{N}" first and then a single "{BODY}", if the template has one. The body goes in
// after the names are done, so a "{N}" inside it would stay; callers fill in the body's names
// beforehand. The search restarts at the beginning after each replacement, so a name that itself
// contained "{N}" would loop forever.
std::string withName(std::string_view templ, std::string_view name, std::string_view body = {}) {
    std::string out(templ);
    for (std::size_t at; (at = out.find("{N}")) != std::string::npos;) out.replace(at, 3, name);
    if (auto at = out.find("{BODY}"); at != std::string::npos) out.replace(at, 6, body);
    return out;
}

constexpr std::string_view welcomeAndInvitation =
    "<div><p><span>Welcome to </span><span class=\"domain-name\">{N}</span>"
    "<span>. This subgraph contains {COUNTS}</span></p>"
    "<p><em><a href=\"/torvaline/g/{N}/read\">Read a poem</a><span>, </span>"
    "<a href=\"/torvaline/g/{N}/write\">write a line</a><span>, or </span>"
    "<a href=\"/torvaline/g/{N}/walk\">walk the graph</a><span>.</span></em></p></div>";

constexpr std::string_view manageBox =
    "<div class=\"manage-box\">"
    "<form action=\"/torvaline/g/{N}/clear\" method=\"post\" class=\"manage-form\">"
    "<button type=\"submit\" class=\"manage-btn\">Clear</button></form>"
    "<form action=\"/torvaline/g/{N}/reset\" method=\"post\" class=\"manage-form\">"
    "<button type=\"submit\" class=\"manage-btn\">Reset</button></form>"
    "<form action=\"/torvaline/g/{N}/delete\" method=\"post\" class=\"manage-form\">"
    "<button type=\"submit\" class=\"manage-btn\">Delete</button></form></div>";

// Builds the page from the inside out: name in the greeting, then the counts, then the optional
// box, then the frame around it all. The counts text has to bring its own closing full stop, as in
// "7 nodes and 9 edges.", because the template has none.
std::string expectedPage(std::string_view name, std::string_view counts, bool withBox) {
    std::string body = withName(welcomeAndInvitation, name);
    // The 8 is the length of "{COUNTS}". If the marker were absent, find would give npos and
    // replace would throw.
    body.replace(body.find("{COUNTS}"), 8, counts);
    if (withBox) body += withName(manageBox, name);
    return withName(frameTemplate, name, body);
}

// The id is fixed at 41 and appears nowhere in the expected pages, which address the subgraph by
// name alone.
DomainView viewOf(std::string_view name, std::int64_t lines, std::int64_t edges, bool manageable) {
    return DomainView{Domain{DomainIden(41), DomainName(std::string(name))}, DomainInfo{lines, edges}, manageable};
}

TEST(SubgraphPage, OfThePublicPiazzaGreetsCountsAndInvitesButOffersNoManagementBox) {
    EXPECT_EQ(renderDomainView(viewOf("piazza", 7, 9, false)),
              expectedPage("piazza", "7 nodes and 9 edges.", false));
}

TEST(SubgraphPage, OfAPrivateSubgraphEndsWithTheClearResetAndDeleteForms) {
    // The name mixes upper case, a hyphen, a dot, an underscore and a digit, and is expected
    // unchanged in the title, the crumbs and the form actions.
    EXPECT_EQ(renderDomainView(viewOf("Oxbow-limber.b_2", 12, 15, true)),
              expectedPage("Oxbow-limber.b_2", "12 nodes and 15 edges.", true));
}

TEST(SubgraphPage, WritesBothCountsInFullLinesFirstAndAlwaysInThePlural) {
    struct Case { std::int64_t lines, edges; std::string_view sentence; };
    // One of each still reads "1 nodes and 1 edges". The count 123456789012 doesn't fit in 32
    // bits, so narrowing it on the way to the page would show, and 1000 shows that no thousands
    // separator is written.
    const Case cases[] = {
        {0, 0, ". This subgraph contains 0 nodes and 0 edges."},
        {1, 1, ". This subgraph contains 1 nodes and 1 edges."},
        {3, 1000, ". This subgraph contains 3 nodes and 1000 edges."},
        {123456789012, 2, ". This subgraph contains 123456789012 nodes and 2 edges."},
    };
    for (const Case& c : cases) {
        const std::string page = renderDomainView(viewOf("oak", c.lines, c.edges, true));
        // The match starts at the name's span and runs to the end of the paragraph, so nothing may
        // stand between the name and the sentence or after it.
        EXPECT_NE(page.find("<span class=\"domain-name\">oak</span><span>" + std::string(c.sentence) + "</span></p>"),
                  std::string::npos)
            << c.sentence;
    }
}

TEST(SubgraphPage, ShowsTheManagementBoxByTheFlagAloneNotByTheName) {
    const std::string piazzaFlagged = renderDomainView(viewOf("piazza", 7, 6, true));
    // Matching the end of the page also fixes the box's place: it's the last thing inside the
    // container.
    EXPECT_TRUE(piazzaFlagged.ends_with(withName(manageBox, "piazza") + "</div></body></html>"));

    const std::string privateUnflagged = renderDomainView(viewOf("oak", 7, 6, false));
    EXPECT_EQ(privateUnflagged.find("manage-box"), std::string::npos);
    EXPECT_EQ(privateUnflagged.find("<form"), std::string::npos);
}

TEST(SubgraphPage, IsAnsweredOnlyToAnAcceptHeaderThatAdmitsHtml) {
    const DomainView view = viewOf("oak", 7, 6, true);
    const auto page = domainViewAcceptHandler("*/*", view);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mediaType, "text/html;charset=utf-8");
    EXPECT_EQ(page->body, renderDomainView(view));

    EXPECT_FALSE(domainViewAcceptHandler("application/json", view));
}

}  // namespace
}  // namespace torvaline
