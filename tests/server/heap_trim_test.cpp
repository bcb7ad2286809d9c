#include "server/heap_trim.hpp"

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
