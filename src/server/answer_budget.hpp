#pragma once
// The memory that answers may hold, over the whole server and both
// protocols. A page is made whole before it is sent, so that no failure can
// follow a 200, and it stays in memory until its client has taken it: the
// sum over all connections is bounded by one budget, and every answer takes
// its room from it before it is made, or at the latest while it is laid out.

#include <array>
#include <atomic>
#include <cstdint>
#include <string_view>


namespace torvaline::transport {

// Bytes of answers held, counted against one limit. Safe from any thread.
class AnswerBudget {
public:
    explicit AnswerBudget(std::uint64_t limit) noexcept : limit_(limit) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t taken() const noexcept { return taken_.load(std::memory_order_relaxed); }

    // Takes `bytes` when they fit under the limit; false otherwise.
    bool tryTake(std::uint64_t bytes) noexcept;
    // Takes `bytes` whether they fit or not: for the few bytes by which an
    // answer already made is larger than the room it had.
    void take(std::uint64_t bytes) noexcept { taken_.fetch_add(bytes, std::memory_order_relaxed); }
    void giveBack(std::uint64_t bytes) noexcept { taken_.fetch_sub(bytes, std::memory_order_relaxed); }

    // The room an answer to `target` takes before it is made: the size its
    // last answer had, as far as it is remembered, and never less than
    // `leastRoom`, which covers every ordinary page. A large page whose size
    // is known waits for its whole room before its work starts, so that
    // requests for it beyond what the budget holds cost neither memory nor
    // a thread of the blocking pool.
    std::uint64_t roomFor(std::string_view target) const noexcept;
    // An answer to `target` takes `bytes` (or is about to).
    void remember(std::string_view target, std::uint64_t bytes) noexcept;

    static constexpr std::uint64_t leastRoom = 64 * 1024;

private:
    const std::uint64_t limit_;
    std::atomic<std::uint64_t> taken_{0};
    // A small table of sizes by the hash of the target, each slot the hash's
    // high bits and the size in KiB: a collision forgets a size, which only
    // makes the next answer to it start from leastRoom.
    static constexpr std::size_t kSizeSlots = 4096;
    std::array<std::atomic<std::uint64_t>, kSizeSlots> sizes_{};
};

// The room one answer holds, counted for its connection too and given back
// when it is destroyed. Made and destroyed on the connection's thread; while
// the answer's blocking work runs, that work alone touches it.
class AnswerRoom {
public:
    AnswerRoom() noexcept = default;
    // Takes over `bytes` already taken from `budget`, and counts them in
    // `connection` too.
    AnswerRoom(AnswerBudget& budget, std::atomic<std::uint64_t>& connection, std::uint64_t bytes) noexcept;
    AnswerRoom(AnswerRoom&& other) noexcept;
    AnswerRoom& operator=(AnswerRoom&& other) noexcept;
    ~AnswerRoom() { reset(); }

    std::uint64_t bytes() const noexcept { return bytes_; }
    AnswerBudget* budget() const noexcept { return budget_; }

    // Grows the room to at least `bytes` if they fit; false otherwise.
    bool grow(std::uint64_t bytes) noexcept;
    // Makes the room exactly `bytes`, whether they fit or not: the answer
    // is made, and holds that many.
    void settle(std::uint64_t bytes) noexcept;
    void reset() noexcept;

private:
    void add(std::int64_t delta) noexcept;

    AnswerBudget* budget_ = nullptr;
    std::atomic<std::uint64_t>* connection_ = nullptr;
    std::uint64_t bytes_ = 0;
};

}  // namespace torvaline::transport
