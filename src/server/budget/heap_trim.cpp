/*
 * Decides when freed heap is worth handing back and runs the trim callback: the watches only
 * answer yes or no, while the trimmer spaces trims out on its executor.
 */
#include "server/budget/heap_trim.hpp"

#include <boost/asio/post.hpp>

namespace torvaline::transport {

void PeakWatch::rose(std::uint64_t now) noexcept {
    auto top = peak_.load(std::memory_order_relaxed);
    while (now > top && !peak_.compare_exchange_weak(top, now, std::memory_order_relaxed)) {
    }
}

bool PeakWatch::fell(std::uint64_t now) noexcept {
    auto top = peak_.load(std::memory_order_relaxed);
    // With a floor of 1000 and a peak of 4000, a fall to 1000 returns true and becomes the peak. A
    // failed exchange reloads `top`, so both conditions are tested afresh.
    while (top >= floor_ && now <= top / 4)
        if (peak_.compare_exchange_weak(top, now, std::memory_order_relaxed)) return true;
    return false;
}

bool QuietWatch::tick(std::uint64_t total) noexcept {
    const auto added = total - last_;
    last_ = total;
    sinceTrim_ += added;
    // With a floor of 6400, an interval adding 100 or more is still busy; the sum is kept for a
    // later quiet one.
    if (sinceTrim_ < floor_ || added >= floor_ / 64) return false;
    sinceTrim_ = 0;
    return true;
}

HeapTrimmer::HeapTrimmer(boost::asio::io_context::executor_type executor, Clock::duration interval,
                         std::function<void()> trim)
    : timer_(executor), interval_(interval), trim_(std::move(trim)) {}

void HeapTrimmer::request() {
    boost::asio::post(timer_.get_executor(), [this] { trimOrWait(); });
}

void HeapTrimmer::trimOrWait() {
    if (waiting_) return;  // the trim already due covers this one
    const auto now = Clock::now();
    // min() is tested first, since subtracting it from `now` would overflow.
    if (last_ == Clock::time_point::min() || now - last_ >= interval_) {
        last_ = now;
        trim_();
        return;
    }
    waiting_ = true;
    timer_.expires_at(last_ + interval_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        waiting_ = false;
        if (ec) return;
        last_ = Clock::now();
        trim_();
    });
}

}  // namespace torvaline::transport
