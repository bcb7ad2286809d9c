// The router's own answers, the fixed error answers and their log line, as a
// client sees them from the running server with the real route table: exact
// status line, no header but the transport's framing, exact body, and no
// handler run for a refusal.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/running_server.hpp"
#include "server/transport/http_test_client.hpp"

namespace torvaline::testing {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Header fields in lower case, Date left out (its value changes).
Fields fieldsButDate(const Answer& a) {
    Fields out;
    for (const auto& h : a.headers) {
        std::string name = h.name;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "date") out.emplace_back(name, h.value);
    }
    return out;
}

class RouterAnswers : public RunningServer {
protected:
    // One request on a connection of its own; stdout is captured around it.
    Answer exchange(const std::string& method, const std::string& target, const std::vector<HeaderField>& headers,
                    const std::string& body, std::string& log) {
        Http1Client client(server->port());
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const auto& h : headers) request += h.name + ": " + h.value + "\r\n";
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        Answer a = client.exchange(request + "\r\n" + body, method == "HEAD");
        std::fflush(stdout);
        log = ::testing::internal::GetCapturedStdout();
        return a;
    }

};

TEST_F(RouterAnswers, EachRefusalAndFixedAnswerReachesTheClientExactlyWithItsLogLineOnlyForRaisedErrors) {
    const std::string html = "text/html,application/xhtml+xml,*/*;q=0.8";
    const std::string notAllowedName = "subgraph name not in [A-Za-z0-9] or -, _, .";
    struct Case {
        std::string method, target;
        std::vector<HeaderField> headers;
        std::string body;
        int status;
        std::string reason, answerBody, log;
    };
    const Case cases[] = {
        {"GET", "/", {}, "", 404, "Not Found", "", ""},
        {"GET", "/torvaline/nothing", {}, "", 404, "Not Found", "", ""},
        {"GET", "/torvaline/g/", {}, "", 404, "Not Found", "", ""},
        {"POST", "/torvaline/g/x", {}, "", 405, "Method Not Allowed", "", ""},
        {"get", "/torvaline", {}, "", 405, "Method Not Allowed", "", ""},
        {"HEAD", "/torvaline/g/x/clear", {}, "", 405, "Method Not Allowed", "", ""},
        {"GET", "/torvaline/g/x", {{"Accept", "application/json"}}, "", 406, "Not Acceptable", "", ""},
        {"POST", "/torvaline/g/x/clear", {{"Accept", "application/json"}}, "", 406, "Not Acceptable", "", ""},
        {"POST", "/torvaline/g/x/write-submit", {{"Accept", "application/json"}, {"Content-Type", "text/plain"}},
         "txt=a", 406, "Not Acceptable", "", ""},
        {"POST", "/torvaline/g/x/write-submit", {{"Accept", html}, {"Content-Type", "text/plain"}}, "txt=a", 415,
         "Unsupported Media Type", "", ""},
        {"POST", "/torvaline/g/x/write-submit", {{"Accept", html}}, "txt=a", 415, "Unsupported Media Type", "", ""},
        {"POST", "/torvaline/g/x/write-submit", {{"Content-Type", "application/x-www-form-urlencoded"}}, "", 400,
         "Bad Request", "Could not find key \"txt\"", ""},
        {"POST", "/torvaline/g/bad!name", {}, "", 400, "Bad Request", notAllowedName, ""},
        {"GET", "/torvaline/g//read", {}, "", 400, "Bad Request", "subgraph name empty", ""},
        {"GET", "/torvaline/g/caf%C3%A9", {}, "", 400, "Bad Request", "subgraph name not ASCII", ""},
        {"GET", "/torvaline/g/x/walk?line=12abc", {}, "", 400, "Bad Request",
         "Error parsing query parameter line failed: could not parse: `12abc'", ""},
        {"GET", "/torvaline/g/x/write?init=1", {}, "", 400, "Bad Request",
         "Error parsing query parameter init failed: could not parse: `1'", ""},
        // Raised by a handler: the fixed answer, and the value's name on stdout.
        {"GET", "/torvaline/g/missing/walk", {}, "", 404, "Not Found", "404: The requested resource could not be found.",
         "NotFoundException\n"},
        {"POST", "/torvaline/g/piazza/delete", {}, "", 403, "Forbidden", "403: You can't do that.",
         "IllegalOperation\n"},
        {"GET", "/torvaline/g/missing/read?verse=1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16-17", {}, "", 400,
         "Bad Request", "400: Verse specification is too long.", "VerseSpecTooLong\n"},
    };
    for (const auto& c : cases) {
        const std::string what = c.method + " " + c.target;
        std::string log;
        const Answer a = exchange(c.method, c.target, c.headers, c.body, log);
        EXPECT_EQ(a.status, c.status) << what;
        EXPECT_EQ(a.reason, c.reason) << what;
        EXPECT_EQ(a.body, c.answerBody) << what;
        const std::string length = c.method == "HEAD" ? "0" : std::to_string(c.answerBody.size());
        EXPECT_EQ(fieldsButDate(a), (Fields{{"content-length", length}})) << what;
        EXPECT_EQ(log, c.log) << what;
    }
    // No refusal ran a handler: "x" was never created.
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains"), 0);
}

TEST_F(RouterAnswers, HeadRunsTheRouteLikeGetAndSendsItsHeaderWithoutTheBody) {
    std::string log;
    const Answer get = exchange("GET", "/torvaline", {}, "", log);
    const Answer head = exchange("HEAD", "/torvaline", {}, "", log);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.reason, "OK");
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(fieldsButDate(head), fieldsButDate(get));
    EXPECT_EQ(head.header("Content-Type"), "text/html;charset=utf-8");
    EXPECT_FALSE(get.body.empty());

    const Answer subgraph = exchange("HEAD", "/torvaline/g/by-head", {}, "", log);
    EXPECT_EQ(subgraph.status, 200);
    EXPECT_EQ(subgraph.body, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name='by-head'"), 1);
}

TEST_F(RouterAnswers, TheSameRefusalsAnswerOverHttp2) {
    Http2Client client(server->port());
    const auto post = client.submit("POST", "/torvaline/g/x");
    const auto json = client.submit("GET", "/torvaline/g/x", {{"accept", "application/json"}});
    const auto plain = client.submit("POST", "/torvaline/g/x/write-submit", {{"content-type", "text/plain"}},
                                     std::string("txt=a"));
    const auto missing = client.submit("GET", "/torvaline/nothing");
    client.finish();
    for (auto [stream, status] : {std::pair{post, 405}, {json, 406}, {plain, 415}, {missing, 404}}) {
        EXPECT_EQ(client.answer(stream).status, status);
        EXPECT_EQ(client.answer(stream).body, "") << status;
        EXPECT_EQ(fieldsButDate(client.answer(stream)), (Fields{{"content-length", "0"}})) << status;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains"), 0);
}

}  // namespace
}  // namespace torvaline::testing
