/*
 * Runs the storage functions against a temporary database and checks both what they return and
 * what they leave in the tables. Most tests share a fixture that owns the database and one
 * connection, with helpers that insert subgraphs and lines and read edges back by direct SQL. Many
 * tests add a second subgraph, so a query that forgets to filter by subgraph gives a visibly wrong
 * answer. Two tests build a database without the usual schema, to see how failing queries and
 * undecodable rows are reported.
 */
#include "model/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "model/errors.hpp"
#include "model/rows.hpp"
#include "model/temp_database.hpp"

namespace torvaline {
namespace {

using testing::TempDatabase;
using namespace std::string_literals;

using ArrowRow = std::tuple<std::int64_t, std::int64_t, std::int64_t>;

class StoreTest : public ::testing::Test {
protected:
    // Must stay declared before the connection: members are built in this order, so the path
    // exists when the connection opens, and destroyed in reverse, so the connection goes first.
    TempDatabase db;
    Connection c{db.path()};

    Domain domain(const std::string& name) { return insertDomain(c, DomainName(name), {}); }
    Line line(const Domain& d, const std::string& text, const std::string& color = "a1B2c3") {
        return insertLine(c, d.iden, LineText(text), Color(color));
    }

    // Reads the edges of all subgraphs, ordered by rowid so that they line up with the order of
    // insertion.
    std::vector<ArrowRow> arrows() {
        std::vector<ArrowRow> out;
        for (const auto& row : c.queryRows("SELECT domain_iden, src, dst FROM arrows ORDER BY rowid", {}))
            out.emplace_back(std::get<std::int64_t>(row[0]), std::get<std::int64_t>(row[1]), std::get<std::int64_t>(row[2]));
        return out;
    }
    std::int64_t count(const std::string& sql) { return countRow(c.queryRows(sql, {}).at(0)); }
};

// Sorted so that comparisons do not depend on the order a query returns; repeated idens are kept,
// since one row per edge is part of what is tested.
std::vector<std::int64_t> idens(const std::vector<Line>& lines) {
    std::vector<std::int64_t> out;
    for (const auto& l : lines) out.push_back(l.iden.value());
    std::sort(out.begin(), out.end());
    return out;
}

// The pairs are zero-based positions in the line list, not stored idens, and are not checked here,
// so a test can pass an index that is out of range.
GraphSpec graphOf(int lineCount, std::vector<std::pair<std::size_t, std::size_t>> arrows) {
    GraphSpec g;
    for (int i = 0; i < lineCount; ++i) g.lines.emplace_back(LineText("seed " + std::to_string(i)), Color("00ff00"));
    g.arrows = std::move(arrows);
    return g;
}

TEST_F(StoreTest, LookupDomainFindsAStoredNameByExactBytesAndKeepsTheCallersName) {
    EXPECT_FALSE(lookupDomain(c, DomainName("piazza")));
    const Domain stored = domain("piazza");
    const auto found = lookupDomain(c, DomainName("piazza"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->iden, stored.iden);
    EXPECT_EQ(found->name, DomainName("piazza"));
    EXPECT_FALSE(lookupDomain(c, DomainName("Piazza")));
    // The s suffix keeps the bytes after the NUL, so this name is eight bytes long; a comparison
    // that stopped at the NUL would wrongly find the stored one.
    EXPECT_FALSE(lookupDomain(c, DomainName("piazza\0x"s)));
}

TEST_F(StoreTest, InsertDomainWritesTheSubgraphThenItsLinesThenItsEdges) {
    const Domain other = domain("other");
    const Domain d = insertDomain(c, DomainName("seeded"), graphOf(3, {{0, 1}, {1, 2}}));
    EXPECT_NE(d.iden, other.iden);
    EXPECT_EQ(d.name, DomainName("seeded"));
    EXPECT_EQ(lookupDomain(c, DomainName("seeded"))->iden, d.iden);

    const auto rows = c.query("SELECT lines.iden, color, txt FROM lines WHERE domain_iden=? ORDER BY iden",
                              idenParam(d.iden), lineRow);
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rows[i].text.text(), "seed " + std::to_string(i));
    // Maps a position in the spec to the iden its line received, so the pair {1, 2} is expected as
    // an edge from id(1) to id(2).
    const auto id = [&](int k) { return rows[k].iden.value(); };
    EXPECT_EQ(arrows(), (std::vector<ArrowRow>{{d.iden.value(), id(0), id(1)}, {d.iden.value(), id(1), id(2)}}));
}

TEST_F(StoreTest, InsertGraphSpecUsesPairsUnchanged) {
    const Domain d = domain("g");
    insertGraphSpec(c, d, graphOf(0, {}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines"), 0);
    insertGraphSpec(c, d, graphOf(2, {}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines"), 2);
    EXPECT_TRUE(arrows().empty());

    clearDomainContent(c, d.iden);
    insertGraphSpec(c, d, graphOf(3, {{0, 1}, {0, 1}, {2, 2}}));
    const auto a = arrows();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], a[1]);                              // a repeated pair is inserted twice
    EXPECT_EQ(std::get<1>(a[2]), std::get<2>(a[2]));   // (2, 2) is an edge to itself
}

TEST_F(StoreTest, InsertGraphSpecFailsAtAnIndexOutsideTheLineListAfterTheEarlierWork) {
    const Domain d = domain("g");
    // With two lines the valid indexes are 0 and 1: the first pair is stored, {1, 2} throws, and
    // {0, 0} is not reached. The call undoes nothing itself, so two lines and one edge remain.
    EXPECT_THROW(insertGraphSpec(c, d, graphOf(2, {{0, 1}, {1, 2}, {0, 0}})), std::out_of_range);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines"), 2);
    EXPECT_EQ(arrows().size(), 1u);
}

TEST_F(StoreTest, InsertLineReturnsTheNewRowIdAndLineByIdReadsTheSameBytesBack) {
    const Domain d = domain("d");
    // The samples cover outer spaces, multibyte UTF-8 and an embedded NUL, which trimming or C
    // string handling would damage.
    for (const std::string& text : {"plain"s, "  spaced  "s, "caf\xC3\xA9 \xF0\x9F\x98\x80"s, "nul\0inside"s}) {
        const Line inserted = line(d, text, "A1b2C3");
        // Compared before any further insert, because the connection's last row id changes with
        // the next one.
        EXPECT_EQ(inserted.iden.value(), c.lastInsertRowId());
        EXPECT_EQ(inserted.text.text(), text);
        const Line read = lineById(c, d.iden, inserted.iden);
        EXPECT_EQ(read.iden, inserted.iden);
        EXPECT_EQ(read.color.text(), "A1b2C3");
        EXPECT_EQ(read.text.text(), text);
    }
}

TEST_F(StoreTest, LineByIdFindsOnlyLinesOfTheGivenSubgraph) {
    const Domain d = domain("d");
    const Domain other = domain("other");
    const Line mine = line(d, "mine");
    const Line theirs = line(other, "theirs");
    EXPECT_EQ(lineById(c, d.iden, mine.iden).text.text(), "mine");
    // The first iden does exist, but in the other subgraph, and it must be reported just like an
    // iden that exists nowhere.
    for (LineIden missing : {theirs.iden, LineIden(999), LineIden(-1), LineIden::beyondRange()}) {
        try {
            lineById(c, d.iden, missing);
            // Records a failure without throwing, so the loop still goes on to the remaining
            // idens.
            ADD_FAILURE() << "found a line that is not there";
        } catch (const DbException& e) {
            EXPECT_EQ(e.value(), DbException::Value::NotFoundException);
        }
    }
}

TEST(LineById, NeverQueriesForAnIdBeyondThe64BitRange) {
    // A file without tables makes every query fail; this one never runs.
    TempDatabase db(TempDatabase::Schema::None);
    Connection c(db.path());
    EXPECT_THROW(lineById(c, DomainIden(1), LineIden::beyondRange()), DbException);
    // Control case: an iden within range does reach the database and fails there with a different
    // error type, which shows that the call above stopped before querying.
    EXPECT_THROW(lineById(c, DomainIden(1), LineIden(1)), DatabaseError);
}

TEST_F(StoreTest, RandomLineGivesNothingForAnEmptySubgraphAndTheOnlyLineOfAOneLineSubgraph) {
    const Domain d = domain("d");
    const Domain other = domain("other");
    line(other, "elsewhere");
    EXPECT_FALSE(randomLine(c, d.iden));
    EXPECT_FALSE(randomLineAction(c, d));
    const Line only = line(d, "only");
    // With a single candidate the random choice has one possible result, so it can be compared
    // exactly.
    EXPECT_EQ(randomLine(c, d.iden)->iden, only.iden);
    EXPECT_EQ(randomLineAction(c, d)->iden, only.iden);
}

TEST_F(StoreTest, NeighbourQueriesGiveOneRowPerEdgeWithinTheSubgraph) {
    const Domain d = domain("d");
    const Domain other = domain("other");
    const Line a = line(d, "a"), b = line(d, "b"), x = line(d, "x"), alone = line(d, "alone");
    const Line foreign = line(other, "foreign");
    insertArrow(c, d.iden, a.iden, x.iden);
    insertArrow(c, d.iden, a.iden, x.iden);
    insertArrow(c, d.iden, b.iden, x.iden);
    insertArrow(c, d.iden, x.iden, b.iden);
    insertArrow(c, other.iden, foreign.iden, x.iden);  // an edge of another subgraph
    insertArrow(c, d.iden, x.iden, LineIden(999));     // an edge whose line is gone

    // The doubled edge from a counts twice, and the foreign edge is left out although it also
    // points at x.
    EXPECT_EQ(idens(predecessors(c, d.iden, x.iden)), (std::vector{a.iden.value(), a.iden.value(), b.iden.value()}));
    // Of the two edges leaving x, the one to 999 yields no row, which leaves b as the sole
    // candidate for the random pick below.
    EXPECT_EQ(idens(successors(c, d.iden, x.iden)), std::vector{b.iden.value()});
    EXPECT_EQ(randomSuccessor(c, d.iden, x.iden)->iden, b.iden);
    EXPECT_FALSE(randomSuccessor(c, d.iden, alone.iden));
    EXPECT_TRUE(predecessors(c, d.iden, a.iden).empty());
}

TEST_F(StoreTest, CountsGiveTheNumbersOfLinesAndEdgesOfOneSubgraph) {
    const Domain d = insertDomain(c, DomainName("d"), graphOf(4, {{0, 1}, {1, 2}, {2, 3}}));
    // Without a subgraph filter the counts would be 6 and 4 instead of 4 and 3.
    insertDomain(c, DomainName("other"), graphOf(2, {{0, 1}}));
    EXPECT_EQ(countLines(c, d.iden), 4);
    EXPECT_EQ(countArrows(c, d.iden), 3);
    EXPECT_EQ(countLines(c, DomainIden(999)), 0);
}

TEST_F(StoreTest, ClearKeepsTheSubgraphAndDeleteRemovesItAndNeitherTouchesOthers) {
    const Domain d = insertDomain(c, DomainName("d"), graphOf(3, {{0, 1}, {1, 2}}));
    const Domain other = insertDomain(c, DomainName("other"), graphOf(2, {{0, 1}}));

    clearSubgraph(c, d);
    EXPECT_TRUE(lookupDomain(c, d.name));
    EXPECT_EQ(countLines(c, d.iden), 0);
    EXPECT_EQ(countArrows(c, d.iden), 0);
    clearDomainContent(c, d.iden);  // an empty subgraph clears without error

    // Refills the cleared subgraph, so that the delete has lines and an edge to remove as well as
    // the subgraph itself.
    insertGraphSpec(c, d, graphOf(2, {{1, 0}}));
    deleteSubgraph(c, d);
    EXPECT_FALSE(lookupDomain(c, d.name));
    EXPECT_EQ(countLines(c, d.iden), 0);
    EXPECT_EQ(countArrows(c, d.iden), 0);

    EXPECT_TRUE(lookupDomain(c, other.name));
    EXPECT_EQ(countLines(c, other.iden), 2);
    EXPECT_EQ(countArrows(c, other.iden), 1);
}

TEST_F(StoreTest, InsertArrowChecksNothing) {
    const Domain d = domain("d");
    // The subgraph has no lines at all, yet the edge is stored, so callers must make sure that
    // both ends exist.
    insertArrow(c, d.iden, LineIden(41), LineIden(42));
    EXPECT_EQ(arrows(), (std::vector<ArrowRow>{{d.iden.value(), 41, 42}}));
}

// A schema made outside the system may hold rows that do not decode.
TEST(StoreRows, ARowThatDoesNotDecodeFailsTheQuery) {
    struct Case {
        const char* row;
        const char* what;
    };
    // Each row spoils one column, in the order iden, domain_iden, txt, color. The second value
    // stays 1 so that the row still matches the subgraph asked for below.
    for (const Case& bad : {Case{"(1, 1, 'text', NULL)", "NULL colour"}, Case{"(1, 1, NULL, 'abcdef')", "NULL text"},
                            Case{"(1, 1, 42, 'abcdef')", "integer text"}, Case{"('x', 1, 'text', 'abcdef')", "text iden"},
                            Case{"(1.5, 1, 'text', 'abcdef')", "real iden"}}) {
        SCOPED_TRACE(bad.what);
        TempDatabase db(TempDatabase::Schema::None);
        // The columns have no declared type on purpose: in SQLite a TEXT column would turn the
        // integer 42 into the string '42', and the row would decode.
        db.exec("CREATE TABLE lines (iden, domain_iden, txt, color);"
                "INSERT INTO lines (iden, domain_iden, txt, color) VALUES " + std::string(bad.row) + ";");
        Connection c(db.path());
        // The bad row is the only one in the table, so the random pick cannot miss it.
        EXPECT_THROW(randomLine(c, DomainIden(1)), DatabaseError);
    }
}

}  // namespace
}  // namespace torvaline
