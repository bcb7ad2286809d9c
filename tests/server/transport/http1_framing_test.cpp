// HTTP/1.1 message framing and connection handling over real sockets: a
// server in this process on a free port, with a stand-in dispatcher that
// records what it was handed. Each request under test is followed, in the
// same write, by a whole request for "/after": whether that one ran shows
// whether the server read the bytes of the first as a request of their own.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http_test_client.hpp"
#include "server/transport/server.hpp"

namespace torvaline {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawConnection;
namespace http = boost::beast::http;

// Asks for the connection to end after it, so that every exchange below
// ends with the server closing, whether "/after" ran or not.
const std::string after = "GET /after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

struct Outcome {
    std::string raw;              // every byte that arrived
    std::vector<Answer> answers;  // parsed from raw, in order
    bool closed = false;          // the server closed within the wait
};

// Reads until the server closes or `wait` passes; every answer that
// arrived, in order (the first one answering a HEAD when `head`).
Outcome readToEnd(RawConnection& connection, bool head = false, std::chrono::milliseconds wait = 5s) {
    Outcome out;
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::string more;
        try {
            more = connection.receiveSome(left);
        } catch (const std::runtime_error&) {
            break;
        }
        if (more.empty()) {
            out.closed = true;
            break;
        }
        out.raw += more;
    }
    std::string_view rest = out.raw;
    while (!rest.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.skip(head && out.answers.empty());
        boost::beast::error_code ec;
        auto used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (ec || !parser.is_done()) break;
        rest.remove_prefix(used);
        out.answers.push_back(testing::answerOf(parser.release()));
    }
    return out;
}

std::vector<int> statuses(const Outcome& o) {
    std::vector<int> out;
    for (const auto& a : o.answers) out.push_back(a.status);
    return out;
}

class Http1FramingTest : public ::testing::Test {
protected:
    // A header limit of 4096 bytes unless said otherwise.
    explicit Http1FramingTest(std::uint32_t headerLimit = 4096) : headerLimit_(headerLimit) {}

    void SetUp() override {
        ServerLimits limits;
        limits.headerLimit = headerLimit_;
        limits.bodyLimit = 4096;
        limits.readTimeout = 2s;
        limits.writeTimeout = 10s;
        limits.networkThreads = 2;
        limits.blockingThreads = 2;
        server_ = std::make_unique<Server>([this](Request r) { return standIn(std::move(r)); }, limits);
        server_->listen(0);
        server_->start();
    }

    std::uint16_t port() const { return server_->port(); }

    std::vector<std::string> targetsSeen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    bool afterRan() {
        auto seen = targetsSeen();
        return std::find(seen.begin(), seen.end(), "/after") != seen.end();
    }

    // Sends `bytes` in one write and reads every answer until the server
    // closes.
    Outcome exchange(std::string_view bytes, bool head = false) {
        RawConnection connection(port());
        connection.send(bytes);
        return readToEnd(connection, head);
    }

    Dispatch standIn(Request request) {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(request.target);
        }
        if (request.target == "/big") return Response{200, "OK", {}, std::string(bigSize, 'b')};
        return Response{200, "OK", {{"Content-Type", "text/plain"}}, request.method + " " + request.body};
    }

    // Sends `pieces` one write each, `pause` apart, then reads every answer
    // until the server closes.
    Outcome exchangeInPieces(const std::vector<std::string>& pieces, std::chrono::milliseconds pause = 50ms) {
        RawConnection connection(port());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // Long enough for the server to have read what came before on
            // its own; were it not, the case is only read in fewer pieces.
            if (i > 0) std::this_thread::sleep_for(pause);
            try {
                connection.send(pieces[i]);
            } catch (const std::runtime_error&) {
                break;  // closed on after an answer; the rest is not wanted
            }
        }
        return readToEnd(connection);
    }

    void forgetTargets() {
        std::lock_guard lock(mutex_);
        seen_.clear();
    }

    static constexpr std::size_t bigSize = 4 * 1024 * 1024;
    std::uint32_t headerLimit_;
    std::mutex mutex_;
    std::vector<std::string> seen_;
    std::unique_ptr<Server> server_;
};

// RFC 9112, sections 6.1 and 6.3: only a Transfer-Encoding whose one and
// final coding is chunked frames a body; any other is refused from the
// header alone and the connection closed, so that nothing of the body is
// ever read as a request. Each case here would, if its body were framed
// another way, leave "/after" to be read as the next request.
TEST_F(Http1FramingTest, ABodyWhoseLengthCannotBeKnownIsRefusedAndNothingAfterItRuns) {
    struct Case {
        std::string request;  // followed by `after`
        int status;
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
    const std::string hiddenInChunk = "0\r\n\r\n";
    const Case cases[] = {
        // The final coding is not chunked: the parser would take the
        // request for one without a body.
        {"GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {"GET /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity\r\n\r\n", 400},
        {"HEAD /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
        {post + "Transfer-Encoding: xchunked\r\n\r\n", 400},
        {post + "Transfer-Encoding: chunked;x=1\r\n\r\n" + hiddenInChunk, 400},
        {post + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {post + "Transfer-Encoding:\r\n\r\n", 400},
        {post + "Transfer-Encoding: ,\r\n\r\n", 400},
        // Chunked twice.
        {post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + hiddenInChunk, 400},
        {post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenInChunk, 400},
        // With a Content-Length, in either order, that would frame it
        // otherwise.
        {post + "Transfer-Encoding: chunked, chunked\r\nContent-Length: 4\r\n\r\n" + hiddenInChunk, 400},
        {post + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n" + hiddenInChunk, 400},
        {post + "Transfer-Encoding:\r\nContent-Length: 4\r\n\r\n" + hiddenInChunk, 400},
        {post + "Content-Length: 4\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + hiddenInChunk, 400},
        {post + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n" + hiddenInChunk, 400},
        {post + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenInChunk, 400},
        // Chunked last, but over a coding this server does not decode.
        {post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + hiddenInChunk, 501},
        {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + hiddenInChunk, 501},
    };
    for (const auto& c : cases) {
        const bool head = c.request.starts_with("HEAD");
        auto o = exchange(c.request + after, head);
        EXPECT_EQ(statuses(o), std::vector<int>{c.status}) << c.request;
        EXPECT_TRUE(o.closed) << c.request;
        if (!o.answers.empty()) {
            EXPECT_EQ(o.answers[0].header("Connection"), "close") << c.request;
        }
    }
    EXPECT_FALSE(afterRan()) << "a request after a refused framing ran";
    EXPECT_TRUE(targetsSeen().empty()) << "a request with a refused framing was dispatched";
}

// The same fixture with framings that are sound: each request is answered
// and the one after it runs, which shows that the cases above prove
// something.
TEST_F(Http1FramingTest, SoundFramingsAreAnsweredAndTheNextRequestRuns) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
    const std::string requests[] = {
        post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        post + "Transfer-Encoding: CHUNKED\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        post + "Transfer-Encoding: , chunked ,\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        post + "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        post + "Content-Length: 3\r\n\r\nabc",
    };
    for (const auto& r : requests) {
        auto o = exchange(r + after);
        EXPECT_EQ(statuses(o), (std::vector<int>{200, 200})) << r;
        if (!o.answers.empty()) {
            EXPECT_EQ(o.answers[0].body, "POST abc") << r;
        }
        EXPECT_TRUE(o.closed) << r;
    }
    EXPECT_EQ(targetsSeen().size(), 2 * std::size(requests));
}

// RFC 9112, section 6.1: a Transfer-Encoding in an HTTP/1.0 request makes
// its framing untrustworthy for what follows: the request is answered and
// the connection then closes, whatever Connection says. RFC 9112, section
// 9.3: "close" among the Connection options wins over "keep-alive".
TEST_F(Http1FramingTest, TheConnectionClosesAfterTheAnswerWhenTheClientOrTheFramingSaysSo) {
    struct Case {
        std::string request;
        bool afterRuns;
    };
    const Case cases[] = {
        {"POST /echo HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         false},
        {"GET /echo HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false},
        {"GET /echo HTTP/1.0\r\nConnection: close, keep-alive\r\n\r\n", false},
        {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},
        {"GET /echo HTTP/1.0\r\nConnection: Keep-Alive,CLOSE\r\n\r\n", false},
        {"GET /echo HTTP/1.1\r\nHost: t\r\nConnection: keep-alive, close\r\n\r\n", false},
        {"GET /echo HTTP/1.0\r\n\r\n", false},
        {"GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
        {"GET /echo HTTP/1.1\r\nHost: t\r\nConnection: keep-alive, x-closed\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex_);
            seen_.clear();
        }
        auto o = exchange(c.request + after);
        ASSERT_FALSE(o.answers.empty()) << c.request;
        EXPECT_EQ(o.answers[0].status, 200) << c.request;
        // An HTTP/1.0 answer without "keep-alive" says close.
        if (!c.afterRuns) {
            EXPECT_NE(o.answers[0].header("Connection"), "keep-alive") << c.request;
        }
        EXPECT_EQ(o.answers.size(), c.afterRuns ? 2u : 1u) << c.request;
        EXPECT_EQ(afterRan(), c.afterRuns) << c.request;
        EXPECT_TRUE(o.closed) << c.request;
    }
}

// RFC 9112, section 3.2 and RFC 3986, section 3.2.2: Host is a host with an
// optional port of digits; anything else is refused before dispatch.
TEST_F(Http1FramingTest, AHostThatIsNotAHostWithAPortIsRefused) {
    struct Case {
        std::string_view host;
        int status;
    };
    const Case cases[] = {
        {"a:b", 400},     {"a:80:80", 400},    {"[::1", 400},        {"]", 400},
        {"a%zz", 400},    {"%", 400},          {"[::1]x", 400},      {"[fe80::1%25lo]", 400},
        {"t", 200},       {"t:8080", 200},     {"[::1]:8080", 200},  {"", 200},
        {"a%20b", 200},   {"127.0.0.1", 200},  {"[v1.x]", 200},      {"t:", 200},
    };
    for (const auto& c : cases) {
        auto o = exchange("GET /echo HTTP/1.1\r\nHost: " + std::string(c.host) + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(statuses(o), std::vector<int>{c.status}) << c.host;
        EXPECT_TRUE(o.closed) << c.host;
    }
}

// The request line: the forms of its target (RFC 9112, section 3.2), its
// length (section 3), its version (RFC 9110, section 2.5) and the empty
// lines that may come before it (RFC 9112, section 2.2).
TEST_F(Http1FramingTest, RequestLinesAreReadAsTheProtocolSays) {
    struct Case {
        std::string request;  // followed by `after`
        std::vector<int> statuses;
        std::string_view dispatched;  // the target the first request reached; empty when refused
    };
    const Case cases[] = {
        {"GET echo HTTP/1.1\r\nHost: t\r\n\r\n", {400}, ""},
        {"GET torvaline/g/x HTTP/1.1\r\nHost: t\r\n\r\n", {400}, ""},
        {"GET t:80 HTTP/1.1\r\nHost: t\r\n\r\n", {200, 200}, "t:80"},  // absolute form, scheme "t"
        {"GET [::1]:80 HTTP/1.1\r\nHost: t\r\n\r\n", {400}, ""},
        {"CONNECT t:443 HTTP/1.1\r\nHost: t:443\r\n\r\n", {200, 200}, "t:443"},
        {"CONNECT t HTTP/1.1\r\nHost: t\r\n\r\n", {400}, ""},
        {"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", {200, 200}, "*"},
        {"GET /echo?" + std::string(5000, 'q') + " HTTP/1.1\r\nHost: t\r\n\r\n", {414}, ""},
        {"GET /echo HTTP/1.1\r\nHost: t\r\nX-Long: " + std::string(5000, 'q') + "\r\n\r\n", {431}, ""},
        {"GET /echo HTTP/1.2\r\nHost: t\r\n\r\n", {200, 200}, "/echo"},
        {"GET /echo HTTP/1.9\r\nHost: t\r\n\r\n", {200, 200}, "/echo"},
        {"GET /echo HTTP/1.1x\r\nHost: t\r\n\r\n", {400}, ""},
        {"GET /echo HTTP/1.2x\r\nHost: t\r\n\r\n", {400}, ""},
        {"GET /echo HTTP/2.0\r\nHost: t\r\n\r\n", {400}, ""},
        {"GET /echo HTTP/0.9\r\nHost: t\r\n\r\n", {400}, ""},
        {"\r\nGET /echo HTTP/1.1\r\nHost: t\r\n\r\n", {200, 200}, "/echo"},
        {"\r\n\r\n\nGET /echo HTTP/1.1\r\nHost: t\r\n\r\n\r\n", {200, 200}, "/echo"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex_);
            seen_.clear();
        }
        auto o = exchange(c.request + after);
        const auto label = c.request.substr(0, 40);
        EXPECT_EQ(statuses(o), c.statuses) << label;
        EXPECT_TRUE(o.closed) << label;
        auto seen = targetsSeen();
        if (c.dispatched.empty())
            EXPECT_TRUE(seen.empty()) << label;
        else
            EXPECT_EQ(seen.front(), c.dispatched) << label;
        // Every answer speaks HTTP/1.1, whichever 1.x the request spoke.
        EXPECT_TRUE(o.raw.starts_with("HTTP/1.1 ")) << label;
    }
}

// Sends `start`, then `filler` over and over, up to `total` bytes in all,
// for as long as the server sends nothing back; then ends its sending side
// and reads what the server answered until it closes. `sent` says how far
// the client got.
struct Flood {
    Outcome outcome;
    std::size_t sent = 0;
};
Flood floodUntilAnswered(std::uint16_t port, const std::string& start, const std::string& filler,
                         std::size_t total) {
    RawConnection connection(port);
    connection.send(start);
    Flood flood;
    flood.sent = start.size();
    std::size_t offset = 0;  // into filler
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (flood.sent < total && std::chrono::steady_clock::now() < until) {
        pollfd p{connection.fd(), POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 1000) < 0) break;
        if (p.revents & (POLLIN | POLLERR | POLLHUP)) break;
        if (!(p.revents & POLLOUT)) continue;
        const auto n = ::send(connection.fd(), filler.data() + offset, filler.size() - offset,
                              MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) continue;
        flood.sent += static_cast<std::size_t>(n);
        offset = (offset + static_cast<std::size_t>(n)) % filler.size();
    }
    ::shutdown(connection.fd(), SHUT_WR);
    flood.outcome = readToEnd(connection, false, 10s);
    return flood;
}

// RFC 9112, section 7.1: what frames a chunked body (the chunk-size lines,
// their extensions, the trailer section) is held to the header's limit, and
// a client that goes past it is answered at once, while it is still
// sending, rather than buffered for as long as it goes on.
TEST_F(Http1FramingTest, ChunkFramingPastTheHeaderLimitIsRefusedWhileItIsStillArriving) {
    struct Case {
        std::string_view shape;
        std::string body;    // after the header
        std::string filler;  // repeated after the body
        int status;
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const Case cases[] = {
        {"one endless chunk extension", "5;a=", std::string(65536, 'x'), 400},
        {"endless leading zeros in a chunk size", "", std::string(65536, '0'), 400},
        {"small chunks whose extensions add up", "",
         "1;a=" + std::string(1000, 'x') + "\r\nb\r\n", 400},
        {"endless trailer lines", "3\r\nabc\r\n0\r\n", "X-Trailer: some value\r\n", 431},
        {"one endless trailer field", "0\r\nX-Trailer: ", std::string(65536, 'x'), 431},
    };
    constexpr std::size_t total = 64 * 1024 * 1024;
    for (const auto& c : cases) {
        auto flood = floodUntilAnswered(port(), post + c.body, c.filler, total);
        EXPECT_LT(flood.sent, total) << c.shape << ": answered only once all was sent";
        EXPECT_EQ(statuses(flood.outcome), std::vector<int>{c.status}) << c.shape;
        EXPECT_TRUE(flood.outcome.closed) << c.shape;
    }
    EXPECT_TRUE(targetsSeen().empty()) << "a refused request was dispatched";
}

// Up to the bound, the same framing is served, and the request after it
// runs.
TEST_F(Http1FramingTest, ChunkFramingUpToTheHeaderLimitIsServed) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Four chunks whose extensions, ";a=" and their value, add up to the
    // header limit (4096 here), and one byte more.
    auto fourChunks = [](std::size_t lastExtra) {
        std::string body;
        for (int i = 0; i < 4; ++i)
            body += "1;a=" + std::string(1021 + (i == 3 ? lastExtra : 0), 'x') + "\r\n" + "abcd"[i] + "\r\n";
        return body + "0\r\n\r\n";
    };
    struct Case {
        std::string_view shape;
        std::string body;
        std::vector<int> statuses;
    };
    const Case cases[] = {
        {"extensions at the limit", fourChunks(0), {200, 200}},
        {"extensions one byte past it", fourChunks(1), {400}},
        {"a trailer section just under it", "4\r\nabcd\r\n0\r\nX-T: " + std::string(4000, 'x') + "\r\n\r\n",
         {200, 200}},
        {"a long run of leading zeros", std::string(4000, '0') + "4\r\nabcd\r\n0\r\n\r\n", {200, 200}},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex_);
            seen_.clear();
        }
        auto o = exchange(post + c.body + after);
        EXPECT_EQ(statuses(o), c.statuses) << c.shape;
        if (c.statuses.size() == 2) {
            EXPECT_EQ(o.answers[0].body, "POST abcd") << c.shape;
            EXPECT_TRUE(afterRan()) << c.shape;
        }
        EXPECT_TRUE(o.closed) << c.shape;
    }
}

// Field lines of `fieldSize` bytes each (the last one shorter) that take
// exactly `bytes`, line ends included.
std::string fieldLines(std::size_t bytes, std::size_t fieldSize) {
    std::string lines;
    while (lines.size() < bytes) {
        const std::size_t size = std::min(fieldSize, bytes - lines.size());
        // "X: " and CRLF around a value of at least one byte; a remainder
        // too short for that is spread over the line before.
        if (size < 6) {
            lines.insert(lines.size() - 2, size, 'v');
            break;
        }
        lines += "X: " + std::string(size - 5, 'v') + "\r\n";
    }
    return lines;
}

// The header is counted from the request line's first byte through the
// empty line that ends it, and the trailer section as its field lines with
// their line ends: each may take exactly the header limit (4096 here),
// however its fields are cut and its bytes arrive.
TEST_F(Http1FramingTest, HeaderAndTrailerLimitsCountEveryByteExactly) {
    const std::string requestLine = "GET /echo HTTP/1.1\r\nHost: t\r\n";
    const auto header = [&](std::size_t bytes, std::size_t fieldSize) {
        return requestLine + fieldLines(bytes - requestLine.size() - 2, fieldSize) + "\r\n";
    };
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const auto trailer = [&](std::string lastChunk, std::size_t bytes, std::size_t fieldSize) {
        return post + "4\r\nabcd\r\n" + lastChunk + "\r\n" + fieldLines(bytes, fieldSize) + "\r\n";
    };
    const std::string longLastChunk = "0;e=" + std::string(4092, 'x');
    struct Case {
        std::string shape;
        std::string request;
        int status;
    };
    std::vector<Case> cases;
    for (std::size_t fieldSize : {100u, 4096u}) {
        const std::string fields = fieldSize == 100 ? ", fields of 100 bytes" : ", one field";
        cases.push_back({"a header of 4096 bytes" + fields, header(4096, fieldSize), 200});
        cases.push_back({"a header of 4097 bytes" + fields, header(4097, fieldSize), 431});
        cases.push_back({"a trailer section of 4096 bytes" + fields, trailer("0", 4096, fieldSize), 200});
        cases.push_back({"a trailer section of 4097 bytes" + fields, trailer("0", 4097, fieldSize), 431});
    }
    cases.push_back({"a last chunk line of 4096 bytes, then a trailer section of 4096",
                     trailer(longLastChunk, 4096, 100), 200});
    cases.push_back({"a last chunk line of 4096 bytes, then a trailer section of 4097",
                     trailer(longLastChunk, 4097, 100), 431});
    cases.push_back({"a chunk-size line of 4096 digits", post + std::string(4095, '0') + "4\r\nabcd\r\n0\r\n\r\n", 200});
    cases.push_back({"a chunk-size line of 4097 digits", post + std::string(4096, '0') + "4\r\nabcd\r\n0\r\n\r\n", 400});
    cases.push_back({"a last chunk line of 4097 zeros", post + "4\r\nabcd\r\n" + std::string(4097, '0') + "\r\n\r\n", 400});

    for (const auto& c : cases) {
        // In one write, and cut after its first 1,000 bytes, so that the
        // server may take the fields before the cut on their own.
        for (bool cut : {false, true}) {
            {
                std::lock_guard lock(mutex_);
                seen_.clear();
            }
            RawConnection connection(port());
            if (cut) {
                connection.send(std::string_view(c.request).substr(0, 1000));
                std::this_thread::sleep_for(50ms);
                connection.send(c.request.substr(1000) + after);
            } else {
                connection.send(c.request + after);
            }
            auto o = readToEnd(connection);
            const auto expected = c.status == 200 ? std::vector<int>{200, 200} : std::vector<int>{c.status};
            EXPECT_EQ(statuses(o), expected) << c.shape << (cut ? ", cut" : "");
            EXPECT_EQ(afterRan(), c.status == 200) << c.shape << (cut ? ", cut" : "");
        }
    }
}

// A slow network may hand over a body in any pieces: here an empty chunked
// body, whose first chunk is its last, with its line ends read apart.
TEST_F(Http1FramingTest, AnEmptyChunkedBodyIsServedHoweverItsBytesAreSplit) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::vector<std::vector<std::string>> splits = {
        {"0\r\n\r\n"},
        {"0\r\n", "\r\n"},
        {"0\r\n", "\r", "\n"},
        {"0\r", "\n\r", "\n"},
        {"0", "\r\n\r", "\n"},
    };
    for (const auto& pieces : splits) {
        std::string shape;
        for (const auto& p : pieces) shape += (shape.empty() ? "" : " | ") + ::testing::PrintToString(p);
        RawConnection connection(port());
        connection.send(post);
        for (const auto& p : pieces) {
            // Long enough for the server to have read what came before on
            // its own; were it not, the case is only read in fewer pieces.
            std::this_thread::sleep_for(50ms);
            connection.send(p);
        }
        std::this_thread::sleep_for(50ms);
        connection.send(after);
        auto o = readToEnd(connection);
        EXPECT_EQ(statuses(o), (std::vector<int>{200, 200})) << shape;
        if (!o.answers.empty()) {
            EXPECT_EQ(o.answers[0].body, "POST ") << shape;
        }
    }
}

// `bytes` cut at each of `cuts` (offsets into it, in order; those past its
// end are left out).
std::vector<std::string> cutAt(const std::string& bytes, const std::vector<std::size_t>& cuts) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (auto at : cuts) {
        if (at <= from || at >= bytes.size()) continue;
        pieces.push_back(bytes.substr(from, at - from));
        from = at;
    }
    pieces.push_back(bytes.substr(from));
    return pieces;
}

// 414 only when the request line alone is past the header limit (RFC 9112,
// section 3); a header past it by its fields is 431, however the request
// line's bytes arrive: the parser leaves a request line that came in pieces
// until the whole header is there.
TEST_F(Http1FramingTest, OnlyARequestLinePastTheLimitIs414HoweverItsBytesArrive) {
    // A request line of `lineBytes` (its CRLF included) and fields that take
    // the header to `headerBytes`.
    const auto request = [](std::size_t lineBytes, std::size_t headerBytes) {
        const std::string end = " HTTP/1.1\r\n";
        std::string line = "GET /echo?";
        line += std::string(lineBytes - line.size() - end.size(), 'q') + end;
        return line + "Host: t\r\n" + fieldLines(headerBytes - line.size() - 9 - 2, 1000) + "\r\n";
    };
    struct Case {
        std::string shape;
        std::size_t lineBytes;
        std::size_t headerBytes;
        int status;
    };
    const Case cases[] = {
        {"a short request line, a header of 4097 bytes", 30, 4097, 431},
        {"a short request line, a header of 8000 bytes", 30, 8000, 431},
        {"a request line of 4000 bytes, a header of 4097", 4000, 4097, 431},
        {"a request line of 4096 bytes, a header of 5000", 4096, 5000, 431},
        {"a request line of 4097 bytes", 4097, 5000, 414},
        {"a request line of 6000 bytes", 6000, 7000, 414},
    };
    for (const auto& c : cases) {
        const auto bytes = request(c.lineBytes, c.headerBytes);
        // Whole; cut inside the request line, before and after its LF; cut
        // among the fields.
        const std::vector<std::vector<std::size_t>> splits = {
            {}, {10}, {10, c.lineBytes - 1}, {c.lineBytes - 1}, {c.lineBytes}, {c.lineBytes + 500}, {3, 9, 2000}};
        for (const auto& cuts : splits) {
            const auto label = c.shape + ", cut at " + ::testing::PrintToString(cuts);
            auto o = exchangeInPieces(cutAt(bytes, cuts));
            EXPECT_EQ(statuses(o), std::vector<int>{c.status}) << label;
            EXPECT_TRUE(o.closed) << label;
        }
    }
    EXPECT_TRUE(targetsSeen().empty()) << "a refused request was dispatched";
}

// RFC 9112, section 7.1.2: a trailer field is not merged into the header,
// and whether the connection persists comes from the header alone, so a
// "Connection: close" in the trailer section closes nothing.
TEST_F(Http1FramingTest, ATrailerFieldDoesNotEndTheConnection) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string trailers[] = {
        "Connection: close\r\n",
        "Proxy-Connection: close\r\n",
        "X-Before: 1\r\nConnection: keep-alive, close\r\nX-After: 2\r\n",
    };
    for (const auto& trailer : trailers) {
        forgetTargets();
        auto o = exchange(post + "3\r\nabc\r\n0\r\n" + trailer + "\r\n" + after);
        ASSERT_EQ(statuses(o), (std::vector<int>{200, 200})) << trailer;
        EXPECT_EQ(o.answers[0].body, "POST abc") << trailer;
        EXPECT_EQ(o.answers[0].header("Connection"), std::nullopt) << trailer;
        EXPECT_TRUE(afterRan()) << trailer;
    }
    // The same field in the header does end it.
    auto o = exchange("POST /echo HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n0\r\n\r\n" +
                      after);
    EXPECT_EQ(statuses(o), std::vector<int>{200});
}

// RFC 9112, section 5.2: a field value folded over several lines (obs-fold)
// is refused with 400, whatever its length and wherever it is (the parser
// alone would take a fold of up to 4 KiB and call a longer one past the
// header limit). Here the header limit is 64 KiB.
class Http1FoldTest : public Http1FramingTest {
protected:
    Http1FoldTest() : Http1FramingTest(65536) {}
};

TEST_F(Http1FoldTest, AFoldedValueIsRefusedWith400WhateverItsLength) {
    const std::string get = "GET /echo HTTP/1.1\r\nHost: t\r\n";
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n";
    // Fields that take a header with a fold of 4,100 bytes to 60 KiB.
    const std::string filler = "Y: " + std::string(60 * 1024 - 4200, 'y') + "\r\n";
    struct Case {
        std::string shape;
        std::string request;  // followed by `after`
        std::size_t cut;      // where it is also cut in two
        int status;
    };
    const Case cases[] = {
        {"a short fold", get + "X: a\r\n bbbb\r\n\r\n", get.size() + 6, 400},
        {"a fold with a tab", get + "X: a\r\n\tbbbb\r\n\r\n", get.size() + 6, 400},
        {"a fold after an empty start", get + "X:\r\n bbbb\r\n\r\n", get.size() + 4, 400},
        {"a fold of an empty line", get + "X: a\r\n \r\n\r\n", get.size() + 6, 400},
        {"a fold of 4,100 bytes", get + "X: a\r\n " + std::string(4100, 'b') + "\r\n\r\n", get.size() + 6, 400},
        {"a fold of 4,100 bytes in a 60 KiB header",
         get + "X: a\r\n " + std::string(4100, 'b') + "\r\n" + filler + "\r\n", get.size() + 5000, 400},
        {"a fold of 4,100 bytes after 60 KiB of fields",
         get + filler + "X: a\r\n " + std::string(4100, 'b') + "\r\n\r\n", get.size() + 1000, 400},
        {"a short fold in the trailer section", post + "X: a\r\n bbbb\r\n\r\n", post.size() + 6, 400},
        {"a fold of 4,100 bytes in the trailer section", post + "X: a\r\n " + std::string(4100, 'b') + "\r\n\r\n",
         post.size() + 6, 400},
        // Spaces and tabs within a value, and long values, fold nothing.
        {"spaces and tabs within a value", get + "X: a \t b\r\n\r\n", get.size() + 6, 200},
        {"a 60 KiB header", get + filler + "X: " + std::string(4100, 'b') + "\r\n\r\n", get.size() + 1000, 200},
        {"a trailer field of 4,100 bytes", post + "X: " + std::string(4100, 'b') + "\r\n\r\n", post.size() + 6, 200},
    };
    for (const auto& c : cases) {
        for (bool cut : {false, true}) {
            forgetTargets();
            const auto label = c.shape + (cut ? ", cut" : "");
            auto o = cut ? exchangeInPieces({c.request.substr(0, c.cut), c.request.substr(c.cut) + after})
                         : exchange(c.request + after);
            const auto expected = c.status == 200 ? std::vector<int>{200, 200} : std::vector<int>{c.status};
            EXPECT_EQ(statuses(o), expected) << label;
            EXPECT_EQ(afterRan(), c.status == 200) << label;
            EXPECT_TRUE(o.closed) << label;
        }
    }
}

// The parser is handed a chunk-size line once its end has arrived (and the
// last chunk's line once its trailer section has ended too), so that a line
// is parsed once however its bytes arrive: the answers are those of the
// line sent whole, cut anywhere. A line that is whole but whose quoted
// extension runs past its end can never be taken, and is refused at once.
TEST_F(Http1FramingTest, ChunkLinesGetTheSameAnswerHoweverTheyAreCut) {
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
    struct Case {
        std::string shape;
        std::string body;
        std::vector<int> statuses;  // followed by `after`
    };
    const Case cases[] = {
        {"quoted extensions", "2;a=\"x;\\\"y\" ; b=c\r\nab\r\n2;q=\"\"\r\ncd\r\n0;z=\"w\"\r\nT: v\r\n\r\n",
         {200, 200}},
        {"a long last chunk line, then a trailer",
         "4\r\nabcd\r\n0;e=" + std::string(3000, 'x') + "\r\nT: v\r\nU: w\r\n\r\n", {200, 200}},
        {"a line with a bare CR", "4\rx\r\nabcd\r\n0\r\n\r\n", {400}},
        {"chunk data without its CRLF", "2\r\nabcd\r\n0\r\n\r\n", {400}},
        {"a chunk size that is not one", "x\r\nabcd\r\n0\r\n\r\n", {400}},
    };
    for (const auto& c : cases) {
        const auto bytes = post + c.body + after;
        // Whole, then cut after each of the body's first 24 bytes, a short
        // moment apart so that the whole request still arrives well within
        // the read timeout.
        std::vector<std::size_t> everyByte;
        for (std::size_t at = post.size() + 1; at < post.size() + c.body.size() && everyByte.size() < 24; ++at)
            everyByte.push_back(at);
        for (const auto& cuts : {std::vector<std::size_t>{}, everyByte}) {
            forgetTargets();
            const auto label = c.shape + (cuts.empty() ? "" : ", cut after every byte");
            auto o = exchangeInPieces(cutAt(bytes, cuts), 10ms);
            EXPECT_EQ(statuses(o), c.statuses) << label;
            if (c.statuses.size() == 2 && o.answers.size() == 2) {
                EXPECT_EQ(o.answers[0].body, "POST abcd") << label;
            }
            EXPECT_TRUE(o.closed) << label;
        }
    }
    // A quoted extension left open: refused as soon as the line has ended,
    // while the client is still sending, whether it is the last chunk's or
    // not.
    for (std::string line : {"1;a=\"\r\nx", "0;a=\"b\r\nT: v\r\n\r\n"}) {
        RawConnection connection(port());
        connection.send(post + line);
        std::string got;
        try {
            got = connection.receiveSome();
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << line;
    }
    EXPECT_TRUE(targetsSeen().empty() || targetsSeen() == std::vector<std::string>{"/after"});
}

// RFC 9112, section 9.6: when the server closes after an answer while the
// client has sent more than was read, closing at once would reset the
// connection, and the reset destroys whatever of the answer the client had
// not read yet. Here the client reads through a small receive buffer, so
// most of a large answer is still on its way when the server is done.
TEST_F(Http1FramingTest, ALargeAnswerArrivesWholeWhenTheServerClosesWithRequestsUnread) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int small = 8192;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::string bytes = "GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    while (bytes.size() < 15 * 1024) bytes += "GET /echo HTTP/1.1\r\nHost: t\r\n\r\n";
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));

    std::string received;
    bool orderlyEnd = false;
    std::vector<char> chunk(65536);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20'000) != 1) break;
        ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (n <= 0) {
            orderlyEnd = n == 0;
            break;
        }
        received.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);

    auto headerEnd = received.find("\r\n\r\n");
    ASSERT_NE(headerEnd, std::string::npos);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(received.size() - headerEnd - 4, bigSize) << "the end of the answer was lost";
    EXPECT_TRUE(orderlyEnd) << "the connection was reset instead of closed";
    EXPECT_EQ(targetsSeen(), std::vector<std::string>{"/big"});
}

}  // namespace
}  // namespace torvaline
