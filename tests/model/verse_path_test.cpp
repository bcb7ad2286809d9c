/*
 * Checks the SQL text of the verse lookup, then the lookup itself against a temporary database
 * made from the shipped schema. The fixture tests insert lines and arrows through one connection
 * and ask for a path of ids in which an arrow of the fixture's subgraph has to join each
 * neighbouring pair. A path comes back as its lines in the order of the ids, or the lookup throws
 * with the broken verse value. The last test uses a file without tables to tell a refusal made
 * before the query from a query that fails.
 */
#include "model/verse_path.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/errors.hpp"
#include "model/statements.hpp"
#include "model/store.hpp"
#include "model/temp_database.hpp"

namespace torvaline {
namespace {

using testing::TempDatabase;

TEST(VersePathQueryText, JoinsOneClausePerPairWithOrInsideParentheses) {
    struct Case {
        std::size_t pairs;
        std::size_t length;
    };
    // A further pair adds 27 characters, 23 for its clause and 4 for " OR ", so 15 pairs give 235
    // + 14 * 27 = 613. Each pair has two placeholders, and the one extra sits in the head.
    for (const Case& c : {Case{1, 235}, Case{2, 262}, Case{3, 289}, Case{15, 613}}) {
        const std::string sql = versePathQueryText(c.pairs);
        EXPECT_EQ(sql.size(), c.length) << c.pairs << " pairs";
        EXPECT_EQ(static_cast<std::size_t>(std::count(sql.begin(), sql.end(), '?')), 2 * c.pairs + 1);
    }
    EXPECT_EQ(versePathQueryText(2), std::string(versePathQueryHead) + "((a.iden=? AND b.iden=?) OR (a.iden=? AND b.iden=?))");
}

TEST(InterleaveOr, PutsTheSeparatorBeforeEveryText) {
    EXPECT_EQ(interleaveOr({}), std::vector<std::string>{});
    EXPECT_EQ(interleaveOr({"c"}), (std::vector<std::string>{" OR ", "c"}));
    EXPECT_EQ(interleaveOr({"c", "d"}), (std::vector<std::string>{" OR ", "c", " OR ", "d"}));
}

class LookupVerseTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the schema is in place before the
    // connection opens, and the connection is gone before the directory is removed.
    TempDatabase db;
    Connection c{db.path()};
    Domain d = insertDomain(c, DomainName("d"), {});
    Domain other = insertDomain(c, DomainName("other"), {});

    LineIden line(const Domain& in, const std::string& text) {
        return insertLine(c, in.iden, LineText(text), Color("abcdef")).iden;
    }
    void arrow(LineIden from, LineIden to) { insertArrow(c, d.iden, from, to); }

    std::vector<std::string> texts(const std::vector<LineIden>& ids) {
        std::vector<std::string> out;
        for (const Line& l : lookupVerse(c, d.iden, ids)) out.push_back(l.text.text());
        return out;
    }
    // Another exception type is not caught here and fails the test by escaping, so a database
    // error cannot pass for a broken verse.
    void expectBroken(const std::vector<LineIden>& ids) {
        try {
            lookupVerse(c, d.iden, ids);
            ADD_FAILURE() << "the verse was accepted";
        } catch (const DbException& e) {
            EXPECT_EQ(e.value(), DbException::Value::BrokenVerseException);
        }
    }
};

TEST_F(LookupVerseTest, GivesTheLinesOfAPathInTheOrderOfTheIds) {
    const LineIden one = line(d, "one"), two = line(d, "two"), five = line(d, "five");
    arrow(one, two);
    arrow(two, one);
    arrow(one, two);  // an equal edge gives an equal row and one map entry
    arrow(five, five);
    EXPECT_EQ(texts({one, two}), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(texts({two, one}), (std::vector<std::string>{"two", "one"}));
    EXPECT_EQ(texts({one, two, one}), (std::vector<std::string>{"one", "two", "one"}));
    EXPECT_EQ(texts({one, two, one, two}), (std::vector<std::string>{"one", "two", "one", "two"}));
    EXPECT_EQ(texts({five, five}), (std::vector<std::string>{"five", "five"}));
}

TEST_F(LookupVerseTest, RefusesAPairThatNoEdgeOfTheSubgraphJoins) {
    const LineIden one = line(d, "one"), two = line(d, "two"), three = line(d, "three");
    const LineIden foreign = line(other, "foreign");
    arrow(two, one);
    arrow(one, three);
    insertArrow(c, other.iden, one, two);          // an edge of another subgraph does not count
    insertArrow(c, d.iden, three, foreign);         // nor does an edge to a line of another subgraph
    expectBroken({one, two});
    expectBroken({two, one, two});                 // fails on its second pair
    expectBroken({three, foreign});
    expectBroken({one, LineIden(999)});
    expectBroken({one, one});
    expectBroken({two, one, LineIden::beyondRange()});
}

// Sixteen lines make 15 neighbouring pairs, hence 2 * 15 + 1 = 31 parameters.
TEST_F(LookupVerseTest, ChecksSixteenLinesWithOneStatementOf31Parameters) {
    std::vector<LineIden> ids;
    std::vector<std::string> expected;
    for (int i = 0; i < 16; ++i) {
        expected.push_back("line " + std::to_string(i));
        ids.push_back(line(d, expected.back()));
        if (i > 0) arrow(ids[i - 1], ids[i]);
    }
    EXPECT_EQ(texts(ids), expected);
}

TEST(LookupVerse, NeverQueriesForAnIdBeyondThe64BitRange) {
    // A file without tables makes every query fail; this one never runs.
    TempDatabase db(TempDatabase::Schema::None);
    Connection c(db.path());
    EXPECT_THROW(lookupVerse(c, DomainIden(1), {LineIden(1), LineIden::beyondRange()}), DbException);
    // The control case: both ids are in range, so the query does run and fails on the missing
    // tables.
    EXPECT_THROW(lookupVerse(c, DomainIden(1), {LineIden(1), LineIden(2)}), DatabaseError);
}

}  // namespace
}  // namespace torvaline
