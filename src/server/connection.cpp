#include "server/connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace torvaline::transport {
namespace {

// Reads until the first bytes either are the client preface or cannot
// become it: true for HTTP/2, false for anything else, nothing when the
// connection ends first.
asio::awaitable<std::optional<bool>> opensWithPreface(Connection& c) {
    for (;;) {
        auto seen = bufferedText(c.buffer);
        auto n = std::min(seen.size(), kClientPreface.size());
        if (seen.substr(0, n) != kClientPreface.substr(0, n)) co_return false;
        if (n == kClientPreface.size()) co_return true;
        // A connection that has sent nothing yet is as idle as a keep-alive
        // one between requests.
        c.setIdle(n == 0);
        auto [ec, got] = co_await c.socket.async_read_some(c.buffer.prepare(4096), useTuple);
        c.setIdle(false);
        // Closed to make room while it waited: what it sent is not served.
        if (ec || !c.socket.is_open()) co_return std::nullopt;
        c.buffer.commit(got);
    }
}

asio::awaitable<void> run(std::shared_ptr<Connection> c) {
    c->watchdog.expireAfter(c->context.limits.readTimeout);
    asio::co_spawn(c->socket.get_executor(), c->watchdog.watch(*c), [c](std::exception_ptr) {});
    try {
        auto http2 = co_await opensWithPreface(*c);
        c->detecting = false;
        if (http2 && *http2)
            co_await serveHttp2(c);
        else if (http2)
            co_await serveHttp1(c);
    } catch (...) {
        // Ends this connection alone.
    }
    c->watchdog.stop();
    boost::system::error_code ignored;
    c->socket.close(ignored);
    c->release();
}

}  // namespace

asio::awaitable<void> Watchdog::watch(Connection& connection) {
    for (;;) {
        auto now = Clock::now();
        if (deadline_ <= now) {
            if (!farewellAsked_ && connection.farewell) {
                farewellAsked_ = true;
                expireAfter(connection.context.limits.writeTimeout);
                if (connection.farewell->atDeadline()) continue;
            }
            boost::system::error_code ignored;
            connection.socket.close(ignored);
            co_return;
        }
        timer_.expires_at(deadline_ - now < period_ ? deadline_ : now + period_);
        co_await timer_.async_wait(useTuple);
        if (stopped_) co_return;
    }
}

Connection::Connection(Socket s, ServerContext& c, NetworkThread& h)
    : socket(std::move(s)),
      context(c),
      home(h),
      watchdog(socket.get_executor(), std::min({c.limits.readTimeout, c.limits.writeTimeout, c.limits.sendStallTimeout})) {
    home.serving_.fetch_add(1, std::memory_order_relaxed);
}

Connection::~Connection() {
    setIdle(false);
    setHolding(false);
    release();
}

void Connection::release() {
    if (!counted_) return;
    counted_ = false;
    home.serving_.fetch_sub(1, std::memory_order_relaxed);
    context.countOut();
}

void Connection::setIdle(bool idle) {
    if (idle == idleHook.is_linked()) return;
    if (idle) {
        // Closed already (by its watchdog, or to make room): ending anyway.
        if (!socket.is_open()) return;
        idleSince = Clock::now();
        home.idle_.push_back(*this);
    } else {
        home.idle_.erase(home.idle_.iterator_to(*this));
    }
    home.publish();
}

void Connection::setHolding(bool holding) {
    if (holding == holdHook.is_linked()) return;
    if (holding) {
        if (!socket.is_open()) return;
        movedAt = Clock::now();
        home.holding_.push_back(*this);
    } else {
        home.holding_.erase(home.holding_.iterator_to(*this));
    }
    home.publish();
}

void Connection::moved() {
    if (!holdHook.is_linked()) return;
    movedAt = Clock::now();
    // Last in the order now; the published time changes only when it was
    // first.
    const bool wasFirst = &home.holding_.front() == this;
    home.holding_.erase(home.holding_.iterator_to(*this));
    home.holding_.push_back(*this);
    if (wasFirst) home.publish();
}

void NetworkThread::publish() {
    auto idle = idle_.empty() ? Clock::time_point::max() : idle_.front().idleSince;
    oldestIdle_.store(idle.time_since_epoch().count(), std::memory_order_relaxed);
    auto moved = holding_.empty() ? Clock::time_point::max() : holding_.front().movedAt;
    leastMoved_.store(moved.time_since_epoch().count(), std::memory_order_relaxed);
}

Connection* NetworkThread::first(Pick pick) {
    if (pick == Pick::Idle) return idle_.empty() ? nullptr : &idle_.front();
    return holding_.empty() ? nullptr : &holding_.front();
}

bool NetworkThread::closeOldest(Pick pick, Clock::time_point notAfter) {
    Connection* chosen = first(pick);
    if (!chosen || (pick == Pick::Idle ? chosen->idleSince : chosen->movedAt) > notAfter) return false;
    Connection& c = *chosen;
    c.setIdle(false);
    c.setHolding(false);
    if (c.farewell)
        c.farewell->beforeEviction();
    else if (c.detecting)
        sayGoAwayIfPrefaceWaits(c.socket.native_handle());
    // What the client sent and nobody read is dropped, so that the close
    // ends the connection in order: closed with bytes unread, it would be
    // reset, and a reset can destroy the farewell before the client reads it.
    std::array<char, 16384> unread;
    for (int reads = 0; reads < 4; ++reads)
        if (::recv(c.socket.native_handle(), unread.data(), unread.size(), MSG_DONTWAIT) <= 0) break;
    // Its pending read ends with an error and the connection with it; its
    // descriptor is free at once.
    boost::system::error_code ignored;
    c.socket.close(ignored);
    c.release();
    return true;
}

void NetworkThread::paid() {
    if (--owed_ > 0 || !whenPaid_) return;
    auto done = std::move(whenPaid_);
    whenPaid_ = nullptr;
    done();
}

void NetworkThread::finishAnswers(std::function<void()> done) {
    for (Farewell& farewell : farewells_) farewell.atStop();
    if (owed_ == 0)
        done();
    else
        whenPaid_ = std::move(done);
}

asio::awaitable<AnswerRoom> takeRoom(Connection& c, std::uint64_t bytes, Clock::time_point deadline) {
    AnswerBudget& budget = c.context.answers;
    Timer pause(c.socket.get_executor());
    // Room made comes back within a moment; room that only answers going
    // out can give comes later, and many requests may wait for it: each
    // looks less often the longer it has waited.
    Clock::duration poll = kRoomPoll;
    for (;;) {
        if (budget.tryTake(bytes)) co_return AnswerRoom(budget, c.heldBytes, bytes);
        const auto now = Clock::now();
        if (now >= deadline || !c.socket.is_open()) co_return AnswerRoom();
        // One connection closed at a time: its room comes back once what it
        // was doing has unwound, a moment later, and may be enough.
        if (c.context.closeLeastMoved && co_await c.context.closeLeastMoved(c.home))
            poll = kRoomPoll;
        else
            poll = std::min<Clock::duration>(2 * poll, 16 * kRoomPoll);
        pause.expires_after(std::min<Clock::duration>(poll, deadline - now));
        co_await pause.async_wait(useTuple);
    }
}

Response noRoomAnswer() {
    return Response{503, "Service Unavailable", {{"Retry-After", "1"}}, "503: The server is busy. Please try again in a moment."};
}

void serveConnection(Socket socket, ServerContext& context, NetworkThread& home) {
    boost::system::error_code ignored;
    // Answers go out in one write each; Nagle's delay would only hold them.
    socket.set_option(tcp::no_delay(true), ignored);
    // Made on the thread that accepted it and serves it, so that its memory
    // comes from that thread's heap and goes back there: the pages of
    // connections gone can be handed back after a flood instead of staying
    // pinned between those of other threads.
    auto c = std::make_shared<Connection>(std::move(socket), context, home);
    auto executor = c->socket.get_executor();
    asio::co_spawn(executor, run(std::move(c)), asio::detached);
}

}  // namespace torvaline::transport
