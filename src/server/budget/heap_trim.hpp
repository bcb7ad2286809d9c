#pragma once
// Handing the free heap back to the system after a peak of memory use has
// passed (large answers sent, a flood of connections gone). Otherwise malloc
// keeps the freed pages for later, and a server that once held a gigabyte
// would keep it resident.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace torvaline::transport {

// One measure of memory in use (bytes held, connections open), watched for
// a fall from its peak. Safe from any thread.
class PeakWatch {
public:
    // Falls from peaks below `floor` are not worth a trim.
    explicit PeakWatch(std::uint64_t floor) noexcept : floor_(floor) {}

    // The measure rose to `now`.
    void rose(std::uint64_t now) noexcept;
    // The measure fell to `now`. True, once per peak, when it has fallen to
    // a quarter of a peak of at least the floor; the peak then starts again
    // from `now`, so a later fall to a quarter of that counts again.
    bool fell(std::uint64_t now) noexcept;

private:
    const std::uint64_t floor_;
    std::atomic<std::uint64_t> peak_{0};
};

// Watches a running total of work done (bytes of answers made) for the end
// of a busy spell: the pages that the work left free in the heap are worth
// handing back once it has passed, not while more of the same comes.
// Touched on one thread alone.
class QuietWatch {
public:
    // Spells of less than `floor` are not worth a trim.
    explicit QuietWatch(std::uint64_t floor) noexcept : floor_(floor) {}

    // Called once per interval with the total so far. True when the work
    // since the last trim (or since the start) has reached the floor and
    // this interval added less than a sixty-fourth of the floor: the server
    // has gone quiet after being busy.
    bool tick(std::uint64_t total) noexcept;

private:
    const std::uint64_t floor_;
    std::uint64_t last_ = 0;
    std::uint64_t sinceTrim_ = 0;
};

// Trims the heap at most once per interval (trimming a large heap takes a
// few milliseconds); one asked for sooner is done once the interval has
// passed, so the last fall of a burst is not lost. Trims run on the
// executor's thread.
class HeapTrimmer {
public:
    using Clock = std::chrono::steady_clock;

    HeapTrimmer(boost::asio::io_context::executor_type executor, Clock::duration interval,
                std::function<void()> trim);

    // Safe from any thread.
    void request();

private:
    void trimOrWait();

    boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, boost::asio::io_context::executor_type>
        timer_;
    const Clock::duration interval_;
    const std::function<void()> trim_;
    // Touched on the executor's thread alone.
    Clock::time_point last_ = Clock::time_point::min();
    bool waiting_ = false;
};

}  // namespace torvaline::transport
