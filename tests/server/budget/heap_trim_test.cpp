#include "server/budget/heap_trim.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace torvaline::transport {
namespace {

using namespace std::chrono_literals;

TEST(PeakWatch, AsksForATrimOnceAMeasureHasFallenToAQuarterOfAPeakAboveTheFloor) {
    struct Step {
        bool rises;
        std::uint64_t value;
        bool trim;
    };
    // A flood of 12,000 connections leaving, with a floor of 1,024: a trim
    // at each fall to a quarter, until the peak left is below the floor.
    const std::vector<Step> flood = {
        {true, 12'000, false}, {false, 3'001, false}, {false, 3'000, true}, {false, 2'000, false},
        {false, 750, true},    {false, 100, false},   {false, 0, false},
    };
    // Peaks below the floor are not worth a trim.
    const std::vector<Step> small = {{true, 1'000, false}, {false, 0, false}};
    // A new peak counts from where it rose again.
    const std::vector<Step> again = {
        {true, 4'096, false}, {false, 1'024, true}, {true, 8'000, false}, {false, 2'500, false}, {false, 2'000, true},
    };
    for (const auto* steps : {&flood, &small, &again}) {
        PeakWatch watch(1024);
        for (const auto& step : *steps) {
            if (step.rises) {
                watch.rose(step.value);
                continue;
            }
            EXPECT_EQ(watch.fell(step.value), step.trim) << "fell to " << step.value;
        }
    }
}

TEST(QuietWatch, AsksForATrimOnceTheServerGoesQuietAfterEnoughWork) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    struct Case {
        const char* what;
        std::vector<std::uint64_t> perTick;  // bytes made in each interval
        std::vector<bool> trims;
    };
    const std::vector<Case> cases = {
        {"a burst of large pages, then nothing", {30 * MiB, 40 * MiB, 0, 0, 0}, {false, false, true, false, false}},
        {"busy on: no trim while it lasts", {70 * MiB, 70 * MiB, 70 * MiB, 0}, {false, false, false, true}},
        {"too little work to be worth a trim", {10 * MiB, 0, 20 * MiB, 0}, {false, false, false, false}},
        // A trickle below a sixty-fourth of the floor counts as quiet, and
        // adds up: a server never idle still trims now and then.
        {"a trickle after a burst, and a long trickle", {64 * MiB, MiB / 2, MiB / 2, MiB / 2},
         {false, true, false, false}},
        {"work counted again after a trim", {64 * MiB, 0, 64 * MiB, 0, 32 * MiB, 0},
         {false, true, false, true, false, false}},
    };
    for (const auto& c : cases) {
        QuietWatch watch(64 * MiB);
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < c.perTick.size(); ++i) {
            total += c.perTick[i];
            EXPECT_EQ(watch.tick(total), c.trims[i]) << c.what << ", tick " << i;
        }
    }
    QuietWatch trickle(64 * MiB);
    int trims = 0;
    for (std::uint64_t total = 0, i = 0; i < 200; ++i) trims += trickle.tick(total += MiB / 2);
    EXPECT_EQ(trims, 1) << "128 ticks of half a MiB reach the floor once in 200";
}

// At most one trim per interval; one asked for sooner is done when the
// interval has passed, however many were asked for meanwhile.
TEST(HeapTrimmer, TrimsAtOnceThenAtMostOncePerIntervalWithoutLosingTheLastRequest) {
    using Clock = std::chrono::steady_clock;
    // Long enough that "at once" and "after the interval" stay apart however
    // late a loaded machine wakes the threads.
    constexpr auto interval = 1s;
    boost::asio::io_context ioc;
    std::atomic<int> trims{0};
    std::vector<Clock::time_point> at;  // touched on the io_context's thread
    HeapTrimmer trimmer(ioc.get_executor(), interval, [&] {
        at.push_back(Clock::now());
        ++trims;
    });
    std::thread runner([&ioc, guard = boost::asio::make_work_guard(ioc)]() mutable { ioc.run_for(60s); });
    auto reach = [&trims](int n) {
        for (auto until = Clock::now() + 20s; trims < n && Clock::now() < until;) std::this_thread::sleep_for(1ms);
        return trims.load();
    };

    trimmer.request();
    EXPECT_EQ(reach(1), 1);
    for (int i = 0; i < 5; ++i) trimmer.request();
    EXPECT_EQ(reach(2), 2) << "the requests within the interval made one trim when it passed";
    std::this_thread::sleep_for(interval + interval / 4);
    EXPECT_EQ(trims, 2) << "and no more";
    const auto asked = Clock::now();
    trimmer.request();
    EXPECT_EQ(reach(3), 3);

    ioc.stop();
    runner.join();
    ASSERT_EQ(at.size(), 3u);
    EXPECT_GE(at[1] - at[0], interval) << "the second trim waited for the interval";
    EXPECT_LT(at[2] - asked, interval) << "after a quiet interval, at once";
}

}  // namespace
}  // namespace torvaline::transport
