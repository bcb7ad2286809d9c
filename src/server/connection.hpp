#pragma once
// What the two protocols share inside the server: the connection (socket,
// read buffer, watchdog), the server-wide context, and the hand-off of
// blocking work to the pool. Not for use outside src/server's transport.

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>

#include "model/database.hpp"
#include "model/work_bytes.hpp"
#include "server/answer_budget.hpp"
#include "server/heap_trim.hpp"
#include "server/server.hpp"

namespace torvaline::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Every connection lives on one network thread's io_context, which that
// thread alone runs: its coroutines, timers and the answers of its blocking
// work never run at the same time, with no strand to order them.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Clock = std::chrono::steady_clock;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;

inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// The bytes read into `buffer` and not yet consumed.
inline std::string_view bufferedText(const boost::beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

class NetworkThread;
// Places a connection in one of its thread's orders of closing (below).
using OrderHook = boost::intrusive::list_member_hook<>;

// What a protocol tells its client when the server, not the client, ends
// the connection: HTTP/2 sends GOAWAY first (RFC 9113, section 6.8), so that
// the client knows which of its requests were processed. Listed on its
// network thread while it lives.
class Farewell
    : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> {
public:
    // The connection is idle and about to be closed to make room: sends
    // what can go at once without waiting, or nothing.
    virtual void beforeEviction() noexcept = 0;
    // The server stops: the farewell goes out after the answers already
    // made. Counts as an answer owed (NetworkThread::owe) until written.
    virtual void atStop() = 0;
    // The connection's deadline has passed (Watchdog): true when the
    // farewell is on its way and the connection then closes by itself,
    // within the write timeout; false when it must be closed at once.
    virtual bool atDeadline() noexcept = 0;

protected:
    ~Farewell() = default;
};

struct ServerContext {
    Dispatcher dispatcher;
    ServerLimits limits;
    asio::thread_pool* pool = nullptr;
    // Hands the free heap back after a peak; null once the server has
    // stopped.
    HeapTrimmer* trimmer = nullptr;
    // Bytes of answers held by all connections, and being made for them
    // (ServerLimits::heldAnswerBytesTotal); connections on any thread count
    // into it.
    AnswerBudget answers{limits.heldAnswerBytesTotal};
    // Closes the connection, on any network thread, whose held answers have
    // moved least lately; false when no connection holds one. Set by the
    // server; called on `here`, the caller's own network thread.
    std::function<asio::awaitable<bool>(NetworkThread& here)> closeLeastMoved{};
    // Connections open now, on every network thread.
    std::atomic<std::size_t> open{0};
    // Bytes of answers made by blocking work (pages, files) since the start.
    std::atomic<std::uint64_t> blockingAnswerBytes{0};

    // Large answers leave their pages in the heap once sent, and so do the
    // buffers and frames of many connections once closed: after such a
    // peak has passed, the free heap is handed back. So it is when the
    // server goes quiet after making many bytes of pages (quietWatch,
    // ticked once a second by the server).
    PeakWatch heldPeak{64 * 1024 * 1024};
    PeakWatch openPeak{1024};
    QuietWatch quietWatch{64 * 1024 * 1024};
    void trimHeap() const {
        if (trimmer) trimmer->request();
    }
    // A connection takes its place among the open ones before it is served,
    // so that newcomers accepted at the same time on other threads see it;
    // returns how many are open with it. Safe from any thread.
    std::size_t countIn() {
        const auto now = open.fetch_add(1, std::memory_order_relaxed) + 1;
        openPeak.rose(now);
        return now;
    }
    // Its descriptor is free again.
    void countOut() {
        if (openPeak.fell(open.fetch_sub(1, std::memory_order_relaxed) - 1)) trimHeap();
    }
};

struct Connection;

// Closes the connection's socket when its deadline passes, once the
// protocol has had its one chance to say goodbye first (Farewell::
// atDeadline). Moving the deadline costs one clock read; the timer wakes at
// most once per `period` to look at it, so an expiry is noticed at most
// `period` late.
class Watchdog {
public:
    Watchdog(const Executor& executor, Clock::duration period) : timer_(executor), period_(period) {}

    void expireAfter(Clock::duration d) { deadline_ = Clock::now() + d; }
    void disarm() { deadline_ = Clock::time_point::max(); }
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }
    // Runs until stopped or expired; on expiry closes the connection's
    // socket.
    asio::awaitable<void> watch(Connection& connection);

private:
    Timer timer_;
    Clock::duration period_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool stopped_ = false;
    bool farewellAsked_ = false;
};

struct Connection {
    // Takes over the place among the open connections that its acceptor
    // counted for it (ServerContext::countIn).
    Connection(Socket s, ServerContext& c, NetworkThread& h);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // An idle connection waits for its client and owes it nothing (an
    // HTTP/1.1 one before the first byte of its next request, an HTTP/2 one
    // with no stream open): when descriptors run short, the longest-idle
    // ones are closed first. Staying idle keeps the time it became so.
    // Called on the connection's own thread.
    void setIdle(bool idle);
    // A connection holds answers while it has answers made and not all
    // sent: when they fill the server's budget, those whose answers moved
    // least lately are closed first to make room. Moving keeps the time it
    // last moved; called on the connection's own thread.
    void setHolding(bool holding);
    // Bytes of its answers went out.
    void moved();
    // Counts the connection out of the open ones, once: its socket is
    // closed, so its descriptor is free for another (the object may live on
    // while its work unwinds).
    void release();

    Socket socket;
    ServerContext& context;
    NetworkThread& home;
    Watchdog watchdog;
    // Bytes read but not yet parsed: after protocol detection it holds the
    // first bytes of the connection.
    boost::beast::flat_buffer buffer;
    OrderHook idleHook;
    Clock::time_point idleSince;
    OrderHook holdHook;
    Clock::time_point movedAt;
    // Bytes of answers held for it and being made for it (AnswerRoom); its
    // blocking work may change them while it runs.
    std::atomic<std::uint64_t> heldBytes{0};
    // Set by the protocol that has one, while it serves the connection.
    Farewell* farewell = nullptr;
    // Until its first bytes have told which protocol it speaks.
    bool detecting = true;

private:
    bool counted_ = true;
};

// One network thread's io_context and the connections on it that wait for
// their client with nothing owed, longest idle first. The list is touched
// on this thread alone; the acceptors of every thread read oldestIdle() and
// post their closings here.
class NetworkThread {
public:
    // The two orders in which connections are closed to make room: the
    // longest idle first when descriptors run short, and the holders of the
    // answers that moved least lately first when the answers' budget does.
    enum class Pick { Idle, LeastMoved };

    // Closes the first connection in the order of `pick` here if it got
    // there no later than `notAfter`; false when none did (it moved on or
    // closed since the caller looked).
    bool closeOldest(Pick pick, Clock::time_point notAfter);
    // When the first connection in the order of `pick` here got there;
    // max() when there is none.
    Clock::time_point oldest(Pick pick) const {
        const auto& since = pick == Pick::Idle ? oldestIdle_ : leastMoved_;
        return Clock::time_point(Clock::duration(since.load(std::memory_order_relaxed)));
    }

    // Answers handed to connections here whose writing has not finished
    // (completed or failed): each owe() is followed by one paid().
    void owe() { ++owed_; }
    void paid();
    void listen(Farewell& farewell) { farewells_.push_back(farewell); }
    // Connections served here and not yet released (their sockets are
    // registered with this thread's reactor). Read by this thread's
    // acceptor; a connection may be released on another thread at the stop.
    std::size_t serving() const { return serving_.load(std::memory_order_relaxed); }
    // The stop, on this thread, once no answer can come from the blocking
    // pool any more (every one made has been handed over before this runs):
    // tells each listed farewell, then calls `done` on this thread as soon
    // as nothing is owed here.
    void finishAnswers(std::function<void()> done);

private:
    friend struct Connection;
    void publish();
    Connection* first(Pick pick);

    unsigned owed_ = 0;
    std::atomic<std::size_t> serving_{0};
    std::function<void()> whenPaid_;
    boost::intrusive::list<Farewell, boost::intrusive::constant_time_size<false>> farewells_;

    template <OrderHook Connection::*Hook>
    using Queue = boost::intrusive::list<Connection, boost::intrusive::member_hook<Connection, OrderHook, Hook>,
                                         boost::intrusive::constant_time_size<false>>;
    Queue<&Connection::idleHook> idle_;
    Queue<&Connection::holdHook> holding_;
    alignas(64) std::atomic<Clock::rep> oldestIdle_{Clock::time_point::max().time_since_epoch().count()};
    std::atomic<Clock::rep> leastMoved_{Clock::time_point::max().time_since_epoch().count()};

public:
    // Declared last so that it goes first: the connections it destroys
    // leave the idle list above.
    asio::io_context ioc{1};
};

// One answer owed by its connection's thread for as long as it lives.
class OwedAnswer {
public:
    explicit OwedAnswer(NetworkThread& thread) : thread_(thread) { thread_.owe(); }
    ~OwedAnswer() { thread_.paid(); }
    OwedAnswer(const OwedAnswer&) = delete;
    OwedAnswer& operator=(const OwedAnswer&) = delete;

private:
    NetworkThread& thread_;
};

// Serves one accepted connection, already counted among the open ones
// (ServerContext::countIn), until it ends. Called on `home`'s thread, which
// accepted it.
void serveConnection(Socket socket, ServerContext& context, NetworkThread& home);

// The two protocols; each takes over the connection after detection.
asio::awaitable<void> serveHttp1(std::shared_ptr<Connection> connection);
asio::awaitable<void> serveHttp2(std::shared_ptr<Connection> connection);

// RFC 7540, section 3.5: a client that knows the server speaks HTTP/2 opens
// with this preface.
inline constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// For a connection about to be closed before anything it sent was read:
// when what waits unread on `fd` opens with the HTTP/2 client preface, the
// server's own preface and GOAWAY go out at once, without waiting, so that
// the client learns that none of its requests was processed.
void sayGoAwayIfPrefaceWaits(int fd) noexcept;

// No body and no Content-Length for these (RFC 7230, section 3.3.2; RFC 7540,
// section 8.1.2.6 carries the rule over).
inline bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// How often a request waiting for room in the answers' budget looks again.
inline constexpr Clock::duration kRoomPoll = std::chrono::milliseconds(10);

// Takes `bytes` of room in the server's answers' budget for `c`. When the
// budget is spent, the connections whose held answers have moved least
// lately are closed to make room, and the request waits for it until
// `deadline`; then an empty room (budget() null) says there was none.
asio::awaitable<AnswerRoom> takeRoom(Connection& c, std::uint64_t bytes, Clock::time_point deadline);

// The latest a request may wait for room: the time its database work may
// take, from its arrival.
inline Clock::time_point roomDeadline(Clock::time_point arrival) { return arrival + busyTimeout(); }

// While blocking work runs, the rows it reads and the page it lays out must
// fit in its answer's room, which grows with them as far as the budget
// allows; the work starts from the room its target needed last time, so
// that a large page that does not fit is given up before any of its work.
class RoomWatch final : public WorkBytesWatch {
public:
    RoomWatch(AnswerRoom& room, std::string_view target) : room_(room), target_(target) {
        need(room_.budget()->roomFor(target_));
    }
    void rowsRead(std::size_t bytes) override {
        rows_ += bytes;
        need(rows_);
    }
    void beforeAnswer(std::size_t bytes) override {
        // The rows stay while the page is laid out from them. Known at
        // once, so that requests for the same page that come meanwhile
        // start from it.
        peak_ = std::max(peak_, rows_ + bytes);
        room_.budget()->remember(target_, peak_);
        need(peak_);
    }
    // The answer is made: the room holds its body alone from now on, all
    // that the body took (its capacity), which may be more than its length.
    void made(const Response& response) {
        room_.budget()->remember(target_, std::max<std::uint64_t>(peak_, response.body.capacity()));
        room_.settle(response.body.capacity());
    }

private:
    void need(std::uint64_t bytes) {
        if (!room_.grow(bytes)) throw RoomRefused{bytes};
    }
    AnswerRoom& room_;
    std::string_view target_;
    std::uint64_t rows_ = 0;
    std::uint64_t peak_ = 0;
};

// Runs `work` on the blocking pool within `room` (taken for it from the
// budget; RoomWatch), and completes on the associated executor of the
// completion handler (the connection's io_context) with the work's answer
// and the room, which then holds the answer's body exactly; or with the
// exception it threw (RoomRefused when it needed more room than the budget
// had). The request's time bounds count
// from `arrival`, when it was read, however long the work waited for a
// thread.
template <class Token>
auto asyncRunBlocking(asio::thread_pool& pool, BlockingWork work, Clock::time_point arrival, AnswerRoom room,
                      std::string target, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, Response, AnswerRoom)>(
        [&pool, arrival](auto handler, BlockingWork work, AnswerRoom room, std::string target) {
            auto home = asio::get_associated_executor(handler);
            // The connection's io_context must not run out of work while the
            // answer is being made.
            auto guard = asio::make_work_guard(home);
            asio::post(pool, [arrival, work = std::move(work), room = std::move(room), target = std::move(target),
                              handler = std::move(handler), guard = std::move(guard)]() mutable {
                std::exception_ptr error;
                Response response;
                try {
                    RequestArrival since(arrival);
                    RoomWatch watch(room, target);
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
        token, std::move(work), std::move(room), std::move(target));
}

// The answer to a request that found no room for its answer within its
// time: 503, to be asked again in a moment (RFC 9110, section 15.6.4).
Response noRoomAnswer();

}  // namespace torvaline::transport
