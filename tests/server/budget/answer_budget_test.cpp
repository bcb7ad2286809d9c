#include "server/budget/answer_budget.hpp"
#include "server/budget/pace_meter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace torvaline::transport {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kLeast = AnswerBudget::leastRoom;

TEST(AnswerBudget, TakesUpToItsLimitExactlyAndAgainWhatIsGivenBack) {
    AnswerBudget budget(1000);
    struct Case {
        std::uint64_t bytes;
        bool taken;
        std::uint64_t after;
    };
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
    auto held = std::make_shared<HeldAnswers>();
    {
        auto ticket = budget.ask(100, Clock::now(), held, {});
        ASSERT_TRUE(ticket.room);
        AnswerRoom room = std::move(ticket.room);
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
        EXPECT_EQ(held->bytes, 300u);

        AnswerRoom moved = std::move(room);
        EXPECT_FALSE(room);
        EXPECT_EQ(moved.bytes(), 300u);
        EXPECT_EQ(budget.taken(), 300u) << "moving counts nothing twice";
    }
    EXPECT_EQ(budget.taken(), 0u);
    EXPECT_EQ(held->bytes, 0u);
}

// A request that does not fit waits; room given back goes to the line in
// order of arrival, and a later request never takes what an earlier one
// waits for, however small. Ordinary answers (no more than leastRoom) go
// ahead of larger ones only within the ordinary share.
TEST(AnswerBudget, ServesItsLineInOrderOfArrivalWithOrdinaryAnswersFirstWithinTheirShare) {
    const std::uint64_t limit = 64 * kLeast;  // ordinary share: 8 * kLeast
    AnswerBudget budget(limit);
    auto held = std::make_shared<HeldAnswers>();
    const auto t0 = Clock::now();
    std::vector<std::string> woken;
    auto ask = [&](const char* name, std::uint64_t bytes, Clock::duration at) {
        return budget.ask(bytes, t0 + at, held, [&woken, name] { woken.push_back(name); });
    };

    auto filler = ask("filler", limit, 0ms);
    ASSERT_TRUE(filler.room);
    auto large = ask("large", 40 * kLeast, 1ms);
    auto later = ask("later large", 10 * kLeast, 2ms);
    auto small = ask("small", kLeast, 3ms);
    ASSERT_TRUE(large.place.waiting() && later.place.waiting() && small.place.waiting());
    // A request given up for want of room comes back where it arrived.
    auto early = ask("early large", 10 * kLeast, -1ms);
    ASSERT_TRUE(early.place.waiting());

    filler.room.settle(limit - 2 * kLeast);
    EXPECT_EQ(woken, std::vector<std::string>{"small"}) << "the ordinary answer first; the rest does not fit";
    filler.room.settle(limit - 30 * kLeast);
    EXPECT_EQ(woken, (std::vector<std::string>{"small", "early large"}))
        << "then in order of arrival: the first large one does not fit, so the later one does not go ahead";
    EXPECT_FALSE(ask("newcomer", 5 * kLeast, 10ms).room) << "a newcomer queues behind those waiting";

    filler.room.reset();
    EXPECT_EQ(woken, (std::vector<std::string>{"small", "early large", "large", "later large"}));
    EXPECT_EQ(small.place.collect().bytes(), kLeast);
    EXPECT_FALSE(small.place.collect()) << "collected once";
    {
        AnswerRoom granted = large.place.collect();
        EXPECT_EQ(granted.bytes(), 40 * kLeast);
    }
    // Room granted and never collected goes back when its place is left.
    early.place.leave();
    later = {};
    EXPECT_EQ(budget.taken(), 0u) << "nothing held: every room went back";
}

TEST(AnswerBudget, OrdinaryAnswersBeyondTheirShareWaitInOrderOfArrival) {
    const std::uint64_t limit = 16 * kLeast;  // ordinary share: 2 * kLeast
    AnswerBudget budget(limit);
    auto held = std::make_shared<HeldAnswers>();
    const auto t0 = Clock::now();
    std::vector<AnswerRoom> ordinary;
    for (int i = 0; i < 2; ++i) ordinary.push_back(std::move(budget.ask(kLeast, t0, held, {}).room));
    auto filler = budget.ask(limit - 2 * kLeast, t0, held, {});
    ASSERT_TRUE(filler.room);
    auto large = budget.ask(4 * kLeast, t0 + 1ms, held, {});
    auto small = budget.ask(kLeast, t0 + 2ms, held, {});
    ASSERT_TRUE(large.place.waiting() && small.place.waiting());
    filler.room.settle(limit - 4 * kLeast - kLeast);
    EXPECT_FALSE(large.place.granted());
    EXPECT_FALSE(small.place.granted()) << "the share is full: it waits behind the earlier large one";
    ordinary.clear();
    EXPECT_TRUE(large.place.granted());
    EXPECT_TRUE(small.place.granted());
}

TEST(AnswerBudget, RefusesAtOnceWhatNoWaitCouldGive) {
    AnswerBudget budget(1000);
    auto held = std::make_shared<HeldAnswers>();
    auto ticket = budget.ask(1001, Clock::now(), held, {});
    EXPECT_TRUE(ticket.tooLarge);
    EXPECT_FALSE(ticket.room);
    EXPECT_FALSE(ticket.place.waiting());
    EXPECT_TRUE(budget.ask(1000, Clock::now(), held, {}).room) << "the whole budget is not too large";
}

// What the line lacks counts what is free and what is on its way back from
// connections being closed to make room, so that one closing is not
// followed by another for the same room.
TEST(AnswerBudget, ShortfallCountsTheRoomOfConnectionsBeingClosed) {
    AnswerBudget budget(1000);
    auto slow = std::make_shared<HeldAnswers>();
    auto other = std::make_shared<HeldAnswers>();
    auto holding = budget.ask(700, Clock::now(), slow, {});
    auto also = budget.ask(200, Clock::now(), other, {});
    EXPECT_EQ(budget.shortfall(), 0u);
    auto waiting = budget.ask(600, Clock::now(), other, {});
    ASSERT_TRUE(waiting.place.waiting());
    EXPECT_EQ(budget.shortfall(), 500u);
    budget.closing(*slow);
    EXPECT_EQ(budget.shortfall(), 0u);
    holding.room.reset();
    EXPECT_TRUE(waiting.place.granted());
    EXPECT_EQ(budget.shortfall(), 0u);
    budget.close();
    EXPECT_FALSE(budget.ask(1000, Clock::now(), other, {}).place.waiting()) << "a stopped budget keeps nobody waiting";
}

// Rooms that grow on the pool while their connections begin to close are
// counted once among what is on its way back, whichever comes first, and
// nothing of them stays there once they are gone: the shortfall is exact
// after each of many such overlaps.
TEST(AnswerBudget, WhatIsOnItsWayBackStaysExactWhileRoomsGrowAsTheirConnectionsClose) {
    constexpr int rounds = 400;
    constexpr int growers = 4;
    constexpr int steps = 256;
    constexpr std::uint64_t step = 64;
    AnswerBudget budget(std::uint64_t{1} << 40);
    auto other = std::make_shared<HeldAnswers>();
    // The rooms are taken before anyone waits: with the line not empty,
    // nothing is taken at once.
    std::vector<std::shared_ptr<HeldAnswers>> holders;
    std::vector<AnswerRoom> rooms;
    for (int i = 0; i < rounds * growers; ++i) {
        holders.push_back(std::make_shared<HeldAnswers>());
        rooms.push_back(budget.takeNow(1, holders.back()));
        ASSERT_TRUE(rooms.back());
    }
    AnswerRoom kept = budget.takeNow(1, other);
    // Waits for the whole budget, never granted while `kept` lives: the
    // shortfall is then what is taken less what is on its way back.
    auto waiting = budget.ask(budget.limit(), Clock::now(), other, {});
    ASSERT_TRUE(waiting.place.waiting());
    ASSERT_EQ(budget.shortfall(), budget.taken());

    for (int round = 0; round < rounds; ++round) {
        const int first = round * growers;
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int g = 0; g < growers; ++g)
            threads.emplace_back([&, at = first + g] {
                started.fetch_add(1);
                for (int s = 1; s <= steps; ++s) ASSERT_TRUE(rooms[at].grow(1 + s * step));
            });
        // Closes each while it grows, or about then.
        while (started.load() < growers) std::this_thread::yield();
        for (int g = 0; g < growers; ++g) budget.closing(*holders[first + g]);
        for (auto& t : threads) t.join();

        std::uint64_t grown = 0;
        for (int g = 0; g < growers; ++g) grown += rooms[first + g].bytes();
        ASSERT_EQ(grown, growers * (1 + steps * step));
        ASSERT_EQ(budget.comingBack(), grown) << "round " << round;
        ASSERT_EQ(budget.shortfall(), budget.taken() - grown) << "round " << round;
        for (int g = 0; g < growers; ++g) rooms[first + g].reset();
        ASSERT_EQ(budget.comingBack(), 0u) << "round " << round;
        ASSERT_EQ(budget.shortfall(), budget.taken()) << "round " << round;
    }
    EXPECT_EQ(budget.taken(), 1u);
}

// What a client took over the last span: from the latest sample at least a
// span old, and none when the samples are all too new, or too old to say
// anything of its pace now.
TEST(PaceMeter, MeasuresWhatWasTakenFromTheLatestSampleAtLeastASpanOld) {
    constexpr Clock::duration span = 500ms;
    const Clock::time_point t0(1000 * span);
    struct Case {
        const char* name;
        std::vector<std::pair<Clock::duration, std::uint64_t>> samples;
        Clock::duration at;
        std::uint64_t taken;
        std::optional<std::uint64_t> over;
    };
    const Case cases[] = {
        {"no sample", {}, 600ms, 10'000, std::nullopt},
        {"all too new", {{200ms, 1'000}, {300ms, 2'000}}, 600ms, 10'000, std::nullopt},
        {"one a span old", {{0ms, 1'000}, {300ms, 5'000}}, 500ms, 10'000, 9'000},
        {"the latest of those old enough", {{0ms, 1'000}, {100ms, 4'000}, {200ms, 6'000}, {500ms, 9'000}}, 650ms,
         10'000, 6'000},
        {"nothing taken since", {{0ms, 10'000}, {200ms, 10'000}}, 700ms, 10'000, 0},
        {"too old to tell", {{0ms, 1'000}}, 1'100ms, 10'000, std::nullopt},
        {"closer samples are not kept", {{0ms, 1'000}, {50ms, 2'000}}, 560ms, 10'000, 9'000},
    };
    for (const auto& c : cases) {
        PaceMeter pace;
        for (const auto& [at, taken] : c.samples) pace.sample(t0 + at, taken, span / 5);
        EXPECT_EQ(pace.takenOver(t0 + c.at, c.taken, span), c.over) << c.name;
    }
}

TEST(AnswerBudget, StartsAnAnswerFromTheRoomItsKeyLastNeeded) {
    AnswerBudget budget(1 << 30);
    budget.remember("walk big 56", 3'370'880);
    budget.remember("subgraph piazza", 9'000);
    struct Case {
        const char* key;
        std::uint64_t room;
    };
    const Case cases[] = {
        {"walk big 56", 3'371'008},  // rounded up to whole KiB
        {"walk big 57", kLeast},     // never made
        {"subgraph piazza", kLeast},  // smaller than the least room
    };
    for (const auto& c : cases) EXPECT_EQ(budget.roomFor(c.key), c.room) << c.key;
    budget.remember("walk big 56", 100);
    EXPECT_EQ(budget.roomFor("walk big 56"), kLeast) << "the last size counts";
}

}  // namespace
}  // namespace torvaline::transport
