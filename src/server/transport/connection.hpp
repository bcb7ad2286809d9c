#pragma once
// What the two protocols share inside the server: the connection (socket,
// read buffer, watchdog), the server-wide context, and the hand-off of
// blocking work to the pool. Not for use outside src/server's transport.

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>
#include <array>
#include <deque>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/database.hpp"
#include "model/work_bytes.hpp"
#include "server/budget/answer_budget.hpp"
#include "server/budget/heap_trim.hpp"
#include "server/transport/server.hpp"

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
    // The connection holds answers that its client takes too slowly, and is
    // closed to make room in the answers' budget: the farewell goes out
    // after the frame under way, and the connection closes within
    // ServerLimits::evictionGrace, whatever the client does.
    virtual void closeToMakeRoom() noexcept = 0;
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
    // (ServerLimits::heldAnswerBytesTotal), and the line of requests that
    // wait for room; connections on any thread count into it.
    AnswerBudget answers{limits.heldAnswerBytesTotal};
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
    // Brings the deadline forward to `d` from now, if that is sooner, and
    // looks at it again at once rather than at the next period.
    void tighten(Clock::duration d) {
        const auto at = Clock::now() + d;
        if (at >= deadline_) return;
        deadline_ = at;
        timer_.cancel();
    }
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

// What a client took of the answers handed to its socket (those handed
// less those still in the socket's send queue, not yet acknowledged),
// sampled while holders are judged. What the server handed to the socket
// says nothing of the client's pace: the kernel's buffers take megabytes at
// once and ask for more only once a third of them has drained.
class PaceMeter {
public:
    // `taken` bytes had been taken at `now`; a sample closer than `every` to
    // the one before is not kept.
    void sample(Clock::time_point now, std::uint64_t taken, Clock::duration every) noexcept {
        if (count_ > 0 && now - samples_[(next_ + kSamples - 1) % kSamples].at < every) return;
        samples_[next_] = {now, taken};
        next_ = (next_ + 1) % kSamples;
        count_ = std::min(count_ + 1, kSamples);
    }
    // The bytes taken from the latest sample at least `span` old up to
    // `taken` now; nothing when there is none, or it is older than twice
    // the span (the pace before then says nothing of the pace now).
    std::optional<std::uint64_t> takenOver(Clock::time_point now, std::uint64_t taken,
                                           Clock::duration span) const noexcept {
        for (std::size_t i = 1; i <= count_; ++i) {
            const Sample& s = samples_[(next_ + kSamples - i) % kSamples];
            if (now - s.at < span) continue;
            if (now - s.at > 2 * span) return std::nullopt;
            return taken - std::min(taken, s.taken);
        }
        return std::nullopt;
    }

private:
    static constexpr std::size_t kSamples = 8;
    struct Sample {
        Clock::time_point at;
        std::uint64_t taken;
    };
    std::array<Sample, kSamples> samples_{};
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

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
    // sent: when they fill the server's budget and requests wait for room,
    // those whose clients take their answers slowest are closed to make it
    // (slow()). Called on the connection's own thread.
    void setHolding(bool holding);
    // `bytes` of its answers were handed to the socket.
    void moved(std::uint64_t bytes) { handed += bytes; }
    // It has held answers for at least ServerLimits::slowReaderSpan, and its
    // client took fewer than slowReaderBytes in the last span (or a little
    // more): `lately` says how many. Called while the budget is short, at
    // least every fifth of the span, each call a sample of the pace.
    bool slow(Clock::time_point now, std::uint64_t& lately);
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
    Clock::time_point holdingSince;
    // Bytes of answers handed to the socket since the connection began.
    std::uint64_t handed = 0;
    // Made for the connections judged, when first judged.
    std::unique_ptr<PaceMeter> pace;
    // Names it among the connections that were ever served, so that one
    // chosen for closing is told from another made at the same address.
    const std::uint64_t serial;
    // Bytes of answers held for it and being made for it (AnswerRoom); its
    // blocking work may change them while it runs, and rooms dropped after
    // it is gone still count into it.
    std::shared_ptr<HeldAnswers> held = std::make_shared<HeldAnswers>();
    // The requests of this connection waiting now (for room, or a turn).
    WaitList waits;
    // Set once the connection is being closed (abandonWaits): none of its
    // requests starts any more, and none waits.
    bool abandoned = false;
    // From now on none of its requests starts: each wait ends at once, and
    // every later one ends as it begins. Called on its thread.
    void abandonWaits();
    // Set by the protocol that has one, while it serves the connection.
    Farewell* farewell = nullptr;
    // Until its first bytes have told which protocol it speaks.
    bool detecting = true;

private:
    bool counted_ = true;
};

// A connection holding answers that its client takes slowly, as one
// network thread saw it.
struct SlowHolder {
    NetworkThread* thread;
    Connection* connection;  // only ever looked at on `thread`
    std::uint64_t serial;
    std::uint64_t lately;  // bytes its client took in the last span
    std::uint64_t held;
};

// One network thread's io_context, the connections on it that wait for
// their client with nothing owed (longest idle first), and those that hold
// answers. The lists are touched on this thread alone; the acceptors of
// every thread read oldestIdle() and post their closings here, and the
// answers' budget asks each thread for its slow holders.
class NetworkThread {
public:
    // Closes the longest-idle connection here if it became idle no later
    // than `notAfter`; false when none did (it moved on or closed since the
    // caller looked).
    bool closeOldestIdle(Clock::time_point notAfter);
    // When the longest-idle connection here became idle; max() when there
    // is none.
    Clock::time_point oldestIdle() const {
        return Clock::time_point(Clock::duration(oldestIdle_.load(std::memory_order_relaxed)));
    }

    // The connections here that hold answers their clients take slowly
    // (Connection::slow).
    std::vector<SlowHolder> slowHolders(Clock::time_point now);
    // Closes those of `chosen` that are still here and still slow, to make
    // room in the answers' budget; returns how many.
    std::size_t closeToMakeRoom(const std::vector<SlowHolder>& chosen);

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

// While blocking work runs, the rows it reads and the page it lays out must
// fit in its answer's room, which grows with them as far as the budget
// allows; the work starts from the room its answer's key needed last time,
// so that a large page that does not fit is given up before any of its
// work. Once a transaction of the work has written and committed, it is
// never given up: what it still needs is taken whether it fits or not.
class RoomWatch final : public WorkBytesWatch {
public:
    RoomWatch(AnswerRoom& room, std::string_view key) : room_(room), key_(key) {
        need(room_.budget()->roomFor(key_));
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
        room_.budget()->remember(key_, peak_);
        need(peak_);
    }
    // The answer is made: the room holds its body alone from now on, all
    // that the body took (its capacity), which may be more than its length.
    void made(const Response& response) {
        room_.budget()->remember(key_, std::max<std::uint64_t>(peak_, response.body.capacity()));
        room_.settle(response.body.capacity());
    }

private:
    void need(std::uint64_t bytes) {
        if (room_.grow(bytes)) return;
        if (committedAWrite()) {
            room_.settle(bytes);
            return;
        }
        // Requests for the same answer that come meanwhile wait for this
        // much before their work starts, rather than be refused in turn.
        AnswerBudget& budget = *room_.budget();
        budget.remember(key_, std::max(budget.roomFor(key_), bytes));
        throw RoomRefused(bytes);
    }
    AnswerRoom& room_;
    std::string_view key_;
    std::uint64_t rows_ = 0;
    std::uint64_t peak_ = 0;
};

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

// The answer to a request that found no room for its answer within its
// time: 503, to be asked again in a moment (RFC 9110, section 15.6.4).
Response noRoomAnswer();
// The answer to a request whose answer would need more memory than the
// whole budget: 503 with no promise that asking again would help.
Response tooLargeAnswer();

// Ends the connection after its last answer (RFC 9112, section 9.6): the
// sending side is shut down first, so that the client reads the answer to
// its end, then whatever the client still sends is read and dropped until it
// closes too. Closing with bytes unread would reset the connection, and the
// reset can destroy the end of the answer before the client has read it.
// Bounded: a client silent for `idle`, or still sending after `total`, is
// closed on. A client that closes once it has the answer ends this at once.
asio::awaitable<void> lingeringClose(const std::shared_ptr<Connection>& connection, Clock::duration idle,
                                     Clock::duration total);

}  // namespace torvaline::transport
