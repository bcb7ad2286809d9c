#include "server/budget/answer_budget.hpp"

#include <algorithm>
#include <functional>
#include <utility>

namespace torvaline::transport {
namespace {

constexpr unsigned kTagShift = 40;
constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << kTagShift) - 1;

}  // namespace

// Tells each waiter granted room. One that cannot be told (no memory to
// hand the news over) finds its room when its time runs out.
void AnswerBudget::wakeAll(const std::vector<std::shared_ptr<RoomWaiter>>& granted) noexcept {
    for (const auto& waiter : granted) {
        if (!waiter->wake_) continue;
        try {
            waiter->wake_();
        } catch (...) {
        }
    }
}

bool AnswerBudget::tryTake(std::uint64_t bytes) noexcept {
    auto now = taken_.load(std::memory_order_relaxed);
    do {
        if (now > limit_ || bytes > limit_ - now) return false;
    } while (!taken_.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void AnswerBudget::giveBack(std::uint64_t bytes, std::uint64_t ordinary) noexcept {
    if (ordinary > 0) ordinaryTaken_.fetch_sub(ordinary, std::memory_order_relaxed);
    taken_.fetch_sub(bytes, std::memory_order_relaxed);
    // Pairs with the fence in ask(), between a request joining the line
    // (waiting_ up) and its look at the room (taken_): either this reads
    // the request as waiting and serves it below, or the request sees the
    // room back (and the ordinary share with it) and takes it itself. With
    // neither fence, each side could miss the other's store on a processor
    // that lets a load pass an earlier store, and the request would sit
    // until its deadline.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_relaxed) > 0) serve();
}

// Nobody in the line would be served before a request of `bytes`.
bool AnswerBudget::mayGoFirstLocked(std::uint64_t bytes, bool ordinary) const noexcept {
    if (ordinary)
        return ordinaryLine_.empty() &&
               (largeLine_.empty() || ordinaryTaken_.load(std::memory_order_relaxed) + bytes <= ordinaryShare());
    return ordinaryLine_.empty() && largeLine_.empty();
}

// The first in the line's order: an ordinary answer within the ordinary
// share, or else whichever arrived first.
RoomWaiter* AnswerBudget::nextLocked() noexcept {
    RoomWaiter* ordinary = ordinaryLine_.empty() ? nullptr : &ordinaryLine_.front();
    RoomWaiter* large = largeLine_.empty() ? nullptr : &largeLine_.front();
    if (ordinary && ordinaryTaken_.load(std::memory_order_relaxed) + ordinary->bytes_ <= ordinaryShare())
        return ordinary;
    if (ordinary && large) return ordinary->arrival_ <= large->arrival_ ? ordinary : large;
    return ordinary ? ordinary : large;
}

void AnswerBudget::serveLocked(std::vector<std::shared_ptr<RoomWaiter>>& granted) noexcept {
    if (stopped_) return;
    while (RoomWaiter* next = nextLocked()) {
        if (!tryTake(next->bytes_)) return;
        if (next->ordinary_) ordinaryTaken_.fetch_add(next->bytes_, std::memory_order_relaxed);
        leaveLocked(*next);
        next->state_.store(RoomWaiter::Granted, std::memory_order_release);
        try {
            granted.push_back(next->shared_from_this());
        } catch (...) {
            // Not woken now; it collects the room at its deadline.
        }
    }
}

void AnswerBudget::serve() noexcept {
    std::vector<std::shared_ptr<RoomWaiter>> granted;
    {
        std::lock_guard lock(mutex_);
        serveLocked(granted);
    }
    wakeAll(granted);
}

void AnswerBudget::leaveLocked(RoomWaiter& waiter) noexcept {
    (waiter.ordinary_ ? ordinaryLine_ : largeLine_).erase(Line::s_iterator_to(waiter));
    waitingBytes_ -= waiter.bytes_;
    waiting_.fetch_sub(1, std::memory_order_relaxed);
}

AnswerBudget::Ticket AnswerBudget::ask(std::uint64_t bytes, Clock::time_point arrival,
                                       const std::shared_ptr<HeldAnswers>& held, std::function<void()> wake) {
    Ticket ticket;
    if (bytes > limit_) {
        ticket.tooLarge = true;
        return ticket;
    }
    const bool ordinary = bytes <= leastRoom;
    if ((ticket.room = takeNow(bytes, held))) return ticket;
    auto waiter = std::make_shared<RoomWaiter>();
    waiter->bytes_ = bytes;
    waiter->arrival_ = arrival;
    waiter->held_ = held;
    waiter->ordinary_ = ordinary;
    waiter->wake_ = std::move(wake);
    std::vector<std::shared_ptr<RoomWaiter>> granted;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return ticket;
        if (mayGoFirstLocked(bytes, ordinary) && tryTake(bytes)) {
            if (ordinary) ordinaryTaken_.fetch_add(bytes, std::memory_order_relaxed);
            ticket.room = AnswerRoom(*this, held, bytes, ordinary);
            return ticket;
        }
        // In order of arrival: a request whose work was given up for want
        // of room comes back to where it arrived.
        Line& line = ordinary ? ordinaryLine_ : largeLine_;
        auto at = line.end();
        while (at != line.begin() && std::prev(at)->arrival_ > arrival) --at;
        line.insert(at, *waiter);
        waitingBytes_ += bytes;
        waiting_.fetch_add(1, std::memory_order_relaxed);
        // Room given back while it joined is not missed: pairs with the
        // fence in giveBack(), so that the look at taken_ below cannot come
        // before the count above is seen there.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        serveLocked(granted);
        if (waiter->state_.load(std::memory_order_relaxed) == RoomWaiter::Granted) {
            waiter->state_.store(RoomWaiter::Done, std::memory_order_relaxed);
            ticket.room = AnswerRoom(*this, held, bytes, ordinary);
            std::erase(granted, waiter);
        } else {
            ticket.place = PlaceInLine(*this, waiter);
        }
    }
    wakeAll(granted);
    if (ticket.place.waiting() && shortage_) shortage_();
    return ticket;
}

AnswerRoom AnswerBudget::takeNow(std::uint64_t bytes, const std::shared_ptr<HeldAnswers>& held) noexcept {
    // Nobody waits: a request that fits takes its room without the lock.
    // No wake-up hangs on this load: one that reads a request that joined
    // just now as not there yet only takes room as if it came first, and
    // the request sees what is left when it looks after joining.
    if (waiting_.load(std::memory_order_seq_cst) != 0 || !tryTake(bytes)) return AnswerRoom();
    const bool ordinary = bytes <= leastRoom;
    if (ordinary) ordinaryTaken_.fetch_add(bytes, std::memory_order_relaxed);
    return AnswerRoom(*this, held, bytes, ordinary);
}

AnswerRoom AnswerBudget::collect(RoomWaiter& waiter) noexcept {
    std::lock_guard lock(mutex_);
    switch (waiter.state_.load(std::memory_order_relaxed)) {
        case RoomWaiter::Granted:
            waiter.state_.store(RoomWaiter::Done, std::memory_order_relaxed);
            return AnswerRoom(*this, waiter.held_, waiter.bytes_, waiter.ordinary_);
        case RoomWaiter::Waiting:
            leaveLocked(waiter);
            waiter.state_.store(RoomWaiter::Done, std::memory_order_relaxed);
            return AnswerRoom();
        default:
            return AnswerRoom();
    }
}

void AnswerBudget::close() noexcept {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

std::uint64_t AnswerBudget::shortfall() const noexcept {
    std::lock_guard lock(mutex_);
    if (stopped_) return 0;
    const std::uint64_t wanted = std::min(waitingBytes_, limit_);
    const std::uint64_t taken = std::min(taken_.load(std::memory_order_relaxed), limit_);
    const std::uint64_t coming = std::min(comingBackLocked(), limit_);
    const std::uint64_t available = limit_ - taken + coming;
    return wanted > available ? wanted - available : 0;
}

std::uint64_t AnswerBudget::comingBack() const noexcept {
    std::lock_guard lock(mutex_);
    return comingBackLocked();
}

std::uint64_t AnswerBudget::comingBackLocked() const noexcept {
    std::uint64_t coming = 0;
    std::erase_if(beingClosed_, [&coming](const std::weak_ptr<HeldAnswers>& weak) {
        const std::shared_ptr<HeldAnswers> held = weak.lock();
        const std::uint64_t bytes = held ? held->bytes.load(std::memory_order_relaxed) : 0;
        coming += bytes;
        return bytes == 0;
    });
    return coming;
}

void AnswerBudget::closing(HeldAnswers& held) noexcept {
    if (held.closing.exchange(true)) return;
    std::lock_guard lock(mutex_);
    // Those already gone or emptied are let go of here too, so that the
    // list stays as short as the closings under way.
    comingBackLocked();
    try {
        beingClosed_.push_back(held.weak_from_this());
    } catch (...) {
        // Not counted as coming back: at worst one more connection is
        // closed to make room.
    }
}

PlaceInLine& PlaceInLine::operator=(PlaceInLine&& other) noexcept {
    if (this != &other) {
        leave();
        budget_ = other.budget_;
        waiter_ = std::move(other.waiter_);
    }
    return *this;
}

AnswerRoom PlaceInLine::collect() noexcept {
    if (!waiter_) return AnswerRoom();
    AnswerRoom room = budget_->collect(*waiter_);
    waiter_.reset();
    return room;
}

void PlaceInLine::leave() noexcept { collect(); }

AnswerBudget::Refusals AnswerBudget::takeRefusals() noexcept {
    return {turnedAway_.exchange(0, std::memory_order_relaxed), tooLarge_.exchange(0, std::memory_order_relaxed),
            closed_.exchange(0, std::memory_order_relaxed)};
}

std::uint64_t AnswerBudget::roomFor(std::string_view key) const noexcept {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::uint64_t slot = sizes_[hash % kSizeSlots].load(std::memory_order_relaxed);
    if (slot >> kTagShift != hash >> kTagShift) return leastRoom;
    return std::max(leastRoom, (slot & kSizeMask) * 1024);
}

void AnswerBudget::remember(std::string_view key, std::uint64_t bytes) noexcept {
    const std::size_t hash = std::hash<std::string_view>{}(key);
    const std::uint64_t kib = std::min<std::uint64_t>((bytes + 1023) / 1024, kSizeMask);
    sizes_[hash % kSizeSlots].store((std::uint64_t{hash} >> kTagShift << kTagShift) | kib,
                                    std::memory_order_relaxed);
}

AnswerRoom::AnswerRoom(AnswerBudget& budget, std::shared_ptr<HeldAnswers> held, std::uint64_t bytes,
                       bool ordinary) noexcept
    : budget_(&budget), held_(std::move(held)), bytes_(0), ordinary_(ordinary) {
    resize(bytes);
}

AnswerRoom::AnswerRoom(AnswerRoom&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      held_(std::move(other.held_)),
      bytes_(std::exchange(other.bytes_, 0)),
      ordinary_(std::exchange(other.ordinary_, false)) {}

AnswerRoom& AnswerRoom::operator=(AnswerRoom&& other) noexcept {
    if (this != &other) {
        reset();
        budget_ = std::exchange(other.budget_, nullptr);
        held_ = std::move(other.held_);
        bytes_ = std::exchange(other.bytes_, 0);
        ordinary_ = std::exchange(other.ordinary_, false);
    }
    return *this;
}

// The count of the connection follows the room's size.
void AnswerRoom::resize(std::uint64_t bytes) noexcept {
    held_->bytes.fetch_add(bytes - bytes_, std::memory_order_relaxed);
    bytes_ = bytes;
}

bool AnswerRoom::grow(std::uint64_t bytes) noexcept {
    if (!budget_ || bytes <= bytes_) return true;
    if (!budget_->tryTake(bytes - bytes_)) return false;
    if (ordinary_) {
        // No longer an ordinary answer: it leaves the ordinary share.
        budget_->ordinaryTaken_.fetch_sub(bytes_, std::memory_order_relaxed);
        ordinary_ = false;
    }
    resize(bytes);
    return true;
}

void AnswerRoom::settle(std::uint64_t bytes) noexcept {
    if (!budget_ || bytes == bytes_) return;
    if (bytes > bytes_) {
        budget_->take(bytes - bytes_);
        if (ordinary_) {
            if (bytes > AnswerBudget::leastRoom) {
                budget_->ordinaryTaken_.fetch_sub(bytes_, std::memory_order_relaxed);
                ordinary_ = false;
            } else {
                budget_->ordinaryTaken_.fetch_add(bytes - bytes_, std::memory_order_relaxed);
            }
        }
        resize(bytes);
        return;
    }
    const std::uint64_t back = bytes_ - bytes;
    resize(bytes);
    budget_->giveBack(back, ordinary_ ? back : 0);
}

void AnswerRoom::reset() noexcept {
    if (!budget_) return;
    const std::uint64_t back = bytes_;
    resize(0);
    AnswerBudget* budget = std::exchange(budget_, nullptr);
    held_.reset();
    const bool ordinary = std::exchange(ordinary_, false);
    budget->giveBack(back, ordinary ? back : 0);
}

}  // namespace torvaline::transport
