/*
 * Tests the walk page, which shows one line together with the lines that lead to it and the lines
 * it leads to. Without a line id the handler redirects to a random line of the subgraph, or serves
 * an empty page if it has none; with an id it returns that line and its neighbours, or 404. The
 * fixture's graph has a doubled edge, a loop and a lone line, so the neighbour lists can be
 * checked edge by edge.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "database_fixture.hpp"
#include "handlers/walk.hpp"

namespace torvaline::testing {
namespace {

class WalkHandler : public DatabaseFixture {
protected:
    // l -> x twice, x -> x, x -> y; z stands alone.
    void SetUp() override {
        DatabaseFixture::SetUp();
        empty = addDomain("empty");
        graph = addDomain("graph");
        l = addLine(graph, "ell", "111111");
        x = addLine(graph, "ex", "222222");
        y = addLine(graph, "why", "333333");
        z = addLine(graph, "zed", "444444");
        addArrow(graph, l, x);
        addArrow(graph, l, x);
        addArrow(graph, x, x);
        addArrow(graph, x, y);
        other = addDomain("other");
        foreign = addLine(other, "elsewhere");
        addArrow(other, foreign, x);  // another subgraph's edge is no edge here
    }

    // A multiset leaves the order of neighbours open but still counts repeats, which a set would
    // hide.
    static std::multiset<std::int64_t> idens(const std::vector<Line>& lines) {
        std::multiset<std::int64_t> out;
        for (const auto& line : lines) out.insert(line.iden.value());
        return out;
    }

    std::int64_t empty = 0, graph = 0, l = 0, x = 0, y = 0, z = 0, other = 0, foreign = 0;
};

TEST_F(WalkHandler, AnEmptySubgraphGetsThePageWithNothingOnIt) {
    const DomainWalkView view = pageOf(walkHandler(database, DomainName("empty"), {}));
    EXPECT_EQ(view.name, DomainName("empty"));
    EXPECT_FALSE(view.walk);
}

TEST_F(WalkHandler, WithoutALineItRedirectsToRandomLinesOfTheSubgraph) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        seen.insert(locationOf(answerOf(walkHandler(database, DomainName("graph"), {}))));
    }
    std::set<std::string> all;
    for (auto id : {l, x, y, z}) all.insert("/torvaline/g/graph/walk?line=" + std::to_string(id));
    // Equality works both ways: no line of another subgraph may turn up, and all four must. If the
    // draw is even, 64 tries miss a given line with a chance of (3/4)^64, about one in a hundred
    // million.
    EXPECT_EQ(seen, all);
}

TEST_F(WalkHandler, ALineComesWithOneNeighbourPerEdge) {
    struct Case {
        std::int64_t line;
        std::multiset<std::int64_t> before, after;
    };
    // For x, the doubled edge lists l twice and the loop puts x on both sides, while the edge from
    // the other subgraph adds nothing.
    for (const auto& k : {Case{x, {l, l, x}, {x, y}}, Case{l, {}, {x, x}}, Case{y, {x}, {}}, Case{z, {}, {}}}) {
        const DomainWalkView view = pageOf(walkHandler(database, DomainName("graph"), LineIden(k.line)));
        ASSERT_TRUE(view.walk);
        EXPECT_EQ(view.walk->current.iden.value(), k.line);
        EXPECT_EQ(idens(view.walk->predecessors), k.before) << k.line;
        EXPECT_EQ(idens(view.walk->successors), k.after) << k.line;
    }
    const DomainWalkView view = pageOf(walkHandler(database, DomainName("graph"), LineIden(y)));
    EXPECT_EQ(view.walk->current.text.text(), "why");
    EXPECT_EQ(view.walk->current.color.text(), "333333");
    // The single edge into y comes from x, so front() is certain to be that line.
    EXPECT_EQ(view.walk->predecessors.front().text.text(), "ex");
}

TEST_F(WalkHandler, MissingSubgraphsAndLinesAreNotFoundAndNothingIsCreated) {
    struct Case {
        const char* name;
        std::optional<LineIden> line;
    };
    // The line foreign does have a stored edge to x, yet it belongs to another subgraph and must
    // count as missing here.
    const Case cases[] = {
        {"nowhere", {}},
        {"nowhere", LineIden(x)},
        {"graph", LineIden(foreign)},
        {"graph", LineIden(999999)},
        {"graph", LineIden::beyondRange()},
    };
    const auto stored = snapshot();
    for (const auto& k : cases) {
        expectFixedAnswer(answerOf(walkHandler(database, DomainName(k.name), k.line)), 404, notFoundBody);
    }
    EXPECT_EQ(snapshot(), stored);
}

TEST_F(WalkHandler, ADatabaseWithoutTablesAnswers500) {
    // The domains table stays, so the name can still be found and it is the reading of lines that
    // fails, with and without an id.
    exec("DROP TABLE lines");
    expectFixedAnswer(answerOf(walkHandler(database, DomainName("graph"), {})), 500, unexpectedBody);
    expectFixedAnswer(answerOf(walkHandler(database, DomainName("graph"), LineIden(x))), 500, unexpectedBody);
}

}  // namespace
}  // namespace torvaline::testing
