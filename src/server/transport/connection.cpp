#include "server/transport/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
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

namespace {
std::atomic<std::uint64_t> connectionsMade{0};
}  // namespace

Connection::Connection(Socket s, ServerContext& c, NetworkThread& h)
    : socket(std::move(s)),
      context(c),
      home(h),
      watchdog(socket.get_executor(), std::min({c.limits.readTimeout, c.limits.writeTimeout, c.limits.sendStallTimeout})),
      serial(connectionsMade.fetch_add(1, std::memory_order_relaxed)) {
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
        holdingSince = Clock::now();
        home.holding_.push_back(*this);
    } else {
        home.holding_.erase(home.holding_.iterator_to(*this));
    }
}

bool Connection::slow(Clock::time_point now, std::uint64_t& lately) {
    const ServerLimits& limits = context.limits;
    if (!holdHook.is_linked()) return false;
    int unacknowledged = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &unacknowledged) != 0) unacknowledged = 0;
    const std::uint64_t taken = handed - std::min<std::uint64_t>(handed, static_cast<std::uint64_t>(unacknowledged));
    if (!pace) pace = std::make_unique<PaceMeter>();
    pace->sample(now, taken, limits.slowReaderSpan / 5);
    // Judged only once it has held answers long enough to show its pace.
    if (now - holdingSince < limits.slowReaderSpan) return false;
    const auto over = pace->takenOver(now, taken, limits.slowReaderSpan);
    if (!over) return false;
    lately = *over;
    return lately < limits.slowReaderBytes;
}

void NetworkThread::publish() {
    auto idle = idle_.empty() ? Clock::time_point::max() : idle_.front().idleSince;
    oldestIdle_.store(idle.time_since_epoch().count(), std::memory_order_relaxed);
}

namespace {

// Closes `c` at once: its pending reads and writes end with an error and
// the connection with them; its descriptor is free at once. What the client
// sent and nobody read is dropped first, so that the close ends the
// connection in order: closed with bytes unread, it would be reset, and a
// reset can destroy a farewell sent just before.
void closeNow(Connection& c) {
    std::array<char, 16384> unread;
    for (int reads = 0; reads < 4; ++reads)
        if (::recv(c.socket.native_handle(), unread.data(), unread.size(), MSG_DONTWAIT) <= 0) break;
    boost::system::error_code ignored;
    c.socket.close(ignored);
    c.release();
}

}  // namespace

bool NetworkThread::closeOldestIdle(Clock::time_point notAfter) {
    if (idle_.empty() || idle_.front().idleSince > notAfter) return false;
    Connection& c = idle_.front();
    c.setIdle(false);
    c.setHolding(false);
    if (c.farewell)
        c.farewell->beforeEviction();
    else if (c.detecting)
        sayGoAwayIfPrefaceWaits(c.socket.native_handle());
    closeNow(c);
    return true;
}

std::vector<SlowHolder> NetworkThread::slowHolders(Clock::time_point now) {
    std::vector<SlowHolder> slow;
    std::uint64_t lately = 0;
    for (Connection& c : holding_) {
        if (!c.slow(now, lately)) continue;
        slow.push_back({this, &c, c.serial, lately, c.held->bytes.load(std::memory_order_relaxed)});
    }
    return slow;
}

std::size_t NetworkThread::closeToMakeRoom(const std::vector<SlowHolder>& chosen) {
    // Those still here: a connection chosen may have ended, or sped up,
    // since it was seen.
    std::vector<Connection*> closing;
    const auto now = Clock::now();
    std::uint64_t lately = 0;
    for (Connection& c : holding_) {
        const bool wanted = std::any_of(chosen.begin(), chosen.end(), [&](const SlowHolder& h) {
            return h.thread == this && h.connection == &c && h.serial == c.serial;
        });
        if (wanted && c.slow(now, lately)) closing.push_back(&c);
    }
    for (Connection* c : closing) {
        c->setHolding(false);
        c->setIdle(false);
        c->context.answers.closing(*c->held);
        c->context.answers.countClosed();
        if (c->farewell) {
            c->farewell->closeToMakeRoom();
        } else {
            c->abandonWaits();
            closeNow(*c);
        }
    }
    return closing.size();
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

void Connection::abandonWaits() {
    abandoned = true;
    for (Wait& wait : waits) wait.wake();
}

asio::awaitable<void> lingeringClose(const std::shared_ptr<Connection>& connection, Clock::duration idle,
                                     Clock::duration total) {
    Connection& c = *connection;
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto end = Clock::now() + total;
    // What arrives now is dropped unread. (Kept in this frame, which lives
    // only while the connection lingers: a thread_local buffer would be
    // laid out and cleared in every thread of the process, the blocking
    // pool's included.)
    std::array<char, 16384> sink;
    // The timer ends the pending read when it runs out. Its handler keeps
    // the connection alive: once run out, it may still be waiting to run
    // when the read has ended and the connection is done.
    Timer timer(c.socket.get_executor());
    for (;;) {
        timer.expires_at(std::min(Clock::now() + idle, end));
        timer.async_wait([connection](boost::system::error_code ec) {
            if (!ec) connection->socket.cancel(ec);
        });
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), useTuple);
        if (ec) co_return;
    }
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
