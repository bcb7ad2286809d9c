// HTTP/1.1 through Beast: keep-alive, pipelined requests answered in order.

#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cctype>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>

#include "server/transport/answer_making.hpp"
#include "server/transport/connection.hpp"
#include "server/answers/error_responses.hpp"
#include "server/answers/http_date.hpp"
#include "server/routing/request_target.hpp"

namespace torvaline::transport {
namespace {

namespace http = boost::beast::http;

// Bytes asked of the socket for a connection waiting for its next request;
// the read buffer is never bounded below it.
constexpr std::size_t kReadSize = 4096;

// Parses straight into the neutral Request: the method and target exactly as
// they arrived (a target in absolute form as its path and query), every
// header field in order, the body whole.
class RequestParser final : public http::basic_parser<true> {
public:
    // Parses what arrives in the connection's read buffer: what frames a
    // chunked body is measured there, since the callbacks see only parts.
    // A chunk-size line (the size and its extensions), the extensions of all
    // chunks together, and the trailer section (its field lines with their
    // line ends) may each take as many bytes as the header.
    explicit RequestParser(const Connection& c) : c_(c), extensionBudget_(c.context.limits.headerLimit) {
        header_limit(c.context.limits.headerLimit);
        body_limit(c.context.limits.bodyLimit);
    }

    Request request;
    unsigned version = 11;

    // A request line was taken: it sets the method, never empty.
    bool gotRequestLine() const { return !request.method.empty(); }

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int v, boost::beast::error_code& ec) override {
        // RFC 9112, section 3.2: a target in none of the four forms (say
        // "torvaline/g/x") is refused rather than guessed at.
        auto origin = isRequestTargetForm(method, target) ? originForm(target) : std::nullopt;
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
                       boost::beast::error_code& ec) override {
        // Fields of a chunked trailer are not merged into the header
        // (RFC 9112, section 7.1.2); their folds are refused where the
        // trailer section is measured.
        if (is_header_done()) return;
        if (folded(name, value)) {
            ec = http::error::bad_value;  // refused with 400
            return;
        }
        request.headers.push_back({std::string(name), std::string(value)});
    }
    // RFC 9112, section 5.2: a value folded over several lines (obs-fold)
    // is refused, whatever its length. The parser hands such a value
    // unfolded from a copy of its own, not where it was handed its bytes;
    // or, when nothing comes before the first fold, with the fold between
    // the colon and the value.
    bool folded(std::string_view name, std::string_view value) const {
        const std::string_view input = bufferedText(c_.buffer);
        const std::less_equal<const char*> atOrBefore;
        if (!atOrBefore(input.data(), value.data()) ||
            !atOrBefore(value.data() + value.size(), input.data() + input.size()))
            return true;
        const char* colon = name.data() + name.size();
        const std::string_view beforeValue(colon, static_cast<std::size_t>(value.data() - colon));
        return beforeValue.find('\r') != std::string_view::npos;
    }
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
        // Already checked against the body limit by the parser.
        if (length) request.body.reserve(static_cast<std::size_t>(*length));
    }
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    // Called once a chunk-size line is whole, and for the last chunk once
    // its trailer section is whole too: the line and the section lie in the
    // input, around `extensions`.
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override {
        // RFC 9112, section 7.1.1: the extensions of all chunks together are
        // bounded, like the header, and so is each line; the chunks
        // themselves may be many.
        if (extensions.size() > extensionBudget_) {
            ec = http::error::bad_chunk_extension;  // refused with 400
            return;
        }
        extensionBudget_ -= static_cast<std::uint32_t>(extensions.size());
        const std::string_view input = bufferedText(c_.buffer);
        const std::size_t limit = c_.context.limits.headerLimit;
        if (extensions.data() < input.data() || extensions.data() + extensions.size() > input.data() + input.size())
            return;  // not where the parser was handed its bytes
        const auto at = static_cast<std::size_t>(extensions.data() - input.data());
        // The size's digits lie right before the extensions, after the line
        // end before them or at the start of the input.
        std::size_t digits = 0;
        while (digits < at && std::isxdigit(static_cast<unsigned char>(input[at - digits - 1]))) ++digits;
        if (digits + extensions.size() > limit) {
            ec = http::error::bad_chunk;  // refused with 400
            return;
        }
        if (size != 0) return;
        // The trailer section runs from after this line's end up to the
        // empty line that ends the message (RFC 9112, section 7.1.2).
        const auto trailer = input.substr(at + extensions.size() + 2);
        std::size_t trailerBytes = 0;
        if (!trailer.starts_with("\r\n")) {
            const auto end = trailer.find("\r\n\r\n");
            trailerBytes = end == std::string_view::npos ? trailer.size() : end + 2;
        }
        if (trailerBytes > limit) {
            ec = http::error::header_limit;  // refused with 431
            return;
        }
        // A folded field line (RFC 9112, section 5.2) is refused here as in
        // the header; the parser would take a short fold and call a long
        // one too large.
        const auto lines = trailer.substr(0, trailerBytes);
        for (auto at = lines.find("\r\n"); at != std::string_view::npos; at = lines.find("\r\n", at + 2)) {
            if (at + 2 < lines.size() && (lines[at + 2] == ' ' || lines[at + 2] == '\t')) {
                ec = http::error::bad_value;  // refused with 400
                return;
            }
        }
    }
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override {
        request.body.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code&) override {}

    // Kept this small on purpose: the parser lives in the frame of every
    // connection reading a request.
    const Connection& c_;
    std::uint32_t extensionBudget_;
};

// Lays `response` out as `message`; throws when Beast refuses its status or
// one of its fields (a value past 65,533 bytes, say).
void layOut(http::response<http::string_body>& message, Response& response, unsigned version, bool keepAlive,
            bool head) {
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
}

// Sends `response` as the answer; HEAD gets the header alone, with the
// Content-Length a GET would have had (RFC 7231, section 4.3.2). `room`
// holds the answer's place in the answers' budget: an answer without a body
// to send holds nothing, and one with a body holds its room until its last
// byte is handed to the socket. A status or a field that Beast refuses
// gets the generic 500 in the answer's place.
asio::awaitable<bool> send(Connection& c, Response response, AnswerRoom& room, unsigned version, bool keepAlive,
                           bool head) {
    http::response<http::string_body> message;
    try {
        layOut(message, response, version, keepAlive, head);
    } catch (...) {
        if (unwindingIsForeign()) throw;
        // Not a status or a field that can be written: the generic 500 in
        // its place, rather than a wrong answer or none.
        Response failed = failureAnswer(std::current_exception());
        std::string().swap(response.body);
        room.reset();
        message = http::response<http::string_body>();
        layOut(message, failed, version, keepAlive, head);
    }
    if (message.body().empty()) {
        // Swapped, not assigned: assigning an empty string keeps the
        // buffer.
        std::string().swap(response.body);
        room.reset();
    }
    c.watchdog.expireAfter(c.context.limits.writeTimeout);
    // Written a piece at a time, each as much as the socket takes, so that
    // the pace at which the client takes its answer is known.
    http::serializer<false, http::string_body> serializer(message);
    c.setHolding(true);
    boost::beast::error_code ec;
    while (!ec && !serializer.is_done()) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await http::async_write_some(c.socket, serializer, useTuple);
        c.moved(n);
    }
    c.setHolding(false);
    room.reset();
    co_return !ec;
}

// The bounds of the lingering close (lingeringClose): a client silent for a
// moment, or still sending after a while, is closed on.
constexpr Clock::duration kLingerIdle = std::chrono::seconds(2);
constexpr Clock::duration kLingerTotal = std::chrono::seconds(10);

asio::awaitable<void> lingerAfterAnswer(const std::shared_ptr<Connection>& connection) {
    co_await lingeringClose(connection, std::min<Clock::duration>(connection->context.limits.readTimeout, kLingerIdle),
                            kLingerTotal);
}

// The transport's own refusal of a request it could not take; the
// connection then closes.
asio::awaitable<void> refuse(const std::shared_ptr<Connection>& connection, int status, const char* reason) {
    Connection& c = *connection;
    Response r;
    r.status = status;
    r.reason = reason;
    AnswerRoom none;
    if (!co_await send(c, std::move(r), none, 11, false, false)) co_return;
    co_await lingerAfterAnswer(connection);
}

// RFC 9112, section 3.2: an HTTP/1.1 request carries exactly one Host
// field, an HTTP/1.0 request at most one, and its value is a host with an
// optional port (empty is allowed).
bool hostIsValid(const Request& request, unsigned version) {
    std::size_t count = 0;
    for (const auto& h : request.headers) {
        if (!equalsIgnoringAsciiCase(h.name, "Host")) continue;
        if (++count > 1 || !isValidHostAndPort(h.value)) return false;
    }
    return count == 1 || (count == 0 && version < 11);
}

// Calls `each` with every element of the comma-separated lists in the fields
// named `name`, without surrounding whitespace; empty elements are skipped
// (RFC 9110, section 5.6.1).
template <class Each>
void forEachListElement(const Request& request, std::string_view name, Each each) {
    for (const auto& h : request.headers) {
        if (!equalsIgnoringAsciiCase(h.name, name)) continue;
        std::string_view rest = h.value;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            auto element = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            const auto first = element.find_first_not_of(" \t");
            if (first == std::string_view::npos) continue;
            element = element.substr(first, element.find_last_not_of(" \t") - first + 1);
            each(element);
        }
    }
}

struct Refusal {
    int status;
    const char* reason;
};

// How the body is framed when Transfer-Encoding is present, decided from the
// header before any of the body is read (RFC 9112, sections 6.1 and 6.3).
// Only chunked, applied once and last, says where the body ends: anything
// else leaves its length unknown, and reading on would take the body for
// the next request. `parsedAsChunked` is whether the parser frames the body
// as chunked; it must agree.
std::optional<Refusal> transferCodingRefusal(const Request& request, bool parsedAsChunked) {
    bool present = false;
    std::size_t codings = 0;
    std::size_t chunked = 0;
    bool lastIsChunked = false;
    for (const auto& h : request.headers)
        if (equalsIgnoringAsciiCase(h.name, "Transfer-Encoding")) present = true;
    if (!present) return std::nullopt;
    forEachListElement(request, "Transfer-Encoding", [&](std::string_view coding) {
        ++codings;
        lastIsChunked = equalsIgnoringAsciiCase(coding, "chunked");
        chunked += lastIsChunked;
    });
    if (!lastIsChunked || chunked != 1 || !parsedAsChunked) return Refusal{400, "Bad Request"};
    // A coding this server does not decode (RFC 9112, section 6.1).
    if (codings > 1) return Refusal{501, "Not Implemented"};
    return std::nullopt;
}

// Whether the client asked for the connection to end after this answer
// (RFC 9112, section 9.3): "close" among the Connection options wins over
// "keep-alive", and HTTP/1.0 persists only with "keep-alive". Decided from
// the header alone: a trailer field changes nothing (RFC 9112, section
// 7.1.2), while the parser's own keep_alive() reads trailer fields too.
// Proxy-Connection counts as Connection, as it does for the parser.
bool clientEndsConnection(const RequestParser& parser) {
    bool close = false;
    bool keepAlive = false;
    for (const char* name : {"Connection", "Proxy-Connection"}) {
        forEachListElement(parser.request, name, [&](std::string_view option) {
            close = close || equalsIgnoringAsciiCase(option, "close");
            keepAlive = keepAlive || equalsIgnoringAsciiCase(option, "keep-alive");
        });
    }
    return close || (parser.version < 11 && !keepAlive);
}

// A Transfer-Encoding in an HTTP/1.0 request means that its framing cannot
// be trusted for what follows: the connection ends after the answer,
// whatever the client asked (RFC 9112, section 6.1).
bool framingEndsConnection(const RequestParser& parser) {
    return parser.version < 11 && parser.request.header("Transfer-Encoding");
}

// A client that sends "Expect: 100-continue" may hold its body back until
// it hears that the server wants it (RFC 9110, section 10.1.1). HTTP/1.0
// has no interim answers, so there the field is ignored.
bool expectsContinue(const Request& request, unsigned version) {
    if (version < 11) return false;
    auto expect = request.header("Expect");
    return expect && equalsIgnoringAsciiCase(*expect, "100-continue");
}

struct ReadOutcome {
    boost::beast::error_code ec;
    std::optional<Refusal> refusal;  // refused by its header
};

// The parser said the header is past its limit; `unparsed` is what it had
// not taken, from the request line or from the first field it did not
// take.
Refusal headerLimitRefusal(std::string_view unparsed, bool gotRequestLine, std::size_t limit) {
    const auto end = unparsed.substr(0, limit).find("\r\n");
    if (!gotRequestLine) {
        // 414 only when the request line alone is over the limit: its
        // target is too long, not its fields (RFC 9112, section 3). The
        // parser leaves a request line that arrived in pieces until the
        // whole header is there, so it may not have taken one that fits.
        if (end == std::string_view::npos || end + 2 > limit) return Refusal{414, "URI Too Long"};
        return Refusal{431, "Request Header Fields Too Large"};
    }
    // The parser unfolds a folded value into a buffer of 4 KiB of its own
    // and calls a longer one past the header limit, however small the
    // header: it is refused as a shorter fold is (RFC 9112, section 5.2).
    if (end != std::string_view::npos && end + 2 < unparsed.size() &&
        (unparsed[end + 2] == ' ' || unparsed[end + 2] == '\t'))
        return Refusal{400, "Bad Request"};
    return Refusal{431, "Request Header Fields Too Large"};
}

// Where the chunk-size line the parser is waiting for ends in what is
// buffered, looked for only in the bytes that arrived since the last look.
class ChunkLine {
public:
    // Whether all the parser needs to take the line is buffered: the line
    // with its CRLF, and for the last chunk the trailer section up to the
    // empty line that ends it (RFC 9112, section 7.1). After a chunk's
    // data, `text` starts with the CRLF that ends it.
    bool whole(std::string_view text, bool afterData) {
        const std::size_t start = afterData ? 2 : 0;
        if (end_ == std::string_view::npos) {
            const auto cr = text.find('\r', std::max(looked_, start));
            if (cr == std::string_view::npos || cr + 1 == text.size()) {
                looked_ = cr == std::string_view::npos ? text.size() : cr;
                return false;
            }
            end_ = looked_ = cr;
            const auto line = text.substr(start, cr - start);
            const auto size = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
            last_ = !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
        }
        if (!last_) return true;
        if (text.find("\r\n\r\n", looked_) != std::string_view::npos) return true;
        // The empty line may begin in the last three bytes.
        looked_ = std::max(end_, text.size() - std::min<std::size_t>(text.size(), 3));
        return false;
    }
    // Whether the line's end has arrived.
    bool ended() const { return end_ != std::string_view::npos; }

private:
    std::size_t looked_ = 0;
    std::size_t end_ = std::string_view::npos;
    bool last_ = false;
};

// Reads the body as the parser frames it. Beast 1.81 parses a chunk-size
// line from its start each time it is handed more bytes once the line's
// end is among them: a quoted chunk extension left open runs on to the end
// of what is buffered, and the last chunk's line is parsed again until its
// trailer section has ended. So, once a line's end has arrived, the parser
// is handed nothing more until all it needs is there, and the work for a
// line grows with its length alone. A whole line the parser still cannot
// take has a quoted extension that runs past its end, and is refused.
asio::awaitable<boost::beast::error_code> readBody(Connection& c, RequestParser& parser) {
    ChunkLine line;
    bool afterData = false;
    for (;;) {
        if (!line.ended() || line.whole(bufferedText(c.buffer), afterData)) {
            const auto text = bufferedText(c.buffer);
            boost::beast::error_code ec;
            const auto used = parser.put(asio::buffer(text.data(), text.size()), ec);
            c.buffer.consume(used);
            if (used > 0) {
                line = ChunkLine();
                afterData = true;
            }
            if (parser.is_done()) co_return ec;
            if (ec == http::error::need_more) {
                if (line.whole(bufferedText(c.buffer), afterData)) co_return http::error::bad_chunk_extension;
            } else if (ec) {
                co_return ec;
            } else if (used > 0) {
                continue;
            }
        }
        // As Beast's own reads do: at most 64 KiB at a time, and an error
        // once the buffer is full.
        const auto room = boost::beast::read_size(c.buffer, 65536);
        if (room == 0) co_return http::error::buffer_overflow;
        auto [ec, n] = co_await c.socket.async_read_some(c.buffer.prepare(room), useTuple);
        c.buffer.commit(n);
        if (ec == asio::error::eof) {
            boost::beast::error_code end;
            parser.put_eof(end);  // a message cut short
            co_return end;
        }
        if (ec) co_return ec;
    }
}

// Reads the next request whole. The header comes first and decides, before
// any of the body is read: a request refused by its header (a body over the
// limit by its Content-Length, a bad Host, a framing that cannot be
// trusted) is answered without its body being waited for, and a client that
// waits for "100 Continue" is told to send the body.
asio::awaitable<ReadOutcome> readRequest(Connection& c, RequestParser& parser) {
    auto [ec, n] = co_await http::async_read_header(c.socket, c.buffer, parser, useTuple);
    if (ec == http::error::header_limit)
        co_return ReadOutcome{{}, headerLimitRefusal(bufferedText(c.buffer), parser.gotRequestLine(),
                                                     c.context.limits.headerLimit)};
    if (ec) co_return ReadOutcome{ec, std::nullopt};
    // The parser bounds what it holds unparsed, but takes the fields that
    // arrived whole before the end: a header that ended is held to the
    // limit here, from its request line's first byte through its empty line.
    if (n > c.context.limits.headerLimit) co_return ReadOutcome{{}, Refusal{431, "Request Header Fields Too Large"}};
    if (!hostIsValid(parser.request, parser.version)) co_return ReadOutcome{{}, Refusal{400, "Bad Request"}};
    if (auto refusal = transferCodingRefusal(parser.request, parser.chunked())) co_return ReadOutcome{{}, refusal};
    if (parser.is_done()) co_return ReadOutcome{};
    if (expectsContinue(parser.request, parser.version)) {
        http::response<http::empty_body> proceed{http::status::continue_, 11};
        auto [wec, wn] = co_await http::async_write(c.socket, proceed, useTuple);
        if (wec) co_return ReadOutcome{wec, std::nullopt};
    }
    co_return ReadOutcome{co_await readBody(c, parser), std::nullopt};
}

// RFC 9112, section 2.2: empty lines before a request line are ignored.
void dropLeadingEmptyLines(boost::beast::flat_buffer& buffer) {
    auto text = bufferedText(buffer);
    std::size_t n = 0;
    for (;;) {
        if (text.substr(n, 2) == "\r\n")
            n += 2;
        else if (text.substr(n, 1) == "\n")
            n += 1;
        else
            break;
    }
    buffer.consume(n);
}

// HTTP/1.2 to 1.9 are read as 1.1, the highest minor version of the major
// version this server speaks (RFC 9110, section 2.5); the parser takes 1.0
// and 1.1 alone, so the minor digit of a request line it refused for its
// version is made "1" and the line parsed again. True when it was changed.
// The line is in the buffer whole up to the version, nothing of it read yet.
bool readMinorVersionAsOne(boost::beast::flat_buffer& buffer) {
    auto text = bufferedText(buffer);
    // method SP request-target SP HTTP-version: neither holds a space.
    const auto first = text.find(' ');
    const auto second = first == std::string_view::npos ? first : text.find(' ', first + 1);
    if (second == std::string_view::npos) return false;
    const auto digit = second + 1 + std::string_view("HTTP/1.").size();
    if (text.substr(second + 1, digit - second - 1) != "HTTP/1." || digit >= text.size() || text[digit] < '2' ||
        text[digit] > '9')
        return false;
    static_cast<char*>(buffer.data().data())[digit] = '1';
    return true;
}

// The most the read buffer holds of one request. The parser takes a
// chunk-size line only once it is whole, and the last chunk's line only
// with the whole trailer section after it (RFC 9112, section 7.1): room for
// the line end before it, a line and a trailer section at the limit, and
// their line ends. A client that sends more than that of them is refused as
// soon as the buffer is full, not held however long it goes on; the header
// is refused by the parser well before, and the body passes through as it
// arrives.
std::size_t readBufferLimit(const ServerLimits& limits) {
    return std::max<std::size_t>(2 * std::size_t{limits.headerLimit} + 6, kReadSize);
}

// Whether the bytes left unparsed when the read buffer filled are a trailer
// section: the chunk line before them is whole, no longer than `lineLimit`,
// and gives the size zero. Anything else that fills it is a chunk-size line
// past its limit.
bool trailerSectionOverflowed(std::string_view unparsed, std::size_t lineLimit) {
    // The line break that ends the data of the chunk before, if any.
    if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
    const auto end = unparsed.find("\r\n");
    if (end == std::string_view::npos || end > lineLimit) return false;
    const auto line = unparsed.substr(0, end);
    const auto size = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
    return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

}  // namespace

asio::awaitable<void> serveHttp1(std::shared_ptr<Connection> connection) {
    Connection& c = *connection;
    c.buffer.max_size(readBufferLimit(c.context.limits));
    for (;;) {
        dropLeadingEmptyLines(c.buffer);
        if (c.buffer.size() == 0 || bufferedText(c.buffer) == "\r") {
            // Waiting for the next request, the connection is idle (read
            // here rather than in a helper: its frame would be held by every
            // idle connection).
            c.setIdle(true);
            auto [ec, got] = co_await c.socket.async_read_some(c.buffer.prepare(kReadSize - c.buffer.size()), useTuple);
            c.setIdle(false);
            // Closed while idle to make room for a newcomer, the connection
            // may still be handed a request read just before: its answer
            // could not be sent, so it is not run.
            if (ec || !c.socket.is_open()) co_return;
            c.buffer.commit(got);
            continue;
        }
        std::optional<RequestParser> parsing;
        ReadOutcome outcome;
        for (bool again = true; again;) {
            parsing.emplace(c);
            outcome = co_await readRequest(c, *parsing);
            again = outcome.ec == http::error::bad_version && readMinorVersionAsOne(c.buffer);
        }
        RequestParser& parser = *parsing;
        const auto& [ec, refusal] = outcome;
        if (refusal) {
            co_await refuse(connection, refusal->status, refusal->reason);
            co_return;
        }
        if (ec) {
            if (ec == http::error::body_limit)
                co_await refuse(connection, 413, "Payload Too Large");
            else if (ec == http::error::buffer_overflow &&
                     trailerSectionOverflowed(bufferedText(c.buffer), c.context.limits.headerLimit))
                // Held to the header's limit (RFC 9110, section 6.5).
                co_await refuse(connection, 431, "Request Header Fields Too Large");
            else if (ec == http::error::header_limit)
                co_await refuse(connection, 431, "Request Header Fields Too Large");
            else if (ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream &&
                     ec != http::error::partial_message)
                co_await refuse(connection, 400, "Bad Request");
            co_return;
        }
        const auto arrival = Clock::now();
        const bool clientEnds = clientEndsConnection(parser);
        const bool keepAlive = !clientEnds && !framingEndsConnection(parser);
        const bool head = parser.request.method == "HEAD";
        const unsigned version = parser.version;
        const std::string target = parser.request.target;

        c.watchdog.disarm();
        Response response;
        // Every answer holds its room in the answers' budget until written.
        AnswerRoom room;
        try {
            Dispatch dispatch = dispatchOrFail(c.context.dispatcher, std::move(parser.request));
            // (Not a conditional expression around the co_await: g++ 12
            // miscompiles that.)
            std::optional<MadeAnswer> made = answerAtOnce(c, dispatch);
            if (!made) made = co_await makeAnswer(c, std::move(dispatch), arrival, target);
            response = made->turnedAway ? noRoomAnswer() : std::move(made->response);
            room = std::move(made->room);
        } catch (...) {
            if (unwindingIsForeign()) throw;
            // Its room or its work failed in the transport's own hands: the
            // client still gets an answer.
            room.reset();
            response = failureAnswer(std::current_exception());
        }
        // Closed to make room, or by its watchdog, while its answer was
        // being made: there is nobody to send it to.
        if (!c.socket.is_open()) co_return;
        bool sent = false;
        {
            // Until written (not while the connection lingers after it), the
            // stop waits for it.
            OwedAnswer owed(c.home);
            sent = co_await send(c, std::move(response), room, version, keepAlive, head);
        }
        if (!sent) co_return;
        if (!keepAlive) {
            // A client that ended the connection itself sends nothing after
            // its request (RFC 9112, section 9.6): when nothing more has
            // arrived, there is nothing that could reset the connection, and
            // it closes at once. Otherwise it lingers.
            boost::system::error_code pending;
            if (clientEnds && c.buffer.size() == 0 && c.socket.available(pending) == 0 && !pending) {
                c.socket.shutdown(tcp::socket::shutdown_send, pending);
                co_return;
            }
            co_await lingerAfterAnswer(connection);
            co_return;
        }
        c.watchdog.expireAfter(c.context.limits.readTimeout);
    }
}

}  // namespace torvaline::transport
