#include "server/transport/answer_making.hpp"

#include <stdexcept>
#include <variant>

#include "server/answers/error_responses.hpp"
#include "server/transport/connection.hpp"

namespace torvaline::transport {

namespace {

// Runs `work` on the blocking pool within the room taken for it, again
// with more room each time it is given up for want of it, until it is made
// or the request's time runs out.
asio::awaitable<MadeAnswer> runWithRoom(Connection& c, BlockingWork work, Clock::time_point arrival,
                                        const std::string& target, WorkPlace& place) {
    const std::string key = answerKeyOf(work, target);
    AnswerBudget& budget = c.context.answers;
    std::uint64_t need = budget.roomFor(key);
    for (;;) {
        // A page made again after it was given up starts only within the
        // request's time, like the first try: a static file's work never
        // meets the database's own check of it.
        if (Clock::now() >= roomDeadline(arrival)) co_return MadeAnswer{{}, {}, true};
        auto taken = co_await takeRoom(c, need, arrival, &place);
        place.roomTaken();
        if (taken.tooLarge) co_return MadeAnswer{tooLargeAnswer(), {}, false};
        if (!taken.room || c.abandoned) co_return MadeAnswer{{}, {}, true};
        auto [error, response, room] =
            co_await asyncRunBlocking(*c.context.pool, work, arrival, std::move(taken.room), key, useTuple);
        if (!error) co_return MadeAnswer{std::move(response), std::move(room), false};
        room.reset();
        try {
            std::rethrow_exception(error);
        } catch (const RoomRefused& refused) {
            need = refused.bytes;
        } catch (const TimeRanOut&) {
            co_return MadeAnswer{{}, {}, true};
        }
    }
}

}  // namespace

asio::awaitable<MadeAnswer> makeAnswer(Connection& c, Dispatch dispatch, Clock::time_point arrival,
                                       const std::string& target, WorkPlaces* places,
                                       std::shared_ptr<WorkStart> start) {
    AnswerBudget& budget = c.context.answers;
    MadeAnswer made;
    if (auto* ready = std::get_if<Response>(&dispatch)) {
        auto taken = co_await takeRoom(c, ready->body.capacity(), arrival);
        if (taken.tooLarge)
            made.response = tooLargeAnswer();
        else if (!taken.room)
            made.turnedAway = true;
        else
            made = MadeAnswer{std::move(*ready), std::move(taken.room), false};
    } else {
        BlockingWork work = std::move(std::get<BlockingWork>(dispatch));
        if (start) {
            // The pool may reach the work after its request was given up.
            std::string key = work.answerKey();
            work = BlockingWork(
                [start, work = std::move(work)]() -> Response {
                    if (!start->begin()) return Response{};
                    return work();
                },
                std::move(key));
        }
        if (places && !co_await places->take(c, roomDeadline(arrival))) {
            made.turnedAway = true;
        } else {
            // Held while the work waits for room and runs, and given back
            // however this ends.
            WorkPlace place(places);
            made = co_await runWithRoom(c, std::move(work), arrival, target, place);
        }
    }
    // A connection that gave up its requests refuses them itself.
    if (made.turnedAway && !c.abandoned) budget.countTurnedAway();
    co_return made;
}

std::optional<MadeAnswer> answerAtOnce(Connection& c, Dispatch& dispatch) {
    auto* ready = std::get_if<Response>(&dispatch);
    if (!ready || c.abandoned) return std::nullopt;
    AnswerRoom room = c.context.answers.takeNow(ready->body.capacity(), c.held);
    if (!room) return std::nullopt;
    return MadeAnswer{std::move(*ready), std::move(room), false};
}

Dispatch dispatchOrFail(const Dispatcher& dispatcher, Request&& request) {
    try {
        return dispatcher(std::move(request));
    } catch (...) {
        if (unwindingIsForeign()) throw;
        return failureAnswer(std::current_exception());
    }
}

Response failureAnswer(std::exception_ptr failure) {
    if (!failure) return failureAnswer("unknown failure");
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return failureAnswer(std::string_view(e.what()));
    } catch (...) {
        return failureAnswer("unknown failure");
    }
}

Response failureAnswer(std::string_view description) {
    try {
        return unexpectedExceptionHandler(description);
    } catch (const std::runtime_error&) {
        // Standard output refused the line: the client is answered anyway.
        return unexpectedErrorResponse();
    }
}

Response noRoomAnswer() {
    return Response{503, "Service Unavailable", {{"Retry-After", "1"}}, "503: The server is busy. Please try again in a moment."};
}

Response tooLargeAnswer() {
    return Response{503, "Service Unavailable", {}, "503: The answer is larger than this server can hold in memory."};
}

}  // namespace torvaline::transport
