// HTTP/1.1 through Beast: keep-alive, pipelined requests answered in order.

#include <boost/beast/http.hpp>
#include <string_view>
#include <tuple>

#include "server/connection.hpp"
#include "server/http_date.hpp"
#include "server/request_target.hpp"

namespace torvaline::transport {
namespace {

namespace http = boost::beast::http;

// Parses straight into the neutral Request: the method and target exactly as
// they arrived (a target in absolute form as its path and query), every
// header field in order, the body whole.
class RequestParser final : public http::basic_parser<true> {
public:
    Request request;
    unsigned version = 11;

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int v, boost::beast::error_code& ec) override {
        auto origin = originForm(target);
        if (!origin) {
            ec = http::error::bad_target;  // refused with 400
            return;
        }
        request.method.assign(method.data(), method.size());
        request.target = std::move(*origin);
        version = static_cast<unsigned>(v);
    }
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code&) override {
        // Fields of a chunked trailer are not merged into the header
        // (RFC 7230, section 4.1.2).
        if (headerDone_) return;
        request.headers.push_back({std::string(name), std::string(value)});
    }
    void on_header_impl(boost::beast::error_code&) override { headerDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
        // Already checked against the body limit by the parser.
        if (length) request.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code&) override {}

    bool headerDone_ = false;
};

// Sends `response` as the answer; HEAD gets the header alone, with the
// Content-Length a GET would have had (RFC 7231, section 4.3.2).
asio::awaitable<bool> send(Connection& c, Response response, unsigned version, bool keepAlive, bool head) {
    http::response<http::string_body> message;
    try {
        message.version(version);
        message.result(static_cast<unsigned>(response.status));
        message.reason(response.reason);
        for (const auto& h : response.headers) message.insert(h.name, h.value);
        message.set(http::field::date, currentHttpDate());
        if (statusHasBody(response.status)) {
            message.content_length(response.body.size());
            if (!head) message.body() = std::move(response.body);
        }
        message.keep_alive(keepAlive);
    } catch (const std::exception&) {
        // Not a status or a header that can be written: no answer at all
        // rather than a wrong one.
        co_return false;
    }
    c.watchdog.expireAfter(c.context.limits.writeTimeout);
    auto [ec, n] = co_await http::async_write(c.socket, message, useTuple);
    co_return !ec;
}

// The transport's own refusal of a request it could not take; the
// connection then closes. The client may still be sending, so its bytes are
// read and dropped for a moment first: closing with unread data would reset
// the connection and could destroy the answer before the client reads it
// (RFC 7230, section 6.6).
asio::awaitable<void> refuse(Connection& c, int status, const char* reason) {
    Response r;
    r.status = status;
    r.reason = reason;
    if (!co_await send(c, std::move(r), 11, false, false)) co_return;
    boost::system::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_send, ignored);
    c.watchdog.expireAfter(std::min<Clock::duration>(c.context.limits.readTimeout, std::chrono::seconds(2)));
    std::array<char, 16384> sink;
    for (;;) {
        auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink), useTuple);
        if (ec) co_return;
    }
}

// RFC 9112, section 3.2: an HTTP/1.1 request carries exactly one Host
// field, an HTTP/1.0 request at most one, and its value must be a host with
// an optional port (RFC 3986, section 3.2.2; empty is allowed).
bool hostIsValid(const Request& request, unsigned version) {
    std::size_t count = 0;
    for (const auto& h : request.headers) {
        if (!equalsIgnoringAsciiCase(h.name, "Host")) continue;
        ++count;
        for (char ch : h.value)
            if (!(ch >= 'a' && ch <= 'z') && !(ch >= 'A' && ch <= 'Z') && !(ch >= '0' && ch <= '9') &&
                std::string_view("-._~!$&'()*+,;=%:[]").find(ch) == std::string_view::npos)
                return false;
    }
    return count == 1 || (count == 0 && version < 11);
}

// A client that sends "Expect: 100-continue" may hold its body back until
// it hears that the server wants it (RFC 9110, section 10.1.1). HTTP/1.0
// has no interim answers, so there the field is ignored.
bool expectsContinue(const Request& request, unsigned version) {
    if (version < 11) return false;
    auto expect = request.header("Expect");
    return expect && equalsIgnoringAsciiCase(*expect, "100-continue");
}

// Reads the next request whole. The header comes first, so that a request
// refused by its header (a body over the limit by its Content-Length, a bad
// Host) is answered before its body is waited for, and a client that waits
// for "100 Continue" is told to send the body.
asio::awaitable<boost::beast::error_code> readRequest(Connection& c, RequestParser& parser) {
    auto [ec, n] = co_await http::async_read_header(c.socket, c.buffer, parser, useTuple);
    if (ec) co_return ec;
    // Refused with 400 like any other malformed header.
    if (!hostIsValid(parser.request, parser.version)) co_return http::error::bad_value;
    if (parser.is_done()) co_return ec;
    if (expectsContinue(parser.request, parser.version)) {
        http::response<http::empty_body> proceed{http::status::continue_, 11};
        auto [wec, wn] = co_await http::async_write(c.socket, proceed, useTuple);
        if (wec) co_return wec;
    }
    std::tie(ec, n) = co_await http::async_read(c.socket, c.buffer, parser, useTuple);
    co_return ec;
}

}  // namespace

asio::awaitable<void> serveHttp1(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    const ServerLimits& limits = c.context.limits;
    for (;;) {
        if (c.buffer.size() == 0) {
            // Waiting for the next request, the connection is idle (read
            // here rather than in a helper: its frame would be held by every
            // idle connection).
            c.setIdle(true);
            auto [ec, got] = co_await c.socket.async_read_some(c.buffer.prepare(4096), useTuple);
            c.setIdle(false);
            // Closed while idle to make room for a newcomer, the connection
            // may still be handed a request read just before: its answer
            // could not be sent, so it is not run.
            if (ec || !c.socket.is_open()) co_return;
            c.buffer.commit(got);
        }
        RequestParser parser;
        parser.header_limit(limits.headerLimit);
        parser.body_limit(limits.bodyLimit);
        auto ec = co_await readRequest(c, parser);
        if (ec) {
            if (ec == http::error::body_limit)
                co_await refuse(c, 413, "Payload Too Large");
            else if (ec == http::error::header_limit)
                co_await refuse(c, 431, "Request Header Fields Too Large");
            else if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
                     ec != http::error::partial_message)
                co_await refuse(c, 400, "Bad Request");
            co_return;
        }
        const auto arrival = Clock::now();
        const bool keepAlive = parser.keep_alive();
        const bool head = parser.request.method == "HEAD";
        const unsigned version = parser.version;

        c.watchdog.disarm();
        Response response;
        try {
            Dispatch dispatch = c.context.dispatcher(std::move(parser.request));
            if (auto* ready = std::get_if<Response>(&dispatch))
                response = std::move(*ready);
            else
                response = co_await asyncRunBlocking(*c.context.pool, std::move(std::get<BlockingWork>(dispatch)),
                                                     arrival, asio::use_awaitable);
        } catch (...) {
            // No answer could be made: this request ends alone, with its
            // connection, rather than with a made-up answer.
            co_return;
        }
        // Until written, the stop waits for it.
        OwedAnswer owed(c.home);
        if (!co_await send(c, std::move(response), version, keepAlive, head)) co_return;
        if (!keepAlive) {
            boost::system::error_code ignored;
            c.socket.shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
        c.watchdog.expireAfter(limits.readTimeout);
    }
}

}  // namespace torvaline::transport
