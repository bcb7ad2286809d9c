/*
 * Tests reading a verse, a path of at most sixteen lines through a subgraph. Without ids the
 * handler walks at random and redirects to a URL listing the ids it took; with ids it checks that
 * they form a path and returns their lines. The fixture stores small graphs of known shape and
 * keeps their edges in a set, so a random verse can be judged by rules instead of by an exact
 * value, and verseOf turns a redirect back into ids that can be requested again. The bounded walk
 * itself, followPath, is tested on plain integers without a database.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "database_fixture.hpp"
#include "handlers/read.hpp"

namespace torvaline::testing {
namespace {

class ReadHandler : public DatabaseFixture {
protected:
    // a -> b -> c -> d, b -> d, and d without successors; e stands alone;
    // the subgraph "ring" is a cycle p -> q -> r -> p.
    void SetUp() override {
        DatabaseFixture::SetUp();
        empty = addDomain("empty");
        graph = addDomain("graph");
        for (auto* id : {&a, &b, &c, &d, &e}) *id = addLine(graph, "line " + std::to_string(id - &a));
        addArrow(graph, a, b);
        addArrow(graph, b, c);
        addArrow(graph, c, d);
        addArrow(graph, b, d);
        ring = addDomain("ring");
        p = addLine(ring, "p");
        q = addLine(ring, "q");
        r = addLine(ring, "r");
        addArrow(ring, p, q);
        addArrow(ring, q, r);
        addArrow(ring, r, p);
        // Filled last, as the ids exist only once the lines are stored. Edges of both subgraphs
        // share one set, which works because line ids come from a single table and do not repeat
        // between subgraphs.
        edges = {{a, b}, {b, c}, {c, d}, {b, d}, {p, q}, {q, r}, {r, p}};
    }

    // The ids of a redirect to a read page of that subgraph.
    static std::vector<std::int64_t> verseOf(const std::string& location, const std::string& name) {
        const std::string head = "/torvaline/g/" + name + "/read?verse=";
        EXPECT_EQ(location.substr(0, head.size()), head);
        std::vector<std::int64_t> ids;
        // The check above does not stop the function, so the offset is capped: substr throws if it
        // starts beyond the end of a location shorter than the prefix.
        std::string rest = location.substr(std::min(head.size(), location.size()));
        // For "12-15-9" the dashes are found at 2 and 5, then find gives npos, which min turns
        // into the size 7; that pushes 9 and moves at to 8, ending the loop. Because the test is
        // <=, an empty list or a trailing dash reaches stoll with empty text, which throws, so a
        // malformed list cannot pass as a shorter one.
        for (std::size_t at = 0; at <= rest.size();) {
            const std::size_t dash = std::min(rest.find('-', at), rest.size());
            ids.push_back(std::stoll(rest.substr(at, dash - at)));
            at = dash + 1;
        }
        return ids;
    }

    static VerseSpec spec(const std::vector<std::int64_t>& ids) {
        VerseSpec out;
        for (auto id : ids) out.push_back(LineIden(id));
        return out;
    }

    static std::vector<std::int64_t> idens(const Verse& verse) {
        std::vector<std::int64_t> out;
        for (const auto& line : verse) out.push_back(line.iden.value());
        return out;
    }

    std::int64_t empty = 0, graph = 0, a = 0, b = 0, c = 0, d = 0, e = 0, ring = 0, p = 0, q = 0, r = 0;
    std::set<std::pair<std::int64_t, std::int64_t>> edges;
};

TEST(FollowPath, WalksAtMostNStepsAndStopsWhereTheStepGivesNothing) {
    // Builds a step that counts up by one and gives nothing from last onwards, so a test can
    // choose whether the step or the count ends the walk.
    auto upTo = [](int last) { return [last](int v) { return v < last ? std::optional(v + 1) : std::nullopt; }; };
    EXPECT_EQ(followPath(0, upTo(9), 1), std::vector<int>{});
    // Here the step ends the walk: 3 gives nothing, so two of the five places stay unused. In the
    // next line the count of three ends it instead.
    EXPECT_EQ(followPath(5, upTo(3), 1), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(followPath(3, upTo(100), 1), (std::vector<int>{1, 2, 3}));
    // The start value is the first of the n and is taken without being tested, even though the
    // step gives nothing for it.
    EXPECT_EQ(followPath(4, upTo(0), 7), std::vector<int>{7});
}

TEST(FollowPath, RunsTheStepOnceForEveryValueItTakes) {
    // The step of the last value runs even when the count is then full.
    struct Case {
        std::size_t n;
        int last;
        std::size_t values, steps;
    };
    // With n=1 the value 1 is taken and its step still runs, the result 2 being dropped. With n=16
    // and last=3 the steps of 1 and 2 give 2 and 3 and the step of 3 gives nothing, hence three
    // values and three steps.
    for (const Case& k : {Case{0, 9, 0, 0}, Case{1, 9, 1, 1}, Case{16, 100, 16, 16}, Case{16, 3, 3, 3}}) {
        std::size_t steps = 0;
        auto step = [&](int v) {
            ++steps;
            return v < k.last ? std::optional(v + 1) : std::nullopt;
        };
        EXPECT_EQ(followPath(k.n, step, 1).size(), k.values) << k.n << " " << k.last;
        EXPECT_EQ(steps, k.steps) << k.n << " " << k.last;
    }
}

TEST_F(ReadHandler, ARandomVerseIsARealPathOfTheSubgraphThatReadsBackAsItself) {
    std::set<std::size_t> lengths;
    for (int i = 0; i < 64; ++i) {
        const auto ids = verseOf(locationOf(answerOf(readHandler(database, DomainName("graph"), {}))), "graph");
        ASSERT_GE(ids.size(), 1u);
        // The longest path here is a, b, c, d with four lines, so the limit of sixteen cannot cut
        // a walk short. The check below on the last line relies on that.
        ASSERT_LE(ids.size(), 16u);
        for (std::size_t k = 0; k + 1 < ids.size(); ++k) {
            EXPECT_TRUE(edges.count({ids[k], ids[k + 1]})) << ids[k] << " -> " << ids[k + 1];
        }
        // A random walk ends only where a line has no successor.
        EXPECT_TRUE(ids.back() == d || ids.back() == e) << ids.back();
        lengths.insert(ids.size());
        const DomainReadView view = pageOf(readHandler(database, DomainName("graph"), spec(ids)));
        ASSERT_TRUE(view.verse);
        EXPECT_EQ(idens(*view.verse), ids);
    }
    // Depending on start and branch a walk has one to four lines, so a single length in 64 tries
    // would mean that the choice is not random.
    EXPECT_GT(lengths.size(), 1u);
}

TEST_F(ReadHandler, ARandomVerseInACycleHasExactlySixteenLines) {
    const auto ids = verseOf(locationOf(answerOf(readHandler(database, DomainName("ring"), {}))), "ring");
    // The ring has no end, so the limit alone stops the walk: five full rounds and one more line.
    ASSERT_EQ(ids.size(), 16u);
    for (std::size_t k = 0; k + 1 < ids.size(); ++k) EXPECT_TRUE(edges.count({ids[k], ids[k + 1]}));
}

TEST_F(ReadHandler, ARandomVerseFromALineWithoutSuccessorsIsThatLineAlone) {
    const auto lonely = addDomain("lonely");
    // With one line and no edge there is nothing left to chance, so the whole URL can be compared.
    const auto only = addLine(lonely, "alone");
    EXPECT_EQ(locationOf(answerOf(readHandler(database, DomainName("lonely"), {}))),
              "/torvaline/g/lonely/read?verse=" + std::to_string(only));
}

TEST_F(ReadHandler, AnEmptySubgraphGetsThePageWithNothingOnIt) {
    const DomainReadView view = pageOf(readHandler(database, DomainName("empty"), {}));
    EXPECT_EQ(view.name, DomainName("empty"));
    EXPECT_FALSE(view.verse);
}

TEST_F(ReadHandler, ANamedVerseShowsItsLinesInOrderWithTheirStoredTexts) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
    };
    // In the ring case p occurs six times, q and r five times each. Equal id lists therefore need
    // a line for every position asked for, in that order, not one for every stored row.
    const Case cases[] = {
        {"graph", {e}},  // one line needs no edge
        {"graph", {a, b, d}},
        {"ring", {p, q, r, p, q, r, p, q, r, p, q, r, p, q, r, p}},  // sixteen pass
    };
    for (const auto& k : cases) {
        const DomainReadView view = pageOf(readHandler(database, DomainName(k.name), spec(k.ids)));
        EXPECT_EQ(view.name, DomainName(k.name));
        ASSERT_TRUE(view.verse);
        EXPECT_EQ(idens(*view.verse), k.ids);
    }
    const DomainReadView view = pageOf(readHandler(database, DomainName("graph"), spec({a, b})));
    EXPECT_EQ((*view.verse)[1].text.text(), "line 1");
    EXPECT_EQ((*view.verse)[1].color.text(), "123456");
}

TEST_F(ReadHandler, RefusedVersesAnswerTheirFixedResponses) {
    const std::string tooLong = "400: Verse specification is too long.";
    const std::string broken = "400: The requested lines do not compose a path in the subgraph.";
    struct Case {
        const char* what;
        const char* name;
        VerseSpec verse;
        int status;
        std::string body;
    };
    // Follows the ring's edges throughout, so its length is the sole ground for refusing it.
    const VerseSpec seventeen = spec({p, q, r, p, q, r, p, q, r, p, q, r, p, q, r, p, q});
    // The rows fix the order of the checks: length before the subgraph lookup, and that lookup
    // before the path. A single id has no edge to test, so an unknown one is a missing line and
    // gives 404; among two or more, an unknown id has no edge to its neighbour and gives 400.
    const Case cases[] = {
        {"seventeen ids", "ring", seventeen, 400, tooLong},
        {"seventeen ids, no subgraph", "nowhere", seventeen, 400, tooLong},
        {"no subgraph", "nowhere", spec({a, b}), 404, notFoundBody},
        {"no subgraph, one id", "nowhere", spec({a}), 404, notFoundBody},
        {"one id of another subgraph", "graph", spec({p}), 404, notFoundBody},
        {"one id that no line has", "graph", spec({999999}), 404, notFoundBody},
        {"one id beyond 64 bits", "graph", VerseSpec{LineIden::beyondRange()}, 404, notFoundBody},
        {"edge only the other way", "graph", spec({b, a}), 400, broken},
        {"no edge at all", "graph", spec({a, c}), 400, broken},
        {"id of another subgraph", "graph", spec({a, p}), 400, broken},
        {"id repeated without a loop", "graph", spec({a, a}), 400, broken},
        {"last pair broken", "graph", spec({a, b, c, a}), 400, broken},
        {"id beyond 64 bits", "graph", VerseSpec{LineIden(a), LineIden::beyondRange()}, 400, broken},
    };
    for (const auto& k : cases) {
        const Response answer = answerOf(readHandler(database, DomainName(k.name), k.verse));
        EXPECT_EQ(answer.status, k.status) << k.what;
        EXPECT_EQ(answer.body, k.body) << k.what;
        EXPECT_TRUE(answer.headers.empty()) << k.what;
    }
}

TEST_F(ReadHandler, ATooLongVerseIsRefusedBeforeTheDatabaseIsOpened) {
    const std::string absent = (dir() / "absent.db").string();
    // Seventeen copies of one id are enough, since the length is judged before anyone asks whether
    // the line exists.
    const VerseSpec seventeen(17, LineIden(1));
    EXPECT_EQ(answerOf(readHandler(absent, DomainName("graph"), seventeen)).status, 400);
    EXPECT_FALSE(std::filesystem::exists(absent));
}

}  // namespace
}  // namespace torvaline::testing
