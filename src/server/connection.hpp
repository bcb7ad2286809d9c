#pragma once
// What the two protocols share inside the server: the connection (socket,
// read buffer, watchdog), the server-wide context, and the hand-off of
// blocking work to the pool. Not for use outside src/server's transport.

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>

#include "server/server.hpp"

namespace torvaline::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
// Every connection lives on a strand of its own: its coroutines, timers and
// the answers of its blocking work never run at the same time.
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Clock = std::chrono::steady_clock;

inline constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

struct ServerContext {
    Dispatcher dispatcher;
    ServerLimits limits;
    asio::thread_pool* pool = nullptr;
    // Bytes of HTTP/2 answers held by all connections (ServerLimits::
    // heldAnswerBytesTotal); connections on any thread count into it.
    mutable std::atomic<std::uint64_t> heldAnswerBytes{0};
};

// Closes the connection's socket when its deadline passes. Moving the
// deadline costs one clock read; the timer wakes at most once per `period`
// to look at it, so an expiry is noticed at most `period` late.
class Watchdog {
public:
    Watchdog(const Strand& strand, Clock::duration period) : timer_(strand), period_(period) {}

    void expireAfter(Clock::duration d) { deadline_ = Clock::now() + d; }
    void disarm() { deadline_ = Clock::time_point::max(); }
    void stop() {
        stopped_ = true;
        timer_.cancel();
    }
    // Runs until stopped or expired; on expiry closes `socket`.
    asio::awaitable<void> watch(Socket& socket);

private:
    asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand> timer_;
    Clock::duration period_;
    Clock::time_point deadline_ = Clock::time_point::max();
    bool stopped_ = false;
};

struct Connection {
    Connection(Socket s, const ServerContext& c);

    Socket socket;
    const ServerContext& context;
    Watchdog watchdog;
    // Bytes read but not yet parsed: after protocol detection it holds the
    // first bytes of the connection.
    boost::beast::flat_buffer buffer;
};

// Serves one accepted connection until it ends.
void serveConnection(Socket socket, const ServerContext& context);

// The two protocols; each takes over the connection after detection.
asio::awaitable<void> serveHttp1(std::shared_ptr<Connection> connection);
asio::awaitable<void> serveHttp2(std::shared_ptr<Connection> connection);

// No body and no Content-Length for these (RFC 7230, section 3.3.2; RFC 7540,
// section 8.1.2.6 carries the rule over).
inline bool statusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

// Runs `work` on the blocking pool and completes on the associated executor
// of the completion handler (the connection's strand) with the work's
// answer, or the exception it threw.
template <class Token>
auto asyncRunBlocking(asio::thread_pool& pool, BlockingWork work, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr, Response)>(
        [&pool](auto handler, BlockingWork work) {
            auto home = asio::get_associated_executor(handler);
            // The connection's io_context must not run out of work while the
            // answer is being made.
            auto guard = asio::make_work_guard(home);
            asio::post(pool, [work = std::move(work), handler = std::move(handler),
                              guard = std::move(guard)]() mutable {
                std::exception_ptr error;
                Response response;
                try {
                    response = work();
                } catch (...) {
                    error = std::current_exception();
                }
                auto home = guard.get_executor();
                asio::post(home, [handler = std::move(handler), error, response = std::move(response),
                                  guard = std::move(guard)]() mutable {
                    std::move(handler)(error, std::move(response));
                });
            });
        },
        token, std::move(work));
}

}  // namespace torvaline::transport
