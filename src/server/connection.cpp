#include "server/connection.hpp"

#include <algorithm>
#include <string_view>

namespace torvaline::transport {
namespace {

// RFC 7540, section 3.5: a client that knows the server speaks HTTP/2 opens
// with this preface.
constexpr std::string_view kClientPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

std::string_view bufferedText(const boost::beast::flat_buffer& buffer) {
    auto data = buffer.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

// Reads until the first bytes either are the client preface or cannot
// become it: true for HTTP/2, false for anything else, nothing when the
// connection ends first.
asio::awaitable<std::optional<bool>> opensWithPreface(Connection& c) {
    for (;;) {
        auto seen = bufferedText(c.buffer);
        auto n = std::min(seen.size(), kClientPreface.size());
        if (seen.substr(0, n) != kClientPreface.substr(0, n)) co_return false;
        if (n == kClientPreface.size()) co_return true;
        auto [ec, got] = co_await c.socket.async_read_some(c.buffer.prepare(4096), useTuple);
        if (ec) co_return std::nullopt;
        c.buffer.commit(got);
    }
}

asio::awaitable<void> run(std::shared_ptr<Connection> c) {
    c->watchdog.expireAfter(c->context.limits.readTimeout);
    asio::co_spawn(c->socket.get_executor(), c->watchdog.watch(c->socket), [c](std::exception_ptr) {});
    try {
        auto http2 = co_await opensWithPreface(*c);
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
}

}  // namespace

asio::awaitable<void> Watchdog::watch(Socket& socket) {
    for (;;) {
        auto now = Clock::now();
        if (deadline_ <= now) {
            boost::system::error_code ignored;
            socket.close(ignored);
            co_return;
        }
        timer_.expires_at(deadline_ - now < period_ ? deadline_ : now + period_);
        co_await timer_.async_wait(useTuple);
        if (stopped_) co_return;
    }
}

Connection::Connection(Socket s, const ServerContext& c)
    : socket(std::move(s)),
      context(c),
      watchdog(socket.get_executor(),
               std::min({c.limits.readTimeout, c.limits.writeTimeout, c.limits.sendStallTimeout})) {}

void serveConnection(Socket socket, const ServerContext& context) {
    boost::system::error_code ignored;
    // Answers go out in one write each; Nagle's delay would only hold them.
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Connection>(std::move(socket), context);
    auto executor = c->socket.get_executor();
    asio::co_spawn(executor, run(std::move(c)), asio::detached);
}

}  // namespace torvaline::transport
