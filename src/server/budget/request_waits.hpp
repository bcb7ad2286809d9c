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
// once it hears of the wait).
asio::awaitable<RoomTaken> takeRoom(Connection& c, std::uint64_t bytes, Clock::time_point arrival);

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
// arrival, and only while `open` says so too.
class WorkPlaces {
public:
    WorkPlaces(unsigned bound, std::function<bool()> open)
        : bound_(std::max(1u, bound)), open_(std::move(open)), line_([this] {
              if (used_ >= bound_ || !open_()) return false;
              ++used_;
              return true;
          }) {}
    WorkPlaces(const WorkPlaces&) = delete;
    WorkPlaces& operator=(const WorkPlaces&) = delete;

    asio::awaitable<bool> take(Connection& c, Clock::time_point deadline) { return line_.pass(c, deadline); }
    void giveBack() {
        --used_;
        line_.poke();
    }
    // What `open` says may have changed.
    void poke() { line_.poke(); }

private:
    const unsigned bound_;
    unsigned used_ = 0;
    std::function<bool()> open_;
    TurnLine line_;
};

}  // namespace torvaline::transport
