#pragma once
// What the two protocols share inside the server: the connection (socket,
// read buffer, watchdog), its network thread and the server-wide context.
// Not for use outside src/server's transport.

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/budget/answer_budget.hpp"
#include "server/budget/heap_trim.hpp"
#include "server/budget/pace_meter.hpp"
#include "server/budget/request_waits.hpp"
#include "server/budget/room_making.hpp"
#include "server/transport/asio_types.hpp"
#include "server/transport/server.hpp"

namespace torvaline::transport {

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
