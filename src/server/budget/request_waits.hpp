#pragma once
// What a request waits for on its connection's thread: room in the answers'
// budget, or a turn its connection gives out.

#include <boost/intrusive/list.hpp>
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "model/database.hpp"
#include "server/budget/answer_budget.hpp"
#include "server/transport/asio_types.hpp"

namespace torvaline::transport {

struct Connection;

// One wait of a request on its connection's thread: for room in the
// answers' budget, or for a turn its connection gives out (TurnLine). A
// timer that runs out at the request's deadline, and is cancelled when what
// it waits for is given, or when the connection gives up its requests
// (Connection::abandonWaits). Shared, so that room granted on another thread
// can wake it through a weak reference after it is gone.
class Wait : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
public:
    explicit Wait(const Executor& executor) : timer_(executor) {}

    // Until woken, or `deadline`.
    asio::awaitable<void> until(Clock::time_point deadline) {
        timer_.expires_at(deadline);
        co_await timer_.async_wait(useTuple);
    }
    void wake() { timer_.cancel(); }

    // What it waited for was given (by a TurnLine).
    bool granted = false;

private:
    Timer timer_;
};

using WaitList = boost::intrusive::list<Wait, boost::intrusive::constant_time_size<false>>;

// What a request that waited for room got: the room, or none (its time
// ran out, its connection gave up its requests, or the server stops), or
// `tooLarge`: its answer would need more than the whole budget, which no
// wait can give.
struct RoomTaken {
    AnswerRoom room;
    bool tooLarge = false;
};

// The latest a request may wait for room: the time its database work may
// take, from its arrival.
inline Clock::time_point roomDeadline(Clock::time_point arrival) { return arrival + busyTimeout(); }

// Takes `bytes` of room in the server's answers' budget for a request of
// `c` that arrived at `arrival`: at once, or after waiting in the budget's
// line until room is given back to it, at the latest until its deadline
// (roomDeadline) or until its connection gives up its requests. Slow
// holders are closed to make room meanwhile (the server's own business,
// once it hears of the wait). The work's `place` among its connection's,
// if any, lets the next work go on as soon as this one is in the line.
class WorkPlace;
asio::awaitable<RoomTaken> takeRoom(Connection& c, std::uint64_t bytes, Clock::time_point arrival,
                                    WorkPlace* place = nullptr);

// Turns that one connection gives out to its requests on its own thread, in
// order of arrival: over h2c, a turn once its answers held are within its
// share, and a place for blocking work. `tryTake` says whether one more
// request may pass now, and takes what passing takes; poke() whenever that
// may have changed.
class TurnLine {
public:
    explicit TurnLine(std::function<bool()> tryTake) : tryTake_(std::move(tryTake)) {}
    // True once the request has passed, after every request before it in
    // this line; false at `deadline`, or when `c` gives up its requests.
    asio::awaitable<bool> pass(Connection& c, Clock::time_point deadline);
    void poke();
    bool empty() const { return line_.empty(); }

private:
    std::function<bool()> tryTake_;
    std::deque<std::shared_ptr<Wait>> line_;
};

// A connection's places for blocking work, queued on or running in the
// pool (or waiting for room to start) at once; given out in order of
// arrival, and only while `open` says so too. Given out one at a time:
// `open` (the connection's share of the budget) counts the room its work
// takes, so the next place is given only once the work before it has
// taken its room, or joined the budget's line, or given up (WorkPlace).
class WorkPlaces {
public:
    WorkPlaces(unsigned bound, std::function<bool()> open)
        : bound_(std::max(1u, bound)), open_(std::move(open)), line_([this] {
              if (giving_ || used_ >= bound_ || !open_()) return false;
              ++used_;
              giving_ = true;
              return true;
          }) {}
    WorkPlaces(const WorkPlaces&) = delete;
    WorkPlaces& operator=(const WorkPlaces&) = delete;

    // A place, held by a WorkPlace from then on.
    asio::awaitable<bool> take(Connection& c, Clock::time_point deadline) { return line_.pass(c, deadline); }
    // What `open` says may have changed.
    void poke() { line_.poke(); }

private:
    friend class WorkPlace;
    void given() {
        giving_ = false;
        line_.poke();
    }
    void giveBack() {
        --used_;
        line_.poke();
    }

    const unsigned bound_;
    unsigned used_ = 0;
    // A place was given whose work has not yet taken its room.
    bool giving_ = false;
    std::function<bool()> open_;
    TurnLine line_;
};

// The place a request's work holds among its connection's (none over
// HTTP/1.1), given back when it is destroyed.
class WorkPlace {
public:
    explicit WorkPlace(WorkPlaces* places) noexcept : places_(places) {}
    WorkPlace(const WorkPlace&) = delete;
    WorkPlace& operator=(const WorkPlace&) = delete;
    ~WorkPlace() {
        if (!places_) return;
        roomTaken();
        places_->giveBack();
    }
    // Its work has taken its room, joined the budget's line for it, or
    // found none: the next place may be given, now that what this work
    // holds is counted.
    void roomTaken() {
        if (!places_ || counted_) return;
        counted_ = true;
        places_->given();
    }

private:
    WorkPlaces* places_;
    bool counted_ = false;
};

}  // namespace torvaline::transport
