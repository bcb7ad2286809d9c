#pragma once
// The memory that answers may hold, over the whole server and both
// protocols. A page is made whole before it is sent, so that no failure can
// follow a 200, and it stays in memory until its client has taken it: the
// sum over all connections is bounded by one budget, and every answer takes
// its room from it before it is made, or at the latest while it is laid out.
// Requests that find no room wait in one line, in order of arrival, and are
// woken as room is given back.
//
// The life of an answer's bytes, with the thread and the owner at each step:
//
// 1. Asked for. A request is read and dispatched on its connection's
//    network thread, which asks for its room there (makeAnswer in
//    transport/answer_making.hpp, takeRoom in request_waits.hpp) before any
//    of it is made: an answer made at once asks for its body, blocking work
//    for what its key took last time (roomFor, never less than leastRoom).
//    Over h2c the request first waits, on the same thread and in the same
//    way, for its connection's share and, for work, a work place (TurnLine,
//    WorkPlaces).
// 2. Granted, or waiting. The room is taken at once when it fits and
//    nobody waits (takeNow, without the lock). Otherwise the request joins
//    the line (ask): the waiting coroutine owns its PlaceInLine, the line
//    its RoomWaiter. Room given back on any thread is granted there, in the
//    line's order (serveLocked), and the news is posted to the waiter's own
//    thread, which collects it (PlaceInLine::collect) and so comes to own
//    an AnswerRoom. A waiter whose deadline passes, or whose connection
//    gives up its requests (Connection::abandonWaits), collects too: room
//    granted just before is then dropped, and so goes back.
// 3. Grown while the rows are read. The AnswerRoom goes to the blocking
//    pool with the work (asyncRunBlocking), where the work's RoomWatch
//    alone touches it, growing it (grow) as rows are read and the page is
//    laid out. Past what is free, the work is given up (RoomRefused), its
//    room goes back, and the request asks again for what it learnt it
//    needs, within its time. Once a write has committed it is never given
//    up: the room is settled whether it fits or not.
// 4. Held. Once made, the room is settled to what the body takes (its
//    capacity) and comes back to the network thread with the answer, where
//    the transport owns it: HTTP/1.1's send(), or the h2c stream until its
//    body is written. The connection counts it meanwhile (HeldAnswers,
//    shared with the room) and is listed as a holder, so that the server's
//    makeRoom coroutine, on the first network thread, may close it when its
//    client takes its answers slower than the floor; what a holder being
//    closed holds is on its way back (closing, shortfall).
// 5. Handed to the socket. The room is reset once the last byte is handed
//    to the socket, not when the client has read it: HTTP/1.1 as soon as
//    the serializer is done, h2c once the stream's last frame is written.
//    An answer without a body to send (HEAD, 204, 304) lets go of it as
//    soon as its header is framed; a connection closed lets go of all its
//    rooms at once, whatever work of it still runs.
// 6. Given back. reset(), or settle() to less, gives the bytes back
//    (giveBack) on whichever thread drops the room; the line is served
//    there, and those granted are woken on their own threads.

#include <boost/intrusive/list.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace torvaline::transport {

using Clock = std::chrono::steady_clock;

// What one connection's answers hold, shared with every room taken for
// them: a room let go of after its connection is gone (work dropped at the
// stop) still counts into something that lives. Always owned by a
// shared_ptr: the budget keeps track of those being closed by weak ones.
struct HeldAnswers : std::enable_shared_from_this<HeldAnswers> {
    std::atomic<std::uint64_t> bytes{0};
    // The connection is being closed to make room: what it holds is on its
    // way back to the budget.
    std::atomic<bool> closing{false};
};

class AnswerBudget;

// A request waiting in the line of an AnswerBudget.
class RoomWaiter : public boost::intrusive::list_base_hook<>, public std::enable_shared_from_this<RoomWaiter> {
public:
    // Room was granted to it; collecting it takes it.
    bool granted() const noexcept { return state_.load(std::memory_order_acquire) == Granted; }

private:
    friend class AnswerBudget;
    enum State { Waiting, Granted, Done };
    std::uint64_t bytes_ = 0;
    Clock::time_point arrival_;
    std::shared_ptr<HeldAnswers> held_;
    bool ordinary_ = false;
    std::function<void()> wake_;
    std::atomic<int> state_{Waiting};
};

class AnswerRoom;

// A request's place in the line of an AnswerBudget, left when it is
// destroyed: room granted to it and never collected goes back.
class PlaceInLine {
public:
    PlaceInLine() noexcept = default;
    PlaceInLine(PlaceInLine&& other) noexcept = default;
    PlaceInLine& operator=(PlaceInLine&& other) noexcept;
    ~PlaceInLine() { leave(); }

    // In the line, or granted room not yet collected.
    bool waiting() const noexcept { return waiter_ != nullptr; }
    bool granted() const noexcept { return waiter_ && waiter_->granted(); }
    // The room granted, or an empty one when none was; the place is left
    // either way, and collecting again gives nothing.
    AnswerRoom collect() noexcept;
    void leave() noexcept;

private:
    friend class AnswerBudget;
    PlaceInLine(AnswerBudget& budget, std::shared_ptr<RoomWaiter> waiter) noexcept
        : budget_(&budget), waiter_(std::move(waiter)) {}

    AnswerBudget* budget_ = nullptr;
    std::shared_ptr<RoomWaiter> waiter_;
};

// The room one answer holds, counted for its connection too and given back
// when it is destroyed. Made and destroyed on the connection's thread; while
// the answer's blocking work runs, that work alone touches it.
class AnswerRoom {
public:
    AnswerRoom() noexcept = default;
    AnswerRoom(AnswerRoom&& other) noexcept;
    AnswerRoom& operator=(AnswerRoom&& other) noexcept;
    ~AnswerRoom() { reset(); }

    // Whether it holds room in a budget (an empty room is none).
    explicit operator bool() const noexcept { return budget_ != nullptr; }
    std::uint64_t bytes() const noexcept { return bytes_; }
    AnswerBudget* budget() const noexcept { return budget_; }

    // Grows the room to at least `bytes` if they fit; false otherwise.
    bool grow(std::uint64_t bytes) noexcept;
    // Makes the room exactly `bytes`, whether they fit or not: the answer
    // is made, and holds that many.
    void settle(std::uint64_t bytes) noexcept;
    void reset() noexcept;

private:
    friend class AnswerBudget;
    // Takes over `bytes` already taken from `budget` (and counted among its
    // ordinary answers when `ordinary`), and counts them in `held` too.
    AnswerRoom(AnswerBudget& budget, std::shared_ptr<HeldAnswers> held, std::uint64_t bytes, bool ordinary) noexcept;
    void resize(std::uint64_t bytes) noexcept;

    AnswerBudget* budget_ = nullptr;
    std::shared_ptr<HeldAnswers> held_;
    std::uint64_t bytes_ = 0;
    bool ordinary_ = false;
};

// Bytes of answers held, counted against one limit, and the line of
// requests waiting for room. Safe from any thread.
//
// The line serves in order of arrival, with one exception: an ordinary
// answer (no more than leastRoom, which covers every ordinary page) goes
// ahead of the larger ones waiting as long as ordinary answers hold less
// than ordinaryShare(), so that a crowd waiting for large pages never keeps
// a visitor from a small one. Room given back goes to the first in that
// order; a later request never takes room that one before it waits for.
class AnswerBudget {
public:
    explicit AnswerBudget(std::uint64_t limit) noexcept : limit_(limit) {}
    AnswerBudget(const AnswerBudget&) = delete;
    AnswerBudget& operator=(const AnswerBudget&) = delete;

    static constexpr std::uint64_t leastRoom = 64 * 1024;

    std::uint64_t limit() const noexcept { return limit_; }
    std::uint64_t taken() const noexcept { return taken_.load(std::memory_order_relaxed); }
    std::uint64_t ordinaryShare() const noexcept { return limit_ / 8; }

    // What ask() gives: the room at once, or a place in the line, or
    // neither: `tooLarge` when more than the whole budget was asked for,
    // otherwise the server is stopping.
    struct Ticket {
        AnswerRoom room;
        PlaceInLine place;
        bool tooLarge = false;
    };
    // Room of `bytes` for the answer to a request that arrived at
    // `arrival`, counted in `held` too: at once when it fits and nobody
    // comes before it; otherwise the request joins the line, and `wake` is
    // called once, on whichever thread gives room back, when room is
    // granted to it (it must only hand the news over to the requester's own
    // thread, which then collects it from its place). The requester
    // collects at its deadline too, and may have been granted room just
    // before.
    Ticket ask(std::uint64_t bytes, Clock::time_point arrival, const std::shared_ptr<HeldAnswers>& held,
               std::function<void()> wake);
    // The room at once when nobody waits and it fits; an empty room
    // otherwise, when the request must ask().
    AnswerRoom takeNow(std::uint64_t bytes, const std::shared_ptr<HeldAnswers>& held) noexcept;

    // The server stops: no more room is granted to waiters.
    void close() noexcept;

    // Bytes that the line waits for beyond what is free now and what is on
    // its way back from connections being closed; 0 when none.
    std::uint64_t shortfall() const noexcept;
    // What shortfall() counts as on its way back: what the connections
    // being closed to make room hold now.
    std::uint64_t comingBack() const noexcept;
    // Requests in the line now.
    std::size_t waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }
    // Called (from any thread, with no lock held) whenever a request joins
    // the line. Set before any request is served.
    void onShortage(std::function<void()> hook) { shortage_ = std::move(hook); }
    // `held` is being closed to make room: what it holds will come back.
    void closing(HeldAnswers& held) noexcept;

    // What the budget turned away since the last time this was asked:
    // requests that found no room in time, answers larger than the whole
    // budget, and connections closed to make room.
    struct Refusals {
        std::uint64_t turnedAway = 0;
        std::uint64_t tooLarge = 0;
        std::uint64_t closed = 0;
    };
    void countTurnedAway() noexcept { turnedAway_.fetch_add(1, std::memory_order_relaxed); }
    void countTooLarge() noexcept { tooLarge_.fetch_add(1, std::memory_order_relaxed); }
    void countClosed() noexcept { closed_.fetch_add(1, std::memory_order_relaxed); }
    Refusals takeRefusals() noexcept;

    // The room an answer named `key` (BlockingWork::answerKey) takes before
    // it is made: the most its last answer needed, or the room it was last
    // refused, as far as that is remembered, and never less than
    // leastRoom. A large page whose size is known waits for its whole room
    // before its work starts, so that requests for it beyond what the
    // budget holds cost neither memory nor a thread of the blocking pool.
    std::uint64_t roomFor(std::string_view key) const noexcept;
    // An answer named `key` takes `bytes` (or is about to, or was refused
    // them).
    void remember(std::string_view key, std::uint64_t bytes) noexcept;

    // Takes `bytes` when they fit under the limit, whoever waits; false
    // otherwise. For room that an answer already under way grows into.
    bool tryTake(std::uint64_t bytes) noexcept;
    // Gives back `bytes`, of which `ordinary` were an ordinary answer's,
    // and grants what it can to the line.
    void giveBack(std::uint64_t bytes, std::uint64_t ordinary = 0) noexcept;

private:
    friend class AnswerRoom;
    friend class PlaceInLine;
    using Line = boost::intrusive::list<RoomWaiter, boost::intrusive::constant_time_size<false>>;

    AnswerRoom collect(RoomWaiter& waiter) noexcept;

    // Takes whether it fits or not: the few bytes by which an answer
    // already made is larger than its room.
    void take(std::uint64_t bytes) noexcept { taken_.fetch_add(bytes, std::memory_order_relaxed); }
    bool mayGoFirstLocked(std::uint64_t bytes, bool ordinary) const noexcept;
    RoomWaiter* nextLocked() noexcept;
    // Grants room to the line in order while it fits, adding those granted
    // to `granted`.
    void serveLocked(std::vector<std::shared_ptr<RoomWaiter>>& granted) noexcept;
    void serve() noexcept;
    static void wakeAll(const std::vector<std::shared_ptr<RoomWaiter>>& granted) noexcept;
    void leaveLocked(RoomWaiter& waiter) noexcept;
    std::uint64_t comingBackLocked() const noexcept;

    const std::uint64_t limit_;
    std::atomic<std::uint64_t> taken_{0};
    // Held by rooms of ordinary answers (no more than leastRoom each).
    std::atomic<std::uint64_t> ordinaryTaken_{0};
    // Requests in the line, read without the lock to skip it when none.
    std::atomic<std::size_t> waiting_{0};

    mutable std::mutex mutex_;
    Line ordinaryLine_;
    Line largeLine_;
    std::uint64_t waitingBytes_ = 0;
    bool stopped_ = false;
    std::function<void()> shortage_;
    // The connections being closed to make room. What they hold is summed
    // when it is wanted rather than counted as it changes: a count kept
    // beside theirs could miss a room that grew while its connection began
    // to close, for good. Those gone or holding nothing are dropped as they
    // are seen.
    mutable std::vector<std::weak_ptr<HeldAnswers>> beingClosed_;

    std::atomic<std::uint64_t> turnedAway_{0};
    std::atomic<std::uint64_t> tooLarge_{0};
    std::atomic<std::uint64_t> closed_{0};

    // A small table of sizes by the hash of the key, each slot the hash's
    // high bits and the size in KiB: a collision forgets a size, which only
    // makes the next answer to it start from leastRoom.
    static constexpr std::size_t kSizeSlots = 4096;
    std::array<std::atomic<std::uint64_t>, kSizeSlots> sizes_{};
};

}  // namespace torvaline::transport
