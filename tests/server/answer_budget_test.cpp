/*
 * Checks the byte accounting for answers: a budget with a fixed limit, a room that holds part of
 * it for one answer and also counts it on a connection, and the sizes remembered per target. Bytes
 * are taken from the budget before a room is made over them, and the room gives back what it holds
 * when it ends.
 */
#include "server/answer_budget.hpp"

#include <gtest/gtest.h>

#include <string>

namespace torvaline::transport {
namespace {

TEST(AnswerBudget, TakesUpToItsLimitExactlyAndAgainWhatIsGivenBack) {
    AnswerBudget budget(1000);
    struct Case {
        std::uint64_t bytes;
        bool taken;
        std::uint64_t after;
    };
    // The rows share one budget and depend on their order: after 600, a request for 401 would
    // reach 1001 and takes nothing, while 400 fills it exactly.
    const Case cases[] = {{600, true, 600}, {401, false, 600}, {400, true, 1000}, {1, false, 1000}, {0, true, 1000}};
    for (const auto& c : cases) {
        EXPECT_EQ(budget.tryTake(c.bytes), c.taken) << c.bytes;
        EXPECT_EQ(budget.taken(), c.after) << c.bytes;
    }
    budget.giveBack(1);
    EXPECT_TRUE(budget.tryTake(1));
    EXPECT_FALSE(AnswerBudget(10).tryTake(11)) << "never more than the limit at once";
}

TEST(AnswerRoom, CountsItsBytesInTheBudgetAndItsConnectionUntilItEnds) {
    AnswerBudget budget(1000);
    std::atomic<std::uint64_t> connection{0};
    {
        ASSERT_TRUE(budget.tryTake(100));
        // The room takes over the 100 bytes taken above without counting them again, so growing to
        // 900 leaves the budget at 900. The argument of grow is a total, not an increment.
        AnswerRoom room(budget, connection, 100);
        EXPECT_TRUE(room.grow(50)) << "already has that much";
        EXPECT_EQ(room.bytes(), 100u);
        EXPECT_TRUE(room.grow(900));
        EXPECT_EQ(budget.taken(), 900u);
        EXPECT_FALSE(room.grow(1001)) << "past the limit";
        EXPECT_EQ(room.bytes(), 900u) << "a refused growth takes nothing";

        // An answer already made settles its room whether it fits or not.
        room.settle(1200);
        EXPECT_EQ(budget.taken(), 1200u);
        room.settle(300);
        EXPECT_EQ(budget.taken(), 300u);
        EXPECT_EQ(connection, 300u);

        AnswerRoom moved = std::move(room);
        // The emptied room must hold nothing, or both destructors would give back the same 300
        // bytes.
        EXPECT_EQ(room.bytes(), 0u);
        EXPECT_EQ(moved.bytes(), 300u);
        EXPECT_EQ(budget.taken(), 300u) << "moving counts nothing twice";
    }
    EXPECT_EQ(budget.taken(), 0u);
    EXPECT_EQ(connection, 0u);
}

TEST(AnswerBudget, StartsAnAnswerFromTheRoomItsTargetLastNeeded) {
    AnswerBudget budget(1 << 30);
    const std::uint64_t least = AnswerBudget::leastRoom;
    budget.remember("/torvaline/g/big/walk?line=56", 3'370'880);
    budget.remember("/torvaline/g/piazza", 9'000);
    struct Case {
        const char* target;
        std::uint64_t room;
    };
    // 3,370,880 bytes are 3291.875 KiB, so the room is 3292 * 1024 = 3,371,008.
    const Case cases[] = {
        {"/torvaline/g/big/walk?line=56", 3'371'008},  // rounded up to whole KiB
        {"/torvaline/g/big/walk?line=57", least},      // never made
        {"/torvaline/g/piazza", least},                // smaller than the least room
    };
    for (const auto& c : cases) EXPECT_EQ(budget.roomFor(c.target), c.room) << c.target;
    budget.remember("/torvaline/g/big/walk?line=56", 100);
    EXPECT_EQ(budget.roomFor("/torvaline/g/big/walk?line=56"), least) << "the last size counts";
}

}  // namespace
}  // namespace torvaline::transport
