#pragma once
// The making of an answer, shared by both protocols: room taken in the
// answers' budget, and blocking work run on the pool within it.

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/database.hpp"
#include "model/work_bytes.hpp"
#include "server/budget/answer_budget.hpp"
#include "server/budget/request_waits.hpp"
#include "server/budget/room_watch.hpp"
#include "server/routing/router.hpp"
#include "server/transport/asio_types.hpp"
#include "server/transport/http_message.hpp"
#include "server/transport/server.hpp"

namespace torvaline::transport {

struct Connection;

// Whether a request's blocking work may still start: dropped on the
// connection's thread when the request is given up (its stream reset, or
// refused with the rest of its connection's requests), begun on the pool's
// as the work starts; whichever comes first decides, so that a request
// refused as unprocessed never runs.
class WorkStart {
public:
    // On the pool: true when the work may run (it began before, or begins
    // now).
    bool begin() noexcept {
        int seen = Pending;
        return state_.compare_exchange_strong(seen, Begun) || seen == Begun;
    }
    // On the connection's thread: true when the work had not begun, and now
    // never will.
    bool drop() noexcept {
        int seen = Pending;
        return state_.compare_exchange_strong(seen, Dropped) || seen == Dropped;
    }

private:
    enum { Pending, Begun, Dropped };
    std::atomic<int> state_{Pending};
};

// What the answer to one request came to.
struct MadeAnswer {
    Response response;
    // Holds the answer's body in the answers' budget, once made.
    AnswerRoom room;
    // Nothing was done and no answer made: the request found no room, or
    // no place, or its time ran out before its work reached the database,
    // or its connection gave up its requests. It may be asked again (503
    // over HTTP/1.1, REFUSED_STREAM over h2c).
    bool turnedAway = false;
};

// Makes the answer that `dispatch` promises to a request of `c` that
// arrived at `arrival` for `target`: a made answer takes its room; blocking
// work takes a place among `places` first (h2c; none over HTTP/1.1), then
// runs on the blocking pool within room taken for it first: as much as its
// key's last answer took, and more while its page is laid out if it needs
// more. A page that needs more than the budget has is given up before it is
// laid out, and made again once there is room for it. Every wait ends at
// the request's deadline (roomDeadline). Work whose `start` was dropped
// before it began is not run.
asio::awaitable<MadeAnswer> makeAnswer(Connection& c, Dispatch dispatch, Clock::time_point arrival,
                                       const std::string& target, WorkPlaces* places = nullptr,
                                       std::shared_ptr<WorkStart> start = nullptr);

// The key by which the answer of `work` to a request for `target` is
// remembered (BlockingWork::answerKey).
inline const std::string& answerKeyOf(const BlockingWork& work, const std::string& target) {
    return work.answerKey().empty() ? target : work.answerKey();
}

// Runs `work` on the blocking pool within `room` (taken for it from the
// budget; RoomWatch), and completes on the associated executor of the
// completion handler (the connection's io_context) with the work's answer
// and the room, which then holds the answer's body exactly; or with the
// exception it threw (RoomRefused when it needed more room than the budget
// had, TimeRanOut when its time was gone before it reached the database).
// The request's time bounds count from `arrival`, when it was read, however
// long the work waited for a thread.
template <class Token>
auto asyncRunBlocking(asio::thread_pool& pool, BlockingWork work, Clock::time_point arrival, AnswerRoom room,
                      std::string key, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, Response, AnswerRoom)>(
        [&pool, arrival](auto handler, BlockingWork work, AnswerRoom room, std::string key) {
            auto home = asio::get_associated_executor(handler);
            // The connection's io_context must not run out of work while the
            // answer is being made.
            auto guard = asio::make_work_guard(home);
            asio::post(pool, [arrival, work = std::move(work), room = std::move(room), key = std::move(key),
                              handler = std::move(handler), guard = std::move(guard)]() mutable {
                std::exception_ptr error;
                Response response;
                try {
                    RequestArrival since(arrival);
                    RoomWatch watch(room, key);
                    WatchWorkHere watching(watch);
                    response = work();
                    watch.made(response);
                } catch (...) {
                    error = std::current_exception();
                }
                auto home = guard.get_executor();
                asio::post(home, [handler = std::move(handler), error, response = std::move(response),
                                  room = std::move(room), guard = std::move(guard)]() mutable {
                    std::move(handler)(error, std::move(response), std::move(room));
                });
            });
        },
        token, std::move(work), std::move(room), std::move(key));
}

// The answer made at once, when its room is free at once and nobody waits
// for room: most answers, which so need no coroutine. Nothing otherwise
// (makeAnswer), `dispatch` left as it was.
std::optional<MadeAnswer> answerAtOnce(Connection& c, Dispatch& dispatch);

// Runs the dispatcher for `request`. A throw becomes the generic 500, its
// line (the failure's what()) written to stdout as the error wrapper writes
// a handler's: the client is answered, never left with a closed connection
// or a reset stream. Thread cancellation alone goes on unwinding.
Dispatch dispatchOrFail(const Dispatcher& dispatcher, Request&& request);
// The generic 500 for a request whose answer could not be made or written
// after all (a throw while making it, or a head the protocol's library
// refused), the failure's line written to stdout: `failure` is the caught
// exception, or `description` says what went wrong. Its status and fields
// are ones every library writes. Never throws for a failed write of the line.
Response failureAnswer(std::exception_ptr failure);
Response failureAnswer(std::string_view description);

// The answer to a request that found no room for its answer within its
// time: 503, to be asked again in a moment (RFC 9110, section 15.6.4).
Response noRoomAnswer();
// The answer to a request whose answer would need more memory than the
// whole budget: 503 with no promise that asking again would help.
Response tooLargeAnswer();

}  // namespace torvaline::transport
