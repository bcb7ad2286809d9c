/*
 * Drives the clear, reset and delete handlers, and the runner withManagedSubgraph, against a
 * database file that the fixture fills before a test. The three handlers share one signature, so
 * the tests of refusals, missing names, failures and generator use loop over a table of them,
 * while the tests of what one action does call it directly. Two kinds of comparison guard the
 * data: a snapshot of the file for calls that must change nothing, and the saved rows of a
 * neighbour subgraph for calls that may change only their target.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "database_fixture.hpp"
#include "handlers/managed.hpp"
#include "model/errors.hpp"
#include "model/store.hpp"

namespace torvaline::testing {
namespace {

using ManageHandler = std::function<ErrorResponse(const std::string&, const DomainName&)>;

// The route labels failure messages, but the generator test also compares it with "reset" to pick
// the expected step count, so renaming an entry changes what is checked there.
struct NamedHandler {
    const char* route;
    ManageHandler handler;
};

const NamedHandler manageHandlers[] = {
    {"clear", clearHandler},
    {"reset", resetHandler},
    {"delete", deleteHandler},
};

class ManagedActions : public DatabaseFixture {
protected:
    // A subgraph with three lines and two edges, and a neighbour that no
    // action may touch.
    void SetUp() override {
        // Overriding SetUp replaces the base version, so it has to be called by hand, and before
        // the helpers that insert rows.
        DatabaseFixture::SetUp();
        target = addDomain("target");
        const auto a = addLine(target, "a"), b = addLine(target, "b"), c = addLine(target, "c");
        addArrow(target, a, b);
        addArrow(target, b, c);
        other = addDomain("other");
        const auto x = addLine(other, "x"), y = addLine(other, "y");
        addArrow(other, x, y);
        // Taken last, when all rows of the neighbour are in; an earlier copy would differ from
        // later ones through the set-up itself.
        otherRows = otherContent();
    }

    // Puts the domain row, the lines and the arrows into one list, so a single comparison notices
    // a row changed, lost or added in any of the three tables.
    std::vector<std::string> otherContent() {
        const auto id = std::to_string(other);
        auto all = rows("SELECT * FROM domains WHERE iden=" + id);
        for (const auto& r : rows("SELECT * FROM lines WHERE domain_iden=" + id)) all.push_back(r);
        for (const auto& r : rows("SELECT * FROM arrows WHERE domain_iden=" + id)) all.push_back(r);
        return all;
    }

    std::int64_t target = 0, other = 0;
    std::vector<std::string> otherRows;
};

TEST_F(ManagedActions, PiazzaIsRefusedBeforeAnyDatabaseIsOpened) {
    // The two paths show the order in different ways. A handler that opened the first could leave
    // a new file behind, which is looked for below; the second lies in a directory that does not
    // exist, so a handler that tried to open it first could not get as far as the 403.
    const std::string absentFile = (dir() / "absent.db").string();
    const std::string unopenable = (dir() / "no-such-directory" / "torvaline.db").string();
    for (const auto& [route, handler] : manageHandlers) {
        for (const auto& path : {absentFile, unopenable}) {
            expectFixedAnswer(handler(path, DomainName("piazza")), 403, "403: You can't do that.");
        }
        EXPECT_FALSE(std::filesystem::exists(absentFile)) << route;
    }
}

TEST_F(ManagedActions, PiazzaIsRefusedEvenWhenItExistsAndKeepsItsLines) {
    // With a stored row and a line, the 403 cannot stem from the name being absent, and the
    // snapshot has something to lose.
    const auto piazza = addDomain("piazza");
    addLine(piazza, "public line");
    const auto stored = snapshot();
    for (const auto& [route, handler] : manageHandlers) {
        EXPECT_EQ(handler(database, DomainName("piazza")).status, 403) << route;
    }
    EXPECT_EQ(snapshot(), stored);
}

TEST_F(ManagedActions, ANameWithoutASubgraphIsNotFoundAndNothingIsCreated) {
    const auto stored = snapshot();
    for (const auto& [route, handler] : manageHandlers) {
        // Case matters: "Piazza" is an ordinary name, here one never visited.
        for (const char* name : {"never-visited", "Piazza", "TARGET"}) {
            // "TARGET" differs from the stored "target" in case alone, so a lookup that ignored
            // case would find it and not answer 404.
            expectFixedAnswer(handler(database, DomainName(name)), 404, notFoundBody);
        }
    }
    EXPECT_EQ(snapshot(), stored);
}

TEST_F(ManagedActions, ClearEmptiesTheSubgraphButKeepsItsNameAndRedirectsToItsPage) {
    // The second round clears a subgraph that is already empty. It must redirect just the same,
    // because the domain row is still there to be found.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(locationOf(clearHandler(database, DomainName("target"))), "/torvaline/g/target");
    }
    // Name and id are tested together, so a row deleted and created again under another id would
    // not count.
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name='target' AND iden=" + std::to_string(target)), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE domain_iden=" + std::to_string(target)), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM arrows WHERE domain_iden=" + std::to_string(target)), 0);
    EXPECT_EQ(otherContent(), otherRows);
}

TEST_F(ManagedActions, PiazzaWithACapitalIsAnOrdinarySubgraph) {
    const auto capital = addDomain("Piazza");
    addLine(capital, "line");
    EXPECT_EQ(locationOf(clearHandler(database, DomainName("Piazza"))), "/torvaline/g/Piazza");
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE domain_iden=" + std::to_string(capital)), 0);
}

TEST_F(ManagedActions, DeleteRemovesEveryRowOfTheSubgraphAndRedirectsHome) {
    EXPECT_EQ(locationOf(deleteHandler(database, DomainName("target"))), "/torvaline");
    const auto id = std::to_string(target);
    // The OR catches two failures at once: the old row still there under its id, and a new row
    // made under the same name.
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE iden=" + id + " OR name='target'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE domain_iden=" + id), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM arrows WHERE domain_iden=" + id), 0);
    EXPECT_EQ(otherContent(), otherRows);
    expectFixedAnswer(deleteHandler(database, DomainName("target")), 404, notFoundBody);
}

TEST_F(ManagedActions, ResetReplacesEveryLineAndEdgeWithAFreshSeedGraph) {
    const auto id = std::to_string(target);
    std::vector<std::vector<std::string>> seeds;
    // The first round replaces the lines from SetUp, the second replaces a seed graph, so old
    // seeds must go as well; otherwise the second count would be 14 instead of 7.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(locationOf(resetHandler(database, DomainName("target"))), "/torvaline/g/target");
        EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE domain_iden=" + id), 7);
        EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE txt IN ('a', 'b', 'c')"), 0);
        // Kept for the join below. Its inner joins drop an edge if either end is not a line of
        // this subgraph, so the two counts agree only when no edge is dropped.
        const auto arrows = count("SELECT COUNT(*) FROM arrows WHERE domain_iden=" + id);
        EXPECT_GE(arrows, 6);
        EXPECT_LE(arrows, 13);
        // Every edge joins two of the new lines.
        EXPECT_EQ(count("SELECT COUNT(*) FROM arrows"
                        " JOIN lines s ON s.iden=arrows.src AND s.domain_iden=" + id +
                        " JOIN lines d ON d.iden=arrows.dst AND d.domain_iden=" + id +
                        " WHERE arrows.domain_iden=" + id),
                  arrows);
        // Ordering by id fixes the sequence of the rows, so the two rounds can differ only in
        // texts and colours, not in how the query returned them.
        seeds.push_back(rows("SELECT txt, color FROM lines WHERE domain_iden=" + id + " ORDER BY iden"));
    }
    EXPECT_NE(seeds[0], seeds[1]);
    // The query selects the id itself, not a COUNT, so the helper hands back the id to compare: a
    // reset keeps the domain row.
    EXPECT_EQ(count("SELECT iden FROM domains WHERE name='target'"), target);
    EXPECT_EQ(otherContent(), otherRows);
}

TEST_F(ManagedActions, ResetOfAClearedSubgraphSeedsItAgain) {
    clearHandler(database, DomainName("target"));
    EXPECT_EQ(resetHandler(database, DomainName("target")).status, 302);
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines WHERE domain_iden=" + std::to_string(target)), 7);
}

TEST_F(ManagedActions, AnActionThatFailsHalfwayLeavesTheFileAsItWas) {
    // Lines are deleted first; the arrows statement then fails.
    refuseWritesTo("arrows");
    // Taken after refuseWritesTo, so whatever that call leaves in the file belongs to the starting
    // state.
    const auto stored = snapshot();
    for (const auto& [route, handler] : manageHandlers) {
        expectFixedAnswer(handler(database, DomainName("target")), 500, unexpectedBody);
        // Compared after each handler, since the next one needs the target with its lines and
        // arrows still in place to fail in the same way.
        EXPECT_EQ(snapshot(), stored) << route;
    }
}

TEST_F(ManagedActions, TheRunnerRollsBackWhateverAnActionRaisesAndSendsNoRedirect) {
    const auto stored = snapshot();
    // The content is deleted before the error is raised, so an unchanged snapshot can only come
    // from undoing the deletion.
    auto failing = [](Connection& c, const Domain& domain) {
        clearDomainContent(c, domain.iden);
        notFoundError();
    };
    EXPECT_THROW(withManagedSubgraph(database, failing, "/anywhere", DomainName("target")), DbException);
    EXPECT_EQ(snapshot(), stored);

    // Stays empty if the action is never run, which the ASSERT below tells apart from a run with
    // wrong values.
    std::optional<Domain> seen;
    auto record = [&](Connection&, const Domain& domain) { seen = domain; };
    EXPECT_EQ(locationOf(withManagedSubgraph(database, record, "/anywhere", DomainName("target"))), "/anywhere");
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->iden.value(), target);
    EXPECT_EQ(seen->name, DomainName("target"));
}

TEST_F(ManagedActions, OnlyResetSplitsTheProcessGeneratorAndItDoesSoBeforeAnyRefusal) {
    for (const auto& [route, handler] : manageHandlers) {
        // The number depends on the route and not on the status: reset takes its two steps for 403
        // and 404 too, which is how the test sees that the split precedes the checks.
        const int expected = std::string(route) == "reset" ? 2 : 0;
        // Delete goes last in this order, so every route finds "target".
        for (const auto& [name, status] : {std::pair{"piazza", 403}, {"never-visited", 404}, {"target", 302}}) {
            int answered = 0;
            const int steps = processGeneratorSteps([&] { answered = handler(database, DomainName(name)).status; });
            EXPECT_EQ(answered, status) << route << " " << name;
            EXPECT_EQ(steps, expected) << route << " " << name;
        }
    }
}

}  // namespace
}  // namespace torvaline::testing
