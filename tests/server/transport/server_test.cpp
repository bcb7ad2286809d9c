// The transport end to end over real sockets: a server in this process on a
// free port, with a stand-in dispatcher in place of the router.

#include "server/transport/server.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "gate.hpp"
#include "http_test_client.hpp"

namespace torvaline {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Http1Client;
using testing::Http2Client;

Response respond(int status, std::string reason, std::vector<HeaderField> headers = {}, std::string body = {}) {
    return Response{status, std::move(reason), std::move(headers), std::move(body)};
}

class TransportTest : public ::testing::Test {
protected:
    static ServerLimits testLimits() {
        ServerLimits limits;
        limits.headerLimit = 4096;
        limits.bodyLimit = 4096;
        // Nothing ends by timing out, however late a loaded machine sends or
        // reads, unless a test asks for it.
        limits.readTimeout = 10s;
        limits.writeTimeout = 10s;
        limits.networkThreads = 2;
        limits.blockingThreads = 4;
        return limits;
    }

    void SetUp() override { start(testLimits()); }

    void start(ServerLimits limits) {
        server_.reset();
        server_ = std::make_unique<Server>([this](Request r) { return standIn(std::move(r)); }, limits);
        server_->listen(0);
        server_->start();
    }

    std::uint16_t port() const { return server_->port(); }

    std::vector<Request> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }

    // Answers by path; "/slow" and "/pool" make their answers as blocking work.
    Dispatch standIn(Request request) {
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(request);
        }
        std::string path = request.target.substr(0, request.target.find('?'));
        if (path == "/echo")
            return respond(200, "OK", {{"Content-Type", "text/plain"}},
                           request.method + " " + request.target + "\n" + request.body);
        if (path == "/found") return respond(302, "Found", {{"Location", "/torvaline/g/x"}});
        if (path == "/teapot") return respond(418, "Short And Stout", {}, "418: tea");
        if (path == "/not-modified") return respond(304, "Not Modified");
        if (path == "/no-content") return respond(204, "No Content");
        if (path == "/big") return respond(200, "OK", {}, std::string(3 * 1024 * 1024, 'b'));
        if (path == "/slow")
            return BlockingWork([] {
                std::this_thread::sleep_for(2s);
                return respond(200, "OK", {}, "slow");
            });
        if (path == "/pool") return BlockingWork([] { return respond(200, "OK", {}, "made on the pool"); });
        if (path == "/held")
            return BlockingWork([this] {
                held_.pass();
                return respond(200, "OK", {}, "held");
            });
        if (path == "/hold-thread") {
            // Keeps the network thread that dispatches it busy (bounded, so a
            // failing test cannot hang) until the test lets it go.
            holding_.set_value();
            release_.get_future().wait_for(20s);
            return respond(200, "OK", {}, "released");
        }
        if (path == "/throw") throw std::runtime_error("dispatcher failed");
        if (path == "/throw-on-pool") return BlockingWork([]() -> Response { throw std::runtime_error("work failed"); });
        // Answers whose head Beast refuses to write.
        if (path == "/long-field") return respond(200, "OK", {{"X-Long", std::string(65534, 'x')}}, "long");
        if (path == "/bad-status") return respond(1000, "Odd", {}, "odd");
        return respond(404, "Not Found");
    }

    ~TransportTest() override { held_.open(); }

    // "/held" work waits until it opens.
    testing::Gate held_;
    std::mutex mutex_;
    std::vector<Request> seen_;
    std::promise<void> holding_, release_;
    std::unique_ptr<Server> server_;
};

std::string get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Header names (lower case) and values but Date, which every answer gets.
std::vector<std::pair<std::string, std::string>> headersButDate(const Answer& a) {
    std::vector<std::pair<std::string, std::string>> out;
    auto names = a.headerNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] != "date") out.emplace_back(names[i], a.headers[i].value);
    return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Exchange {
    std::string method, target;
    std::vector<HeaderField> headers;
    std::string body;
    int status;
    std::string reason;
    Fields fields;
    std::string answerBody;
};

// The same requests over both protocols; HTTP/2 has no reason phrase.
const std::vector<Exchange>& exchanges() {
    static const std::vector<Exchange> table = {
        {"GET", "/echo?a=1", {}, "", 200, "OK", {{"content-type", "text/plain"}, {"content-length", "14"}},
         "GET /echo?a=1\n"},
        {"POST", "/echo", {{"Content-Type", "application/x-www-form-urlencoded"}}, "txt=a+b", 200, "OK",
         {{"content-type", "text/plain"}, {"content-length", "18"}}, "POST /echo\ntxt=a+b"},
        {"GET", "/found", {}, "", 302, "Found", {{"location", "/torvaline/g/x"}, {"content-length", "0"}}, ""},
        {"GET", "/teapot", {}, "", 418, "Short And Stout", {{"content-length", "8"}}, "418: tea"},
        {"GET", "/not-modified", {}, "", 304, "Not Modified", {}, ""},
        {"GET", "/no-content", {}, "", 204, "No Content", {}, ""},
        {"GET", "/pool", {}, "", 200, "OK", {{"content-length", "16"}}, "made on the pool"},
        {"HEAD", "/echo", {}, "", 200, "OK", {{"content-type", "text/plain"}, {"content-length", "11"}}, ""},
        {"HEAD", "/pool", {}, "", 200, "OK", {{"content-length", "16"}}, ""},
        {"HEAD", "/found", {}, "", 302, "Found", {{"location", "/torvaline/g/x"}, {"content-length", "0"}}, ""},
        {"GET", "/nothing", {}, "", 404, "Not Found", {{"content-length", "0"}}, ""},
    };
    return table;
}

TEST_F(TransportTest, Http1SendsExactlyTheDispatchersAnswerWithOnlyLengthAndDateAdded) {
    Http1Client client(port());
    for (const auto& e : exchanges()) {
        std::string request = e.method + " " + e.target + " HTTP/1.1\r\nHost: t\r\n";
        for (const auto& h : e.headers) request += h.name + ": " + h.value + "\r\n";
        if (!e.body.empty()) request += "Content-Length: " + std::to_string(e.body.size()) + "\r\n";
        Answer a = client.exchange(request + "\r\n" + e.body, e.method == "HEAD");
        EXPECT_EQ(a.status, e.status) << e.method << " " << e.target;
        EXPECT_EQ(a.reason, e.reason) << e.method << " " << e.target;
        EXPECT_EQ(headersButDate(a), e.fields) << e.method << " " << e.target;
        EXPECT_EQ(a.body, e.answerBody) << e.method << " " << e.target;
        EXPECT_EQ(a.header("Date").value_or("").size(), 29u) << e.method << " " << e.target;
    }
}

TEST_F(TransportTest, Http2SendsTheSameAnswersAsHttp1) {
    Http2Client client(port());
    std::vector<std::int32_t> ids;
    for (const auto& e : exchanges()) {
        auto headers = e.headers;
        for (auto& h : headers)
            for (char& c : h.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ids.push_back(client.submit(e.method, e.target, headers,
                                    e.body.empty() ? std::nullopt : std::optional<std::string>(e.body)));
    }
    client.finish();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& e = exchanges()[i];
        const auto& a = client.answer(ids[i]);
        EXPECT_FALSE(a.reset) << e.method << " " << e.target;
        EXPECT_EQ(a.status, e.status) << e.method << " " << e.target;
        EXPECT_EQ(headersButDate(a), e.fields) << e.method << " " << e.target;
        EXPECT_EQ(a.body, e.answerBody) << e.method << " " << e.target;
        EXPECT_EQ(a.header("date").value_or("").size(), 29u) << e.method << " " << e.target;
    }
}

TEST_F(TransportTest, PipelinedRequestsAreAnsweredInOrderEvenWhenAnEarlierOneIsSlow) {
    Http1Client client(port());
    client.send(get("/slow") + get("/echo?second") + "HEAD /echo?third HTTP/1.1\r\nHost: t\r\n\r\n" +
                get("/pool"));
    EXPECT_EQ(client.read().body, "slow");
    EXPECT_EQ(client.read().body, "GET /echo?second\n");
    Answer head = client.read(true);
    EXPECT_EQ(head.header("Content-Length"), "17");
    EXPECT_EQ(head.body, "");
    // Had the HEAD answer carried a body, this would read it instead.
    EXPECT_EQ(client.read().body, "made on the pool");
}

TEST_F(TransportTest, MethodTargetHeadersAndBodyReachTheDispatcherExactlyAsSent) {
    Http1Client h1(port());
    h1.exchange("get /torvaline/./g/a%2Fb/../x?verse=1-2;y=%00 HTTP/1.1\r\nHost: t\r\nX-Odd-CASE: Va lue \r\n"
                "Content-Length: 5\r\n\r\nhello");
    Http2Client h2(port());
    h2.submit("get", "/torvaline/./g/a%2Fb/../x?verse=1-2;y=%00", {{"x-odd-case", "Va lue"}}, "hello");
    h2.finish();

    auto requests = seen();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "get");
        EXPECT_EQ(r.target, "/torvaline/./g/a%2Fb/../x?verse=1-2;y=%00");
        EXPECT_EQ(r.header("x-odd-case"), "Va lue");
        EXPECT_EQ(r.body, "hello");
    }
    ASSERT_FALSE(requests[0].headers.empty());
    EXPECT_EQ(requests[0].headers[1].name, "X-Odd-CASE");
    EXPECT_EQ(requests[1].header("host"), "127.0.0.1");
}

TEST_F(TransportTest, SlowBlockingWorkStallsNeitherOtherConnectionsNorOtherStreams) {
    start([] {
        auto limits = testLimits();
        limits.networkThreads = 1;  // both connections share the one network thread
        return limits;
    }());
    // The held work goes on until the other connection has its answers.
    Http1Client held(port());
    held.send(get("/held"));
    held_.awaitStarted(1, 20s);
    Http1Client other(port());
    EXPECT_EQ(other.exchange(get("/echo")).status, 200);
    EXPECT_EQ(other.exchange(get("/pool")).body, "made on the pool");
    held_.open();
    EXPECT_EQ(held.read().body, "held");

    Http2Client h2(port());
    auto slowStream = h2.submit("GET", "/slow");
    auto quickStream = h2.submit("GET", "/pool");
    h2.finish();
    EXPECT_EQ(h2.completed(), (std::vector<std::int32_t>{quickStream, slowStream}));
    EXPECT_EQ(h2.answer(slowStream).body, "slow");
}

TEST_F(TransportTest, BodiesOverTheLimitAreRefusedWith413AndNeverDispatched) {
    {
        Http1Client client(port());
        Answer a = client.exchange("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4097\r\n\r\n");
        EXPECT_EQ(a.status, 413);
        EXPECT_EQ(a.reason, "Payload Too Large");
        EXPECT_TRUE(client.connection().closedWithin(3s));
    }
    {
        Http1Client client(port());
        std::string chunk(3000, 'x');
        Answer a = client.exchange("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "bb8\r\n" + chunk + "\r\nbb8\r\n" + chunk + "\r\n0\r\n\r\n");
        EXPECT_EQ(a.status, 413);
    }
    {
        Http1Client client(port());
        Answer a = client.exchange("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4096\r\n\r\n" +
                                   std::string(4096, 'y'));
        EXPECT_EQ(a.status, 200) << "a body of exactly the limit is taken";
        a = client.exchange("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3\r\nab=\r\n2\r\ncd\r\n0\r\nContent-Type: text/plain\r\n\r\n");
        EXPECT_EQ(a.body, "POST /echo\nab=cd") << "a chunked body arrives whole";
        EXPECT_FALSE(seen().back().header("Content-Type")) << "trailer fields are not merged into the header";
    }
    Http2Client h2(port());
    auto declared = h2.submit("POST", "/echo", {{"content-length", "5000"}}, std::string(5000, 'z'));
    auto undeclared = h2.submit("POST", "/echo", {}, std::string(5000, 'z'));
    auto fits = h2.submit("POST", "/echo", {}, std::string(100, 'z'));
    h2.finish();
    EXPECT_EQ(h2.answer(declared).status, 413);
    EXPECT_EQ(h2.answer(undeclared).status, 413);
    EXPECT_EQ(h2.answer(fits).status, 200);

    for (const auto& r : seen()) EXPECT_LE(r.body.size(), 4096u);
    EXPECT_EQ(seen().size(), 3u);
}

TEST_F(TransportTest, OversizedOrMalformedHeadersAreRefusedAndTheConnectionClosed) {
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"GET /echo HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'h') + "\r\n\r\n", 431},
        {"GET /echo HTTP/1.1\r\nHost: t\r\nNo colon here\r\n\r\n", 400},
        {"GET /echo HTTP/9.9\r\n\r\n", 400},
        {"GET /echo HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        Http1Client client(port());
        EXPECT_EQ(client.exchange(c.request).status, c.status) << c.request.substr(0, 40);
        EXPECT_TRUE(client.connection().closedWithin(3s)) << c.request.substr(0, 40);
    }
    Http2Client h2(port());
    auto big = h2.submit("GET", "/echo", {{"x-big", std::string(5000, 'h')}});
    h2.finish();
    EXPECT_EQ(h2.answer(big).status, 431);
    EXPECT_TRUE(seen().empty());
}

// RFC 9112, section 3.2: one Host field in HTTP/1.1, at most one in 1.0,
// and a host (with an optional port) as its value.
TEST_F(TransportTest, Http1RequestsWithoutExactlyOneValidHostAreRefusedWith400) {
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"GET /echo HTTP/1.1\r\n\r\n", 400},
        {"GET /echo HTTP/1.1\r\nHost: t\r\nHost: t\r\n\r\n", 400},
        {"GET /echo HTTP/1.1\r\nHost: a\r\nhOST: b\r\n\r\n", 400},
        {"GET /echo HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        {"GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
        {"GET /echo HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"GET /echo HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
        {"GET http://t/echo HTTP/1.1\r\n\r\n", 400},
        {"POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 400},
        {"GET /echo HTTP/1.0\r\n\r\n", 200},
        {"GET /echo HTTP/1.1\r\nhost: t\r\n\r\n", 200},
        {"GET /echo HTTP/1.1\r\nHost: \r\n\r\n", 200},
        {"GET /echo HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200},
        {"GET /echo HTTP/1.1\r\nHost: xn--caf-dma.example:80\r\n\r\n", 200},
    };
    std::size_t accepted = 0;
    for (const auto& c : cases) {
        Http1Client client(port());
        Answer a = client.exchange(c.request);
        EXPECT_EQ(a.status, c.status) << c.request;
        if (c.status == 400) {
            EXPECT_EQ(a.reason, "Bad Request") << c.request;
            EXPECT_EQ(a.body, "") << c.request;
            EXPECT_EQ(a.header("Connection"), "close") << c.request;
            EXPECT_TRUE(client.connection().closedWithin(3s)) << c.request;
        } else {
            ++accepted;
        }
    }
    EXPECT_EQ(seen().size(), accepted) << "a refused request is never dispatched";
}

// RFC 9112, section 3.2.2: a server takes a target in absolute form; the
// dispatcher sees its path and query as if it had come in origin form.
TEST_F(TransportTest, Http1TargetsInAbsoluteFormReachTheDispatcherAsPathAndQuery) {
    struct Case {
        std::string target, body;
    };
    const Case cases[] = {
        {"http://t/echo?a=1", "GET /echo?a=1\n"},
        {"http://127.0.0.1:8080/echo", "GET /echo\n"},
        {"HTTPS://t/echo?x=%41&next=http://h/a", "GET /echo?x=%41&next=http://h/a\n"},
    };
    Http1Client client(port());
    for (const auto& c : cases) {
        Answer a = client.exchange(get(c.target));
        EXPECT_EQ(a.status, 200) << c.target;
        EXPECT_EQ(a.body, c.body) << c.target;
    }
    EXPECT_EQ(client.exchange(get("http://t")).status, 404) << "an empty path is \"/\"";
    EXPECT_EQ(seen().back().target, "/");

    // RFC 9110, sections 4.2.1 and 4.2.4: no host, user information or a
    // port that is not digits, no request; as a bad Host would be.
    for (std::string_view target : {"http:///echo", "http://user:pw@t/echo", "http://user@t/echo", "http://t:abc/echo"}) {
        Http1Client refused(port());
        EXPECT_EQ(refused.exchange(get(target)).status, 400) << target;
        EXPECT_TRUE(refused.connection().closedWithin(2s)) << target;
    }
    EXPECT_EQ(seen().back().target, "/");
}

// RFC 9113, section 8.3.1: the authority of an h2 request is a host with an
// optional port, without user information; a stream with another is
// answered 400 and the connection goes on.
TEST_F(TransportTest, Http2RequestsWithABadAuthorityAreRefusedWith400) {
    struct Case {
        std::string_view authority;
        int status;
    };
    const Case cases[] = {
        {"user:pw@t", 400}, {"user@t", 400}, {"t:abc", 400}, {"t:80:80", 400}, {"[::1", 400},
        {"t", 200},         {"t:8080", 200}, {"[::1]:8080", 200},
    };
    Http2Client client(port());
    std::vector<std::int32_t> ids;
    for (const auto& c : cases) ids.push_back(client.submit("GET", "/echo", {{":authority", std::string(c.authority)}}));
    client.finish();
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(client.answer(ids[i]).status, cases[i].status) << cases[i].authority;
        accepted += cases[i].status == 200;
    }
    EXPECT_EQ(seen().size(), accepted) << "a refused request is never dispatched";
}

// RFC 9113, section 8.3.1: without :authority the host field is the
// authority, held to what Host is over HTTP/1.1; a host that names another
// authority than :authority makes the request malformed.
TEST_F(TransportTest, Http2HostFieldsAreHeldToTheRulesOfHostAndMustAgreeWithTheAuthority) {
    constexpr std::string_view none = Http2Client::kNoAuthority;
    struct Case {
        std::string_view authority;
        std::vector<std::string_view> hosts;
        int status;  // 0: reset as malformed, before any answer
    };
    const Case cases[] = {
        {none, {"u@x"}, 400},         {none, {"x:8a"}, 400},          {"x", {"u@x"}, 400},
        {"x", {"y"}, 400},            {"x:8080", {"x"}, 400},         {"x", {"x:8080"}, 400},
        {none, {"x", "x"}, 0},        {"x", {"x", "x"}, 0},           {"x", {"x"}, 200},
        {none, {"x"}, 200},           {"X:8080", {"x:08080"}, 200},  {"[::1]:80", {"[::1]:80"}, 200},
        {"x", {}, 200},
    };
    Http2Client client(port());
    std::vector<std::int32_t> ids;
    for (const auto& c : cases) {
        std::vector<HeaderField> fields = {{":authority", std::string(c.authority)}};
        for (auto host : c.hosts) fields.push_back({"host", std::string(host)});
        ids.push_back(client.submit("GET", "/echo", fields));
    }
    client.finish();
    std::vector<std::string> served;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        std::string shape = ":authority " + std::string(cases[i].authority);
        for (auto host : cases[i].hosts) shape += ", host " + std::string(host);
        EXPECT_EQ(client.answer(ids[i]).status, cases[i].status) << shape;
        if (cases[i].status == 0) {
            EXPECT_TRUE(client.answer(ids[i]).reset) << shape;
            EXPECT_EQ(client.answer(ids[i]).errorCode, 0x1u) << shape << ": PROTOCOL_ERROR";
        }
        if (cases[i].status == 200)
            served.push_back(std::string(cases[i].hosts.empty() ? cases[i].authority : cases[i].hosts.front()));
    }
    // What reaches the dispatcher names its authority once, as Host.
    std::vector<std::string> hosts;
    for (const auto& r : seen()) {
        std::size_t count = 0;
        for (const auto& h : r.headers) count += equalsIgnoringAsciiCase(h.name, "host");
        EXPECT_EQ(count, 1u) << r.target;
        hosts.emplace_back(r.header("host").value_or(""));
    }
    EXPECT_EQ(hosts, served) << "a refused request is never dispatched";
}

// RFC 9110, section 10.1.1: a client that sends "Expect: 100-continue" may
// wait for "100 Continue" before it sends the body; it gets it only when the
// body is wanted, and never in HTTP/1.0, which has no interim answers.
TEST_F(TransportTest, Http1AnswersExpect100ContinueBeforeTheBodyIsSent) {
    const std::string body = "hello";
    struct Case {
        std::string head;  // the request up to its body
        bool interim;
        int status;
    };
    const Case cases[] = {
        {"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", true, 200},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nexpect: 100-Continue\r\n\r\n", true, 200},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true,
         200},
        {"POST /echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false, 200},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: something-else\r\nContent-Length: 5\r\n\r\n", false, 200},
        // Refused by the header alone: the final answer comes at once.
        {"POST /echo HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false, 400},
        {"POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n", false, 413},
    };
    for (const auto& c : cases) {
        const bool chunked = c.head.find("chunked") != std::string::npos;
        const std::string sent = chunked ? "5\r\n" + body + "\r\n0\r\n\r\n" : body;
        Http1Client client(port());
        client.send(c.head);
        if (c.interim) {
            EXPECT_EQ(client.connection().receiveSome(), "HTTP/1.1 100 Continue\r\n\r\n") << c.head;
        } else if (c.status != 200) {
            Answer refused = client.read();
            EXPECT_EQ(refused.status, c.status) << c.head;
            EXPECT_TRUE(client.connection().closedWithin(3s)) << c.head;
            continue;
        }
        // An interim answer that should not be there would come before the
        // final one, and be read below in its place.
        client.send(sent);
        Answer a = client.read();
        EXPECT_EQ(a.status, c.status) << c.head;
        EXPECT_EQ(a.body, c.head.substr(0, c.head.find(" HTTP")) + "\n" + body) << c.head;
    }
    // A request without a body needs no permission to send it.
    Http1Client client(port());
    Answer a = client.exchange(get("/echo", "Expect: 100-continue\r\n"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(client.exchange(get("/echo")).status, 200) << "nothing was left between the two answers";
}

TEST_F(TransportTest, AClientThatNeverFinishesItsHeadersIsDropped) {
    auto limits = testLimits();
    limits.readTimeout = 1s;
    start(limits);
    Http1Client client(port());
    client.send("GET /echo HTTP/1.1\r\nHost: t\r\n");
    EXPECT_TRUE(client.connection().closedWithin(5s));
    EXPECT_TRUE(seen().empty());

    testing::RawConnection silent(port());
    EXPECT_TRUE(silent.closedWithin(5s)) << "a connection that sends nothing is dropped too";
}

TEST_F(TransportTest, IdleConnectionsCloseAfterTheReadTimeoutButNotWhileAnAnswerIsBeingMade) {
    auto limits = testLimits();
    limits.readTimeout = 1s;
    start(limits);
    Http1Client h1(port());
    EXPECT_EQ(h1.exchange(get("/slow")).body, "slow") << "2 s of work outlasts the 1 s read timeout";
    EXPECT_EQ(h1.exchange(get("/echo")).status, 200);
    EXPECT_TRUE(h1.connection().closedWithin(5s));

    Http2Client h2(port());
    auto id = h2.submit("GET", "/slow");
    h2.finish();
    EXPECT_EQ(h2.answer(id).body, "slow");
}

TEST_F(TransportTest, ConnectionCloseAndHttp10EndTheConnectionAfterTheAnswer) {
    struct Case {
        std::string request, connectionHeader;
    };
    const Case cases[] = {
        {get("/echo", "Connection: close\r\n"), "close"},
        {"GET /echo HTTP/1.0\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        Http1Client client(port());
        Answer a = client.exchange(c.request);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Connection").value_or(""), c.connectionHeader);
        EXPECT_TRUE(client.connection().closedWithin(1s));
    }
    Http1Client keepAlive10(port());
    Answer a = keepAlive10.exchange("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    EXPECT_EQ(a.header("Connection"), "keep-alive");
    EXPECT_EQ(keepAlive10.exchange("GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").status, 200);
}

// A throw between reading a request and writing its answer's head, in the
// dispatcher, in the work, or in laying the head out, is answered with the
// generic 500 and the failure's one line on stdout; the connection serves on.
TEST_F(TransportTest, Http1AnswersAnAnswerThatCouldNotBeMadeOrWrittenWithTheGeneric500AndItsLine) {
    struct Case {
        std::string target, line;
    };
    const Case cases[] = {
        {"/throw", "dispatcher failed\n"},
        {"/throw-on-pool", "work failed\n"},
        {"/long-field", "field value too large\n"},
        {"/bad-status", "invalid status-code\n"},
    };
    const std::string body = "500: An unexpected error occurred.";
    Http1Client client(port());
    for (const auto& c : cases) {
        for (const std::string method : {"GET", "HEAD"}) {
            const std::string what = method + " " + c.target;
            std::fflush(stdout);
            ::testing::internal::CaptureStdout();
            std::optional<Answer> answer;
            try {
                answer = client.exchange(method + " " + c.target + " HTTP/1.1\r\nHost: t\r\n\r\n", method == "HEAD");
            } catch (const std::exception&) {
                // Reported below, once stdout is back.
            }
            std::fflush(stdout);
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << what;
            ASSERT_TRUE(answer) << what;
            const Answer& a = *answer;
            EXPECT_EQ(a.status, 500) << what;
            EXPECT_EQ(a.reason, "Internal Server Error") << what;
            EXPECT_EQ(headersButDate(a), (Fields{{"content-length", std::to_string(body.size())}})) << what;
            EXPECT_EQ(a.body, method == "HEAD" ? "" : body) << what;
        }
    }
    EXPECT_EQ(client.exchange(get("/echo")).status, 200);
}

TEST_F(TransportTest, Http2AnswersAnAnswerThatCouldNotBeMadeOrWrittenWithTheGeneric500AndItsLine) {
    const std::string body = "500: An unexpected error occurred.";
    Http2Client h2(port());
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    std::vector<std::int32_t> failed;
    for (const char* target : {"/throw", "/throw-on-pool", "/bad-status"}) failed.push_back(h2.submit("GET", target));
    auto fine = h2.submit("GET", "/echo");
    try {
        h2.finish();
    } catch (const std::exception&) {
        // Reported below, once stdout is back.
    }
    std::fflush(stdout);
    const std::string lines = ::testing::internal::GetCapturedStdout();
    for (const char* line : {"dispatcher failed\n", "work failed\n", "invalid status-code\n"})
        EXPECT_NE(lines.find(line), std::string::npos) << line;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
    for (auto id : failed) {
        EXPECT_FALSE(h2.answer(id).reset) << id;
        EXPECT_EQ(h2.answer(id).status, 500) << id;
        EXPECT_EQ(h2.answer(id).body, body) << id;
    }
    EXPECT_EQ(h2.answer(fine).status, 200);

    Http1Client after(port());
    EXPECT_EQ(after.exchange(get("/echo")).status, 200);
}

TEST_F(TransportTest, LargeAnswersArriveWholeOverBothProtocols) {
    Http1Client h1(port());
    EXPECT_EQ(h1.exchange(get("/big")).body, std::string(3 * 1024 * 1024, 'b'));
    Http2Client h2(port());
    auto first = h2.submit("GET", "/big");
    auto second = h2.submit("GET", "/big");
    h2.finish(10s);
    EXPECT_EQ(h2.answer(first).body, std::string(3 * 1024 * 1024, 'b'));
    EXPECT_EQ(h2.answer(second).body.size(), 3u * 1024 * 1024);
}

TEST_F(TransportTest, AClientGoneMidAnswerLeavesTheServerServing) {
    for (int i = 0; i < 3; ++i) {
        Http1Client client(port());
        client.send(get("/big"));
        client.connection().reset();
    }
    Http1Client after(port());
    EXPECT_EQ(after.exchange(get("/echo")).status, 200);
}

// True when the connection is still open: it answers a request. (A
// connection the server has closed fails the exchange, whether its end has
// reached the client yet or not.)
bool stillServes(Http1Client& client) {
    try {
        return client.exchange(get("/echo")).status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// Sends the header of a request whose body is still to come and returns once
// the server has read it (RFC 9110, section 10.1.1: it asks for the body
// with 100 Continue): from then on the connection is busy, not idle.
void beginRequest(Http1Client& client) {
    client.send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    ASSERT_EQ(client.connection().receiveSome(), "HTTP/1.1 100 Continue\r\n\r\n");
}

void finishRequest(Http1Client& client) {
    client.send("body");
    EXPECT_EQ(client.read().body, "POST /echo\nbody");
}

// The server orders idle connections by when it marked them idle, a little
// after the client has its answer: connections made this far apart become
// idle in the order they were made unless a network thread is held up for
// longer than this between sending an answer and waiting for the next.
constexpr auto idleApart = 300ms;

// With room for five connections, each newcomer is served at once in place of
// the connection idle longest, whichever its protocol or network thread; a
// connection in the middle of a request is never the one closed.
TEST_F(TransportTest, WhenConnectionsRunShortTheLongestIdleMakeRoomForNewcomers) {
    auto limits = testLimits();
    limits.readTimeout = 20s;  // nothing here may end by timing out
    limits.maxConnections = 5;
    start(limits);

    Http1Client busy(port());
    beginRequest(busy);
    Http1Client first(port());
    ASSERT_EQ(first.exchange(get("/echo")).status, 200);
    std::this_thread::sleep_for(idleApart);
    Http2Client second(port());
    second.submit("GET", "/echo");
    second.finish();
    std::this_thread::sleep_for(idleApart);
    Http1Client third(port());
    ASSERT_EQ(third.exchange(get("/pool")).status, 200);
    std::this_thread::sleep_for(idleApart);
    testing::RawConnection silent(port());  // has sent nothing: idle from the start
    std::this_thread::sleep_for(idleApart);

    std::vector<testing::RawConnection*> longestIdleFirst = {&first.connection(), &second.connection(),
                                                             &third.connection(), &silent};
    std::vector<std::unique_ptr<Http1Client>> newcomers;
    for (std::size_t i = 0; i < longestIdleFirst.size(); ++i) {
        SCOPED_TRACE("newcomer " + std::to_string(i));
        newcomers.push_back(std::make_unique<Http1Client>(port()));
        EXPECT_EQ(newcomers.back()->exchange(get("/echo")).status, 200);
        // Closed before the newcomer was served.
        EXPECT_TRUE(longestIdleFirst[i]->closedWithin(5s));
    }
    finishRequest(busy);
    for (std::size_t i = 0; i < newcomers.size(); ++i) EXPECT_TRUE(stillServes(*newcomers[i])) << "newcomer " << i;
}

// A burst of newcomers at the limit, accepted on several threads at once:
// each takes the place of a connection idle longest across all threads, none
// of them is turned away while any connection is idle, and no more
// connections close than the burst needs (the newcomers stay, so one closing
// too many would leave its place empty).
TEST_F(TransportTest, ABurstOfNewcomersClosesExactlyTheLongestIdleConnectionsAcrossThreads) {
    auto limits = testLimits();
    limits.readTimeout = 20s;
    limits.networkThreads = 4;
    limits.maxConnections = 40;
    start(limits);
    // Four waves of ten, each wave idle well before the next.
    constexpr std::size_t waves = 4, perWave = 10;
    std::vector<std::vector<std::unique_ptr<Http1Client>>> old(waves);
    for (auto& wave : old) {
        for (std::size_t i = 0; i < perWave; ++i) {
            wave.push_back(std::make_unique<Http1Client>(port()));
            ASSERT_EQ(wave.back()->exchange(get("/echo")).status, 200);
        }
        std::this_thread::sleep_for(idleApart);
    }

    constexpr std::size_t burst = 15;  // the first wave and half the second
    std::vector<std::unique_ptr<Http1Client>> newcomers;
    for (std::size_t i = 0; i < burst; ++i) newcomers.push_back(std::make_unique<Http1Client>(port()));
    for (auto& n : newcomers) n->send(get("/echo"));
    for (std::size_t i = 0; i < newcomers.size(); ++i) EXPECT_EQ(newcomers[i]->read().status, 200) << "newcomer " << i;

    // Every closing was made before its newcomer was answered.
    std::vector<std::size_t> open(waves, 0);
    for (std::size_t w = 0; w < waves; ++w)
        for (auto& o : old[w]) open[w] += stillServes(*o);
    EXPECT_EQ(open, (std::vector<std::size_t>{0, 5, 10, 10})) << "old connections still open, by wave";
}

// Every network thread accepts: one kept busy holds only the newcomers that
// come to its own listening socket, and serves them once it is free. (With
// four threads, twenty newcomers all coming to the one kept busy happens once
// in 4^20.)
TEST_F(TransportTest, NewcomersAreServedWhileOneNetworkThreadIsKeptBusy) {
    auto limits = testLimits();
    limits.networkThreads = 4;
    start(limits);
    Http1Client held(port());
    held.send(get("/hold-thread"));
    ASSERT_EQ(holding_.get_future().wait_for(10s), std::future_status::ready);

    std::vector<std::unique_ptr<Http1Client>> newcomers;
    std::vector<pollfd> answers;
    for (int i = 0; i < 20; ++i) {
        newcomers.push_back(std::make_unique<Http1Client>(port()));
        newcomers.back()->send(get("/echo"));
        answers.push_back({newcomers.back()->connection().fd(), POLLIN, 0});
    }
    EXPECT_GT(::poll(answers.data(), answers.size(), 10'000), 0) << "no newcomer answered while one thread is busy";
    release_.set_value();
    EXPECT_EQ(held.read().body, "released");
    for (std::size_t i = 0; i < newcomers.size(); ++i) EXPECT_EQ(newcomers[i]->read().status, 200) << "newcomer " << i;
}

// Each thread's listening socket joins the first on the port; a second
// server, whatever its thread count, must not join them and share the port.
TEST_F(TransportTest, ASecondServerOnTheSamePortFailsToBindWithAddressInUse) {
    for (unsigned threads : {1u, 4u}) {
        auto limits = testLimits();
        limits.networkThreads = threads;
        Server second([](Request) -> Dispatch { return respond(500, "Wrong Server"); }, limits);
        try {
            second.listen(port());
            ADD_FAILURE() << threads << " threads: the second server listens too";
        } catch (const ListenFailure& e) {
            EXPECT_STREQ(e.operation(), "bind") << threads << " threads";
            EXPECT_EQ(e.code(), std::errc::address_in_use) << threads << " threads";
        }
    }
    Http1Client client(port());
    EXPECT_EQ(client.exchange(get("/echo")).status, 200);
}

// Whatever the descriptor limit, the blocking work keeps descriptors for its
// database and file work; what is left goes to connections, and the pool
// shrinks only when connections would otherwise get less than half.
TEST(DescriptorBudget, KeepsTheBlockingWorksDescriptorsAndGivesTheRestToConnections) {
    struct Case {
        std::uint64_t descriptors;
        unsigned networkThreads, blockingThreads;
        unsigned threads;
        std::size_t connections;
    };
    const Case cases[] = {
        {1 << 20, 8, 128, 128, 1047968},
        {~std::uint64_t{0}, 8, 128, 128, 1047968},
        {65536, 2, 64, 64, 65208},
        {1024, 8, 128, 116, 464},
        {300, 8, 128, 25, 104},
        {256, 2, 64, 23, 92},
        {200, 8, 128, 13, 52},
        // Below the fixed reserve (64 + 4 per network thread) and one thread
        // and one connection more: just those.
        {60, 8, 128, 1, 1},
        {68, 1, 64, 1, 1},
        {69, 1, 64, 1, 1},
        {72, 1, 64, 1, 1},
        {192, 32, 512, 1, 1},
        {577, 128, 512, 1, 1},
        // The least, then connections grow until a second thread fits.
        {73, 1, 64, 1, 1},
        {74, 1, 64, 1, 2},
        {82, 1, 64, 1, 10},
        {83, 1, 64, 2, 7},
        {200, 32, 512, 1, 4},
        {581, 128, 512, 1, 1},
        // The pool reaches its full size.
        {578, 1, 64, 63, 258},
        {579, 1, 64, 64, 255},
        {580, 1, 64, 64, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors, " + std::to_string(c.networkThreads) +
                     " network threads, " + std::to_string(c.blockingThreads) + " blocking threads");
        const auto budget = descriptorBudget(c.descriptors, c.networkThreads, c.blockingThreads);
        EXPECT_EQ(budget.blockingThreads, c.threads);
        EXPECT_EQ(budget.connections, c.connections);
    }
}

// More descriptors never give fewer blocking threads, connections lose only
// what one more thread takes, and above the least the server runs with the
// budget never promises more descriptors than the limit.
TEST(DescriptorBudget, GrowsWithTheLimitAndNeverPromisesMoreThanIt) {
    constexpr std::uint64_t perThread = descriptorsPerBlockingThread;
    for (unsigned networkThreads : {1u, 2u, 8u, 32u, 64u, 128u}) {
        for (unsigned blockingThreads : {1u, 64u, 512u}) {
            const std::uint64_t fixed = 64 + 4 * std::uint64_t{networkThreads};
            DescriptorBudget before{1, 1};
            for (std::uint64_t descriptors = 1; descriptors <= 40'000; ++descriptors) {
                const auto b = descriptorBudget(descriptors, networkThreads, blockingThreads);
                std::string wrong;
                if (b.blockingThreads < 1 || b.blockingThreads > blockingThreads || b.connections < 1) {
                    wrong = "threads or connections out of range";
                } else if (b.blockingThreads < before.blockingThreads) {
                    wrong = "fewer threads than with one descriptor less";
                } else if (b.connections + perThread * (b.blockingThreads - before.blockingThreads) < before.connections) {
                    wrong = "fewer connections than the new threads explain";
                } else if (descriptors >= fixed + perThread + 1) {
                    const std::uint64_t available = descriptors - fixed;
                    if (perThread * b.blockingThreads + b.connections > available)
                        wrong = "promises more than the limit";
                    else if (b.blockingThreads > 1 && 2 * b.connections + 1 < available)
                        wrong = "the pool takes more than half";
                    else if (b.blockingThreads < blockingThreads &&
                             2 * (b.connections - std::min<std::uint64_t>(b.connections, perThread)) >= available)
                        wrong = "the pool shrank although one more thread left connections half";
                } else if (b.blockingThreads != 1 || b.connections != 1) {
                    wrong = "more than the least below the reserve";
                }
                if (!wrong.empty()) {
                    ADD_FAILURE() << wrong << ": " << descriptors << " descriptors, " << networkThreads
                                  << " network threads, " << blockingThreads << " blocking threads give "
                                  << b.blockingThreads << " threads and " << b.connections << " connections (one less gave "
                                  << before.blockingThreads << " and " << before.connections << ")";
                    break;
                }
                before = b;
            }
        }
    }
}

TEST_F(TransportTest, WhenEveryConnectionIsBusyANewcomerIsClosedAndTheOthersServed) {
    auto limits = testLimits();
    limits.readTimeout = 20s;
    limits.maxConnections = 2;
    start(limits);
    Http1Client one(port()), two(port());
    beginRequest(one);
    beginRequest(two);

    testing::RawConnection newcomer(port());
    EXPECT_TRUE(newcomer.closedWithin(5s));
    finishRequest(one);
    finishRequest(two);

    // Once they are idle again, a newcomer takes the place of one of them.
    Http1Client later(port());
    EXPECT_EQ(later.exchange(get("/echo")).status, 200);
    EXPECT_EQ(stillServes(one) + stillServes(two), 1);
}

TEST_F(TransportTest, CurlSpeaksH2cWithPriorKnowledgeToTheSamePort) {
    std::string command = "curl -sS --http2-prior-knowledge -o - -w ' %{http_version} %{http_code}' "
                          "http://127.0.0.1:" + std::to_string(port()) + "/echo?curl 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (auto n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(output, "GET /echo?curl\n 2 200");
}

}  // namespace
}  // namespace torvaline
