/*
 * Checks the subgraph page handler by calling it directly on a temporary database and comparing
 * its page record with rows read over a separate connection. The tests follow a visit through its
 * outcomes: a new name is stored and seeded, a known one is only counted, and a failure leaves
 * nothing behind. Snapshots taken before and after a visit show whether it wrote.
 */
#include <gtest/gtest.h>

#include <string>

#include "database_fixture.hpp"
#include "handlers/domain.hpp"

namespace torvaline::testing {
namespace {

class SubgraphPageHandler : public DatabaseFixture {};

TEST_F(SubgraphPageHandler, FirstVisitCreatesAndSeedsTheSubgraphOnceAndCountsWhatItStored) {
    const DomainView first = pageOf(domainHandler(database, DomainName("fresh-name")));
    // The iden is taken from the page record, so the queries below also prove that the record
    // names the row that was stored.
    const auto iden = std::to_string(first.domain.iden.value());
    EXPECT_EQ(rows("SELECT iden, name FROM domains"), std::vector<std::string>{iden + "|fresh-name"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE domain_iden=" + iden), 7);
    const auto arrows = count("SELECT COUNT(*) FROM arrows WHERE domain_iden=" + iden);
    EXPECT_GE(arrows, 6);
    EXPECT_LE(arrows, 13);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE domain_iden<>" + iden), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM arrows WHERE domain_iden<>" + iden), 0);
    // Every seed edge joins two of the seed lines.
    EXPECT_EQ(count("SELECT COUNT(*) FROM arrows JOIN lines s ON s.iden=arrows.src JOIN lines d ON d.iden=arrows.dst"),
              arrows);
    EXPECT_EQ(first.domain.name, DomainName("fresh-name"));
    EXPECT_EQ(first.info.lineCount, 7);
    EXPECT_EQ(first.info.arrowCount, arrows);

    const auto stored = snapshot();
    const DomainView second = pageOf(domainHandler(database, DomainName("fresh-name")));
    EXPECT_EQ(snapshot(), stored);
    EXPECT_EQ(second.domain.iden, first.domain.iden);
    EXPECT_EQ(second.info.lineCount, 7);
    EXPECT_EQ(second.info.arrowCount, arrows);
}

TEST_F(SubgraphPageHandler, OnlyTheExactNamePiazzaHidesTheManagementBox) {
    struct Case { const char* name; bool manageable; };
    for (const Case c : {Case{"piazza", false}, Case{"Piazza", true}, Case{"piazzas", true}, Case{"piazz", true}}) {
        const DomainView view = pageOf(domainHandler(database, DomainName(c.name)));
        EXPECT_EQ(view.manageable, c.manageable) << c.name;
        EXPECT_EQ(view.info.lineCount, 7) << c.name;
    }
    // Four rows for four names show that \"Piazza\" and \"piazza\" are separate subgraphs, as
    // names are compared with case.
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains"), 4);
}

TEST_F(SubgraphPageHandler, AnExistingSubgraphIsCountedAsItIsAndNeverReseeded) {
    // This subgraph has a row but no lines. It must stay empty, since seeding depends on the name
    // being new and not on the line count.
    const auto emptied = addDomain("emptied");
    const auto single = addDomain("single");
    addLine(single, "only line");
    const auto stored = snapshot();

    const DomainView empty = pageOf(domainHandler(database, DomainName("emptied")));
    EXPECT_EQ(empty.domain.iden.value(), emptied);
    EXPECT_EQ(empty.info.lineCount, 0);
    EXPECT_EQ(empty.info.arrowCount, 0);
    const DomainView one = pageOf(domainHandler(database, DomainName("single")));
    EXPECT_EQ(one.info.lineCount, 1);
    EXPECT_EQ(one.info.arrowCount, 0);
    EXPECT_EQ(snapshot(), stored);
}

TEST_F(SubgraphPageHandler, AFailureWhileSeedingTakesTheNewSubgraphAndItsLinesBack) {
    // The seed edges are refused after the subgraph row and its lines went in.
    refuseWritesTo("arrows");
    expectFixedAnswer(answerOf(domainHandler(database, DomainName("doomed"))), 500, unexpectedBody);
    // Both counts must be 0: a subgraph row left behind would make the next visit find an
    // existing, unseeded subgraph.
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines"), 0);
}

TEST_F(SubgraphPageHandler, ADatabaseWithoutTablesAnswers500AndStoresNothing) {
    exec("DROP TABLE domains; DROP TABLE lines; DROP TABLE arrows");
    expectFixedAnswer(answerOf(domainHandler(database, DomainName("anything"))), 500, unexpectedBody);
    // An empty sqlite_master shows that the handler did not create the tables itself.
    EXPECT_TRUE(rows("SELECT name FROM sqlite_master").empty());
}

TEST_F(SubgraphPageHandler, EveryVisitSplitsTheProcessGeneratorOnceWhateverItsOutcome) {
    // The seed graph is drawn before the database is opened, also when it is
    // then dropped or the visit fails.
    const std::string bare = (dir() / "bare.db").string();
    struct Case {
        const char* what;
        const std::string& file;
        const char* name;
        int status;
    };
    // The order matters: the second visit is one only because the row before it has already
    // created \"split-once\". Nothing has set up a schema at the bare path, so that visit ends in
    // 500.
    const Case cases[] = {
        {"first visit", database, "split-once", 200},
        {"second visit", database, "split-once", 200},
        {"public subgraph", database, "piazza", 200},
        {"no tables", bare, "split-once", 500},
    };
    for (const auto& k : cases) {
        int status = 0;
        const int steps = processGeneratorSteps([&] { status = statusOf(domainHandler(k.file, DomainName(k.name))); });
        EXPECT_EQ(status, k.status) << k.what;
        // One split moves the process generator two steps, so 2 means exactly one split, also for
        // the visits that store no graph.
        EXPECT_EQ(steps, 2) << k.what;
    }
}

}  // namespace
}  // namespace torvaline::testing
