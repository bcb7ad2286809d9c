/*
 * Checks that the new-subgraph route merely proposes a name: it redirects to a random one, leaves
 * the file unchanged, and the subgraph comes into being when domainHandler serves that page.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "database_fixture.hpp"
#include "handlers/domain.hpp"
#include "handlers/new_subgraph.hpp"

namespace torvaline::testing {
namespace {

class NewSubgraphRoute : public DatabaseFixture {};

TEST_F(NewSubgraphRoute, RedirectsToAFreeEightWordNameAndStoresNothing) {
    addDomain("piazza");
    const auto stored = snapshot();
    // Seven words with a hyphen after each, then an eighth without one. A word is a capital and 3
    // to 8 small letters, and group 1 holds the name without its path.
    const std::regex shape("/torvaline/g/((?:[A-Z][a-z]{3,8}-){7}[A-Z][a-z]{3,8})");
    std::set<std::string> names;
    for (int i = 0; i < 2; ++i) {
        const std::string location = locationOf(newSubgraphRoute(database));
        std::smatch m;
        ASSERT_TRUE(std::regex_match(location, m, shape)) << location;
        names.insert(m[1].str());
    }
    EXPECT_EQ(names.size(), 2u);
    EXPECT_EQ(snapshot(), stored);

    // Following the redirect creates the subgraph of that name.
    const DomainView view = pageOf(domainHandler(database, DomainName(*names.begin())));
    EXPECT_EQ(view.info.lineCount, 7);
}

TEST_F(NewSubgraphRoute, ADatabaseWithoutTablesAnswers500) {
    exec("DROP TABLE domains");
    expectFixedAnswer(newSubgraphRoute(database), 500, unexpectedBody);
}

TEST_F(NewSubgraphRoute, EachTrySplitsTheProcessGeneratorBeforeItsLookup) {
    // A free first name costs one split; a failing lookup comes after it.
    EXPECT_EQ(processGeneratorSteps([&] { EXPECT_EQ(newSubgraphRoute(database).status, 302); }), 2);
    // The lookup now fails on the first try, so two steps still counted mean that the split came
    // before it.
    exec("DROP TABLE domains");
    EXPECT_EQ(processGeneratorSteps([&] { EXPECT_EQ(newSubgraphRoute(database).status, 500); }), 2);
}

}  // namespace
}  // namespace torvaline::testing
