/*
 * Tests submitting a new line, with an optional edge from src to it and another from it to dst. A
 * stored line is answered by a redirect to its walk page; a refused or failed submission must
 * leave the file as it was, which snapshots confirm. The row id of the next line can be worked out
 * in advance, so the tests use it both to predict redirects and edges and to build forms that
 * point at the line not yet stored.
 */
#include <gtest/gtest.h>

#include <string>

#include "database_fixture.hpp"
#include "handlers/write_submit.hpp"

namespace torvaline::testing {
namespace {

class WriteSubmitHandler : public DatabaseFixture {
protected:
    void SetUp() override {
        DatabaseFixture::SetUp();
        empty = addDomain("empty");
        full = addDomain("full");
        a = addLine(full, "first");
        b = addLine(full, "second");
        other = addDomain("other");
        foreign = addLine(other, "elsewhere");
    }

    // The default colour mixes small and capital letters, so the comparison with the stored row
    // would notice a change of case on the way in.
    static WriteSubmitForm form(std::optional<std::int64_t> src, std::optional<std::int64_t> dst,
                                const char* text = "a new line", const char* colour = "12abEF") {
        auto id = [](std::optional<std::int64_t> v) { return v ? std::optional(LineIden(*v)) : std::nullopt; };
        return WriteSubmitForm{id(src), id(dst), LineText(text), Color(colour)};
    }

    // The row id SQLite gives the next line (no AUTOINCREMENT: max + 1).
    std::int64_t nextLineIden() { return count("SELECT MAX(iden) FROM lines") + 1; }

    // Ordering by rowid lists the edges as they were inserted, so the expected lists also require
    // the edge from src to be stored before the edge to dst.
    std::vector<std::string> arrowsOf(std::int64_t domain) {
        return rows("SELECT src || '>' || dst FROM arrows WHERE domain_iden=" + std::to_string(domain) +
                    " ORDER BY rowid");
    }

    std::int64_t empty = 0, full = 0, a = 0, b = 0, other = 0, foreign = 0;
};

TEST_F(WriteSubmitHandler, StoresTheLineWithItsEdgesAndRedirectsToItsWalkPage) {
    // Edges by letter: 'a' and 'b' are the stored lines, 'n' the new one.
    struct Case {
        const char* name;
        std::optional<std::int64_t> src, dst;
        std::vector<std::string> edges;
    };
    // The case without neighbours fits in once only: afterwards "empty" has a line, and another
    // line without neighbours would be refused with 400. The last case uses one line on both sides
    // and must still give two edges.
    const Case cases[] = {
        {"empty", {}, {}, {}},
        {"full", a, {}, {"a>n"}},
        {"full", {}, b, {"n>b"}},
        {"full", a, b, {"a>n", "n>b"}},
        {"full", a, a, {"a>n", "n>a"}},
    };
    for (const auto& k : cases) {
        const std::int64_t domain = std::string(k.name) == "empty" ? empty : full;
        // The lines of earlier cases stay, but their edges would turn up in arrowsOf for the same
        // subgraph.
        exec("DELETE FROM arrows");
        // Read before the submission; afterwards the maximum is already the new line's own id.
        const std::int64_t fresh = nextLineIden();
        auto iden = [&](char letter) { return std::to_string(letter == 'a' ? a : letter == 'b' ? b : fresh); };
        std::vector<std::string> expected;
        for (const auto& e : k.edges) expected.push_back(iden(e[0]) + ">" + iden(e[2]));

        const Response r = writeSubmitHandler(database, DomainName(k.name), form(k.src, k.dst));
        EXPECT_EQ(locationOf(r), "/torvaline/g/" + std::string(k.name) + "/walk?line=" + std::to_string(fresh));
        EXPECT_EQ(rows("SELECT domain_iden, txt, color FROM lines WHERE iden=" + std::to_string(fresh)),
                  std::vector<std::string>{std::to_string(domain) + "|a new line|12abEF"});
        EXPECT_EQ(arrowsOf(domain), expected) << k.name;
    }
}

TEST_F(WriteSubmitHandler, TheRedirectCarriesTheNameAsItCameInTheUrl) {
    // Capitals, a dot, an underscore and a hyphen must all reach the redirect unescaped and
    // unchanged.
    addDomain("Mixed.Case_name-1");
    const std::int64_t fresh = nextLineIden();
    EXPECT_EQ(locationOf(writeSubmitHandler(database, DomainName("Mixed.Case_name-1"), form({}, {}))),
              "/torvaline/g/Mixed.Case_name-1/walk?line=" + std::to_string(fresh));
}

TEST_F(WriteSubmitHandler, EveryRefusedWriteLeavesTheFileAsItWas) {
    struct Case {
        const char* what;
        const char* name;
        std::optional<std::int64_t> src, dst;
        int status;
    };
    // Remains the next row id throughout the loop, because no case may store a line.
    const std::int64_t fresh = nextLineIden();
    const Case cases[] = {
        {"orphan in a subgraph with lines", "full", {}, {}, 400},
        {"no such subgraph", "nowhere", {}, {}, 404},
        {"no such subgraph, with neighbours", "nowhere", a, b, 404},
        {"src of another subgraph", "full", foreign, {}, 404},
        {"dst of another subgraph", "full", {}, foreign, 404},
        {"src that no line has", "full", 999999, {}, 404},
        {"valid src, missing dst", "full", a, 999999, 404},
        {"missing src, valid dst", "full", 999999, b, 404},
        {"empty subgraph, src of another subgraph", "empty", foreign, {}, 404},
        // The new line's own row id is not yet a line when the neighbours are
        // looked up, so it cannot serve as its own neighbour.
        {"src naming the new line itself", "full", fresh, {}, 404},
        {"dst naming the new line itself", "full", {}, fresh, 404},
        {"both naming the new line itself", "full", fresh, fresh, 404},
        {"empty subgraph, src naming the new line", "empty", fresh, {}, 404},
    };
    const auto stored = snapshot();
    for (const auto& k : cases) {
        const Response r = writeSubmitHandler(database, DomainName(k.name), form(k.src, k.dst));
        EXPECT_EQ(r.status, k.status) << k.what;
        EXPECT_TRUE(r.headers.empty()) << k.what;
        EXPECT_EQ(snapshot(), stored) << k.what;
    }
    // The loop compares statuses alone; these two calls also fix the bodies of a 400 and a 404.
    expectFixedAnswer(writeSubmitHandler(database, DomainName("full"), form({}, {})), 400,
                      "400: Cannot create an orphaned node in a nonempty subgraph.");
    expectFixedAnswer(writeSubmitHandler(database, DomainName("full"), form(999999, {})), 404, notFoundBody);
}

TEST_F(WriteSubmitHandler, AnIdBeyondTheSigned64BitRangeNamesNoLine) {
    // 2^64 + a would wrap onto line a if it were cut to 64 bits.
    const auto stored = snapshot();
    for (bool asSource : {true, false}) {
        // The other end stays empty on purpose. If the handler took the unusable id as absent, the
        // form would be a line without neighbours and get 400, so 404 shows that it counts as
        // given but unknown.
        WriteSubmitForm f = form({}, {});
        (asSource ? f.src : f.dst) = LineIden::beyondRange();
        expectFixedAnswer(writeSubmitHandler(database, DomainName("full"), f), 404, notFoundBody);
    }
    EXPECT_EQ(snapshot(), stored);
}

TEST_F(WriteSubmitHandler, AnEdgeThatCannotBeStoredAnswers500AndKeepsNotEvenTheLine) {
    // The line goes in; its edge is refused.
    refuseWritesTo("arrows");
    const auto stored = snapshot();
    // A neighbour is needed here: without one no edge would be written, and the refusal on arrows
    // would never be met.
    expectFixedAnswer(writeSubmitHandler(database, DomainName("full"), form(a, {})), 500, unexpectedBody);
    EXPECT_EQ(snapshot(), stored);
}

}  // namespace
}  // namespace torvaline::testing
