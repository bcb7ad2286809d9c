/*
 * Tests the page on which a new line is written. Given a neighbour or the init flag, the handler
 * returns a page with the stored neighbours and a proposed colour; given neither, it redirects, to
 * the initial page if the subgraph has no lines and otherwise to a random suggestion of
 * neighbours. As colours and suggestions are random, the tests check shape, membership and variety
 * over repeated requests. The last test counts steps of the process generator to fix when the
 * handler draws from it.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "database_fixture.hpp"
#include "generators/colors.hpp"
#include "handlers/write.hpp"

namespace torvaline::testing {
namespace {

class WritePageHandler : public DatabaseFixture {
protected:
    void SetUp() override {
        DatabaseFixture::SetUp();
        empty = addDomain("empty");
        full = addDomain("full");
        a = addLine(full, "first", "aa0000");
        b = addLine(full, "second", "00bb00");
        c = addLine(full, "third", "0000cc");
        other = addDomain("other");
        foreign = addLine(other, "elsewhere");
    }

    std::int64_t empty = 0, full = 0, a = 0, b = 0, c = 0, other = 0, foreign = 0;
};

// Checks the written form, six small hex digits, and then the rule in isAcceptableColor, so a
// change to that rule needs no change here.
void expectProposedColor(const Color& color) {
    EXPECT_TRUE(std::regex_match(color.text(), std::regex("[0-9a-f]{6}"))) << color.text();
    EXPECT_TRUE(isAcceptableColor(color)) << color.text();
}

TEST_F(WritePageHandler, AnEmptySubgraphIsSentToTheInitialPageWhichHasNoNeighbours) {
    EXPECT_EQ(locationOf(answerOf(writeHandler(database, DomainName("empty"), {}, {}, false))),
              "/torvaline/g/empty/write?init=_");
    // Same request as the redirect asks for. The flag has to lead to a page even without
    // neighbours, or the browser would be redirected to the same address again and again.
    const DomainWriteView view = pageOf(writeHandler(database, DomainName("empty"), {}, {}, true));
    EXPECT_EQ(view.name, DomainName("empty"));
    EXPECT_FALSE(view.previous);
    EXPECT_FALSE(view.next);
    expectProposedColor(view.color);
}

TEST_F(WritePageHandler, SuggestionsNameLinesOfTheSubgraphAndNeverInit) {
    // Group 1 is src, group 2 a dst after it, group 3 a dst by itself. The whole location must
    // match, so a query with init in it fails.
    const std::regex shape(R"(/torvaline/g/full/write\?(?:src=(\d+)(?:&dst=(\d+))?|dst=(\d+)))");
    const std::set<std::string> lines{std::to_string(a), std::to_string(b), std::to_string(c)};
    std::set<std::string> kinds;
    // With a chance of at least 1/4 per request, a given kind is missed in all 64 with a chance of
    // at most (3/4)^64, about one in a hundred million.
    for (int i = 0; i < 64; ++i) {
        const std::string location = locationOf(answerOf(writeHandler(database, DomainName("full"), {}, {}, false)));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(location, m, shape)) << location;
        for (int g = 1; g <= 3; ++g) {
            // Groups of the branch not taken are unmatched and give an empty string, which is no
            // line id, so they are skipped.
            if (m[g].matched) {
                EXPECT_TRUE(lines.count(m[g].str())) << location;
            }
        }
        // Without group 1 the match must have come from the second alternative, a dst alone.
        kinds.insert(m[1].matched ? (m[2].matched ? "both" : "src") : "dst");
    }
    // Each of the three kinds has a chance of at least 1/4 per request.
    EXPECT_EQ(kinds, (std::set<std::string>{"both", "src", "dst"}));
}

TEST_F(WritePageHandler, ThePageShowsTheRequestedNeighboursAsStored) {
    struct Case {
        std::optional<std::int64_t> src, dst;
        bool init;
    };
    // One line may stand on both sides, and the init flag does not hide a neighbour that was asked
    // for. The checks below tell a from "not a" when they pick the text and colour, so src has to
    // be a or b.
    const Case cases[] = {{a, {}, false}, {{}, b, false}, {a, c, false}, {b, b, false}, {a, {}, true}};
    for (const Case& k : cases) {
        auto id = [](std::optional<std::int64_t> v) { return v ? std::optional(LineIden(*v)) : std::nullopt; };
        const DomainWriteView view = pageOf(writeHandler(database, DomainName("full"), id(k.src), id(k.dst), k.init));
        // Asserted, not merely expected, because the optionals are dereferenced below.
        ASSERT_EQ(view.previous.has_value(), k.src.has_value());
        ASSERT_EQ(view.next.has_value(), k.dst.has_value());
        if (k.src) {
            EXPECT_EQ(view.previous->iden.value(), *k.src);
            EXPECT_EQ(view.previous->text.text(), *k.src == a ? "first" : "second");
            EXPECT_EQ(view.previous->color.text(), *k.src == a ? "aa0000" : "00bb00");
        }
        if (k.dst) {
            EXPECT_EQ(view.next->iden.value(), *k.dst);
        }
        expectProposedColor(view.color);
    }
}

TEST_F(WritePageHandler, EachPageProposesAFreshColour) {
    std::set<std::string> colours;
    for (int i = 0; i < 8; ++i) {
        colours.insert(pageOf(writeHandler(database, DomainName("full"), LineIden(a), {}, false)).color.text());
    }
    // Colours are drawn at random and may repeat, so more than one among eight is all that can be
    // asked.
    EXPECT_GT(colours.size(), 1u);
}

TEST_F(WritePageHandler, MissingSubgraphsAndLinesAreNotFound) {
    struct Case {
        const char* name;
        std::optional<LineIden> src, dst;
        bool init;
    };
    // The init flag excuses neither a missing subgraph nor an unknown line, and a valid src does
    // not make up for a missing dst.
    const Case cases[] = {
        {"nowhere", {}, {}, false},
        {"nowhere", {}, {}, true},
        {"nowhere", LineIden(a), {}, false},
        {"full", LineIden(foreign), {}, false},
        {"full", {}, LineIden(foreign), false},
        {"full", LineIden(a), LineIden(999999), false},
        {"full", LineIden::beyondRange(), {}, false},
        {"full", {}, LineIden::beyondRange(), true},
    };
    const auto stored = snapshot();
    for (const auto& k : cases) {
        expectFixedAnswer(answerOf(writeHandler(database, DomainName(k.name), k.src, k.dst, k.init)), 404,
                          notFoundBody);
    }
    EXPECT_EQ(snapshot(), stored);
}

TEST_F(WritePageHandler, DrawsFromTheProcessGeneratorOnlyAfterItsDatabaseWorkHasEnded) {
    // The page splits it once (two steps) for its colour; the redirect draws
    // its suggestion number from it (one step); a 404 or 500 leaves it alone.
    const std::string bare = (dir() / "bare.db").string();
    struct Case {
        const char* what;
        // A reference, so a row must name a string that outlives the table, as database and bare
        // do.
        const std::string& file;
        const char* name;
        std::optional<LineIden> src;
        bool init;
        int status, steps;
    };
    // Nothing here creates tables in the file bare, so the first query on it fails; zero steps
    // then show that nothing was drawn beforehand.
    const Case cases[] = {
        {"page", database, "full", LineIden(a), false, 200, 2},
        {"initial page", database, "empty", {}, true, 200, 2},
        {"suggestions", database, "full", {}, false, 302, 1},
        {"initial redirect", database, "empty", {}, false, 302, 1},
        {"missing subgraph, page", database, "nowhere", {}, true, 404, 0},
        {"missing subgraph, redirect", database, "nowhere", {}, false, 404, 0},
        {"missing line", database, "full", LineIden(999999), false, 404, 0},
        {"no tables, page", bare, "full", {}, true, 500, 0},
        {"no tables, redirect", bare, "full", {}, false, 500, 0},
    };
    for (const auto& k : cases) {
        int status = 0;
        // The helper returns the steps taken while the lambda runs, so the status has to leave
        // through a captured variable.
        const int steps = processGeneratorSteps(
            [&] { status = statusOf(writeHandler(k.file, DomainName(k.name), k.src, {}, k.init)); });
        EXPECT_EQ(status, k.status) << k.what;
        EXPECT_EQ(steps, k.steps) << k.what;
    }
}

}  // namespace
}  // namespace torvaline::testing
