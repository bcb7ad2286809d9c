/*
 * Exercises four small generic helpers on short inputs, using lambdas that count calls and record
 * values where the number and order of calls matter.
 */
#include "model/list_helpers.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

namespace torvaline {
namespace {

TEST(FirstOrNothing, GivesTheFirstElementOrNothing) {
    EXPECT_EQ(firstOrNothing(std::vector<int>{}), std::nullopt);
    EXPECT_EQ(firstOrNothing(std::vector<int>{4, 5}), 4);
}

TEST(ConsecutivePairs, PairsEachElementWithTheNextKeepingRepeats) {
    using Pairs = std::vector<std::pair<int, int>>;
    EXPECT_EQ(consecutivePairs(std::vector<int>{}), Pairs{});
    EXPECT_EQ(consecutivePairs(std::vector<int>{1}), Pairs{});
    // Three elements give two pairs, because the last element has no successor; the middle one
    // appears in both.
    EXPECT_EQ(consecutivePairs(std::vector<int>{1, 2, 3}), (Pairs{{1, 2}, {2, 3}}));
    EXPECT_EQ(consecutivePairs(std::vector<int>{1, 2, 1}), (Pairs{{1, 2}, {2, 1}}));
}

TEST(UntilAccepted, RunsTheActionUntilTheTestAcceptsItsValue) {
    int runs = 0;
    EXPECT_EQ(untilAccepted([](int) { return true; }, [&] { return ++runs; }), 1);
    EXPECT_EQ(runs, 1);

    // The counter restarts so that the action yields 1, 2, 3, 4 and the fourth value is the first
    // one accepted.
    runs = 0;
    std::vector<int> seen;
    const int value = untilAccepted(
        [&](int v) {
            seen.push_back(v);
            return v == 4;
        },
        [&] { return ++runs; });
    EXPECT_EQ(value, 4);
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4}));  // each value tested once, in order

    // The test rejects every value, so the action's own exception is the only way out of the loop
    // and must reach the caller.
    EXPECT_THROW(untilAccepted([](int) { return false; }, []() -> int { throw std::runtime_error("draw failed"); }),
                 std::runtime_error);
}

TEST(DistinctPair, TellsWhetherTheTwoEndsDiffer) {
    EXPECT_FALSE(distinctPair(std::pair<std::ptrdiff_t, std::ptrdiff_t>{3, 3}));
    EXPECT_TRUE(distinctPair(std::pair<std::ptrdiff_t, std::ptrdiff_t>{3, 4}));
    EXPECT_TRUE(distinctPair(std::pair<std::size_t, std::size_t>{4, 3}));
}

}  // namespace
}  // namespace torvaline
