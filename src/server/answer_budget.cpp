/*
 * Counts the bytes held by answers against one limit, and keeps a hash table of past sizes that
 * suggests how much to take for the next answer. An AnswerRoom starts from bytes its caller has
 * already taken from the budget and adds them to a connection's counter. Later changes go to the
 * budget first and then to that counter. The counts guard no other data, so relaxed atomics are
 * enough.
 */
#include "server/answer_budget.hpp"

#include <algorithm>
#include <functional>
#include <utility>


namespace torvaline::transport {
namespace {

constexpr unsigned kTagShift = 40;
constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << kTagShift) - 1;

}  // namespace

bool AnswerBudget::tryTake(std::uint64_t bytes) noexcept {
    auto now = taken_.load(std::memory_order_relaxed);
    do {
        // take can push the count past the limit, so that is tested first: limit_ - now would
        // otherwise wrap to a huge number. Comparing against the difference also keeps now + bytes
        // from overflowing.
        if (now > limit_ || bytes > limit_ - now) return false;
    } while (!taken_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

std::uint64_t AnswerBudget::roomFor(std::string_view target) const noexcept {
    const std::size_t hash = std::hash<std::string_view>{}(target);
    const std::uint64_t slot = sizes_[hash % kSizeSlots].load(std::memory_order_relaxed);
    // The low bits of the hash choose the slot and the bits from 40 up tell whether the size
    // belongs to this target.
    if (slot >> kTagShift != hash >> kTagShift) return leastRoom;
    return std::max(leastRoom, (slot & kSizeMask) * 1024);
}

void AnswerBudget::remember(std::string_view target, std::uint64_t bytes) noexcept {
    const std::size_t hash = std::hash<std::string_view>{}(target);
    // Rounds up, so 1025 bytes are stored as 2 KiB and read back as 2048. The cap keeps a huge
    // size out of the tag bits.
    const std::uint64_t kib = std::min<std::uint64_t>((bytes + 1023) / 1024, kSizeMask);
    sizes_[hash % kSizeSlots].store((std::uint64_t{hash} >> kTagShift << kTagShift) | kib,
                                    std::memory_order_relaxed);
}

AnswerRoom::AnswerRoom(AnswerBudget& budget, std::atomic<std::uint64_t>& connection, std::uint64_t bytes) noexcept
    : budget_(&budget), connection_(&connection), bytes_(bytes) {
    connection_->fetch_add(bytes, std::memory_order_relaxed);
}

AnswerRoom::AnswerRoom(AnswerRoom&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      connection_(std::exchange(other.connection_, nullptr)),
      bytes_(std::exchange(other.bytes_, 0)) {}

AnswerRoom& AnswerRoom::operator=(AnswerRoom&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = std::exchange(other.budget_, nullptr);
        connection_ = std::exchange(other.connection_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

// A negative delta wraps when made unsigned, and so does the addition, so the same lines also
// shrink the room.
void AnswerRoom::add(std::int64_t delta) noexcept {
    bytes_ += static_cast<std::uint64_t>(delta);
    connection_->fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_relaxed);
}

bool AnswerRoom::grow(std::uint64_t bytes) noexcept {
    if (!budget_ || bytes <= bytes_) return true;
    if (!budget_->tryTake(bytes - bytes_)) return false;
    add(static_cast<std::int64_t>(bytes - bytes_));
    return true;
}

void AnswerRoom::settle(std::uint64_t bytes) noexcept {
    if (!budget_ || bytes == bytes_) return;
    if (bytes > bytes_)
        budget_->take(bytes - bytes_);
    else
        budget_->giveBack(bytes_ - bytes);
    add(static_cast<std::int64_t>(bytes) - static_cast<std::int64_t>(bytes_));
}

// Clearing budget_ makes a second reset, or the destruction of a moved-from room, give nothing
// back.
void AnswerRoom::reset() noexcept {
    if (!budget_) return;
    budget_->giveBack(bytes_);
    connection_->fetch_sub(bytes_, std::memory_order_relaxed);
    budget_ = nullptr;
    connection_ = nullptr;
    bytes_ = 0;
}

}  // namespace torvaline::transport
