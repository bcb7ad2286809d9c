/*
 * Compares whole link strings, and the redirect made from one, with literal text, so a change in a
 * path, a parameter name or their order shows here. Typed names and line numbers go in and a path
 * without a host comes out. Names come out percent-encoded, and the escaping is also tested alone
 * on raw bytes.
 */
#include <gtest/gtest.h>

#include "server/routing/links.hpp"

namespace torvaline {
namespace {

const DomainName x{"x"};

TEST(Links, FixedLinksHaveNoTrailingSlash) {
    EXPECT_EQ(homeLink(), "/torvaline");
    EXPECT_EQ(newSubgraphLink(), "/torvaline/new-subgraph");
    EXPECT_EQ(subgraphLink(DomainName("piazza")), "/torvaline/g/piazza");
}

TEST(Links, EveryRouteLinkWritesItsSegmentsThenOnlyThePresentParametersInFixedOrder) {
    // Different numbers, so that an exchange of source and destination would change the text.
    const LineIden l12(12), l7(7);
    struct Case {
        std::string link, expected;
    };
    const Case cases[] = {
        {writeLink(x, {}, {}, false), "/torvaline/g/x/write"},
        {writeLink(x, {}, {}, true), "/torvaline/g/x/write?init=_"},
        {writeLink(x, l12, l7, false), "/torvaline/g/x/write?src=12&dst=7"},
        {writeLink(x, {}, l7, true), "/torvaline/g/x/write?dst=7&init=_"},
        {writeLink(x, l12, {}, false), "/torvaline/g/x/write?src=12"},
        {writeLink(x, l12, l7, true), "/torvaline/g/x/write?src=12&dst=7&init=_"},
        {readLink(x, std::nullopt), "/torvaline/g/x/read"},
        {readLink(x, VerseSpec{LineIden(3), LineIden(14), LineIden(15)}), "/torvaline/g/x/read?verse=3-14-15"},
        {readLink(x, VerseSpec{LineIden(7)}), "/torvaline/g/x/read?verse=7"},
        {walkLink(x, std::nullopt), "/torvaline/g/x/walk"},
        {walkLink(x, LineIden(42)), "/torvaline/g/x/walk?line=42"},
        {walkLink(x, LineIden(-5)), "/torvaline/g/x/walk?line=-5"},
        {walkLink(x, LineIden(0)), "/torvaline/g/x/walk?line=0"},
        {writeSubmitLink(x), "/torvaline/g/x/write-submit"},
        {clearLink(x), "/torvaline/g/x/clear"},
        {resetLink(x), "/torvaline/g/x/reset"},
        {deleteLink(x), "/torvaline/g/x/delete"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.link, c.expected);
}

TEST(Links, NamesAreEscapedAsOneSegmentKeepingTheirCase) {
    struct Case {
        std::string name, expected;
    };
    // The slash must become %2F, or a/b would read as two segments, and the percent sign %25, so
    // that 100% decodes back to the same name.
    const Case cases[] = {
        {"PiAzza", "/torvaline/g/PiAzza"},
        {"a b", "/torvaline/g/a%20b"},
        {"a/b", "/torvaline/g/a%2Fb"},
        {"100%", "/torvaline/g/100%25"},
        {"~-._", "/torvaline/g/~-._"},
        {"caf\xC3\xA9", "/torvaline/g/caf%C3%A9"},
        {"", "/torvaline/g/"},
    };
    for (const auto& c : cases) EXPECT_EQ(subgraphLink(DomainName(c.name)), c.expected) << c.name;
    EXPECT_EQ(walkLink(DomainName("a?b"), LineIden(1)), "/torvaline/g/a%3Fb/walk?line=1");
}

TEST(Links, EscapingLeavesOnlyUnreservedCharactersAndWritesUpperCaseHexWithLeadingZero) {
    EXPECT_EQ(escapeLinkPart(std::string_view("\x01\n\x7F\xFF", 4)), "%01%0A%7F%FF");
    // The length is given because a view built from the bare literal would end at the zero byte
    // and be empty.
    EXPECT_EQ(escapeLinkPart(std::string_view("\0", 1)), "%00");
    EXPECT_EQ(escapeLinkPart("&=?#+"), "%26%3D%3F%23%2B");
    EXPECT_EQ(escapeLinkPart("\xF0\x9F\x98\x80"), "%F0%9F%98%80");
}

TEST(Links, ARedirectIsA302WithOnlyALocationHeaderAndAnEmptyBody) {
    auto r = redirectTo(subgraphLink(x));
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.reason, "Found");
    // Stops the test here if the count is wrong, since the next lines index the first header.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].name, "Location");
    EXPECT_EQ(r.headers[0].value, "/torvaline/g/x");
    EXPECT_TRUE(r.body.empty());
}

}  // namespace
}  // namespace torvaline
