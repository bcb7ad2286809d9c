#include "server/budget/request_waits.hpp"

#include "server/transport/connection.hpp"

namespace torvaline::transport {

asio::awaitable<bool> TurnLine::pass(Connection& c, Clock::time_point deadline) {
    if (c.abandoned) co_return false;
    if (line_.empty() && tryTake_()) co_return true;
    auto wait = std::make_shared<Wait>(c.socket.get_executor());
    c.waits.push_back(*wait);
    line_.push_back(wait);
    co_await wait->until(deadline);
    if (!wait->granted) std::erase(line_, wait);
    co_return wait->granted;
}

void TurnLine::poke() {
    while (!line_.empty() && tryTake_()) {
        auto wait = std::move(line_.front());
        line_.pop_front();
        wait->granted = true;
        wait->wake();
    }
}

asio::awaitable<RoomTaken> takeRoom(Connection& c, std::uint64_t bytes, Clock::time_point arrival,
                                    WorkPlace* place) {
    AnswerBudget& budget = c.context.answers;
    if (c.abandoned) co_return RoomTaken{};
    if (AnswerRoom room = budget.takeNow(bytes, c.held)) co_return RoomTaken{std::move(room), false};
    // Woken through its timer, which room given back on another thread
    // cancels here, on the connection's own thread.
    auto wait = std::make_shared<Wait>(c.socket.get_executor());
    auto ticket = budget.ask(bytes, arrival, c.held, [weak = std::weak_ptr<Wait>(wait), home = c.socket.get_executor()] {
        asio::post(home, [weak] {
            if (auto w = weak.lock()) w->wake();
        });
    });
    if (ticket.tooLarge) {
        budget.countTooLarge();
        co_return RoomTaken{{}, true};
    }
    if (ticket.place.waiting()) {
        // The place is left however this coroutine ends; room granted to it
        // that it never took goes back.
        c.waits.push_back(*wait);
        // Its connection's next work may go on to the line too, behind it.
        if (place) place->roomTaken();
        co_await wait->until(roomDeadline(arrival));
        ticket.room = ticket.place.collect();
    }
    co_return RoomTaken{std::move(ticket.room), false};
}

}  // namespace torvaline::transport
