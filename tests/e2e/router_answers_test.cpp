// The router's own answers, the fixed error answers and their log line, as a
// client sees them from the running server with the real route table: exact
// status line, no header but the transport's framing, exact body, and no
// handler run for a refusal.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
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
    // Fields stay in the order received and repeats are kept, so an equality check on the result
    // also catches a reordered, doubled or extra field.
    Fields out;
    for (const auto& h : a.headers) {
        std::string name = h.name;
        // tolower is defined for unsigned char values and EOF alone; a negative char passed as it
        // is would be undefined behaviour.
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (name != "date") out.emplace_back(name, h.value);
    }
    return out;
}

// Both exchange overloads go through captured, which assigns log anew each time: after a call it
// holds the output of that one request. Googletest allows a single stdout capture at a time, so
// calls to captured must not nest or overlap.
class RouterAnswers : public RunningServer {
protected:
    // Runs `exchange` with stdout captured into `log`; the capture ends
    // however it ends, so that a failure is reported, not swallowed.
    template <class Exchange>
    static auto captured(std::string& log, Exchange exchange) {
        // Text buffered before the request must leave for the real stdout first, or it would turn
        // up in log.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        try {
            auto a = exchange();
            std::fflush(stdout);
            log = ::testing::internal::GetCapturedStdout();
            return a;
        } catch (...) {
            // An exception must end the capture as well: left open, it would make the next
            // CaptureStdout abort the test program.
            std::fflush(stdout);
            log = ::testing::internal::GetCapturedStdout();
            throw;
        }
    }

    // One request on a connection of its own; stdout is captured around it.
    Answer exchange(const std::string& method, const std::string& target, const std::vector<HeaderField>& headers,
                    const std::string& body, std::string& log) {
        Http1Client client(server->port());
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
        for (const auto& h : headers) request += h.name + ": " + h.value + "\r\n";
        if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        // The flag is true for HEAD alone, whose answer may state a length with no body behind it.
        return captured(log, [&] { return client.exchange(request + "\r\n" + body, method == "HEAD"); });
    }

    // The same over h2c, on `client`; stdout is captured around it.
    static Http2Answer exchange(Http2Client& client, const std::string& method, const std::string& target,
                                std::string& log) {
        // finish must come before answer, which is complete once the stream has ended. The
        // lambda's deduced return type drops a reference, so the caller gets a copy that later
        // requests on the same client cannot change.
        return captured(log, [&] {
            const auto stream = client.submit(method, target);
            client.finish();
            return client.answer(stream);
        });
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
    // Several rows are wrong in two ways and so fix the order of the checks. A POST to bad!name
    // gets 400 for the name, not 405 as on x; write-submit with an Accept of JSON and a plain text
    // body gets 406, not 415; 17 ids on a missing subgraph get 400 for the length, not 404.
    // Methods are matched by case, so get is refused with 405. An empty form passes the media type
    // check and fails on the missing key txt.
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
        // The list must match whole: even an answer with a text body carries no Content-Type.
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
    // Content-Length is among the fields compared, so HEAD has to announce the size of the body
    // that GET sent.
    EXPECT_EQ(fieldsButDate(head), fieldsButDate(get));
    EXPECT_EQ(head.header("Content-Type"), "text/html;charset=utf-8");
    EXPECT_FALSE(get.body.empty());

    // A HEAD has the side effect of a GET, too: the first visit creates the subgraph, which the
    // row in domains proves.
    const Answer subgraph = exchange("HEAD", "/torvaline/g/by-head", {}, "", log);
    EXPECT_EQ(subgraph.status, 200);
    EXPECT_EQ(subgraph.body, "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name='by-head'"), 1);
}

// Targets that reach every route with odd inputs: ids at and past both
// 64-bit edges, leading zeros, repeated and unknown parameters, bad
// percent-encoding, 16 and 17 ids, empty pieces; on a subgraph that exists
// ("here", made by the first row) and on one that does not. Each has one
// answer, the same over both protocols, for GET and for HEAD (its header
// alone), with the raised error's line on stdout once per request.
TEST_F(RouterAnswers, OddTargetsOnEveryRouteGetTheirOneAnswerOverBothProtocolsForGetAndHead) {
    const std::optional<std::string> page;  // a rendered page: only its length is compared
    const std::string notFound = "404: The requested resource could not be found.";
    const std::string broken = "400: The requested lines do not compose a path in the subgraph.";
    const std::string tooLong = "400: Verse specification is too long.";
    // Builds the body for a value that fails at its first character. For verse=+1 the plus sign
    // decodes to a space, so the text to pass is a space and 1, not +1.
    auto unparsed = [](std::string name, std::string text) {
        return "Error parsing query parameter " + name + " failed: could not parse: `" + text +
               "' (input does not start with a digit)";
    };
    // 2^64 is 18446744073709551616, so this is 2^64 + 9. Cut down to 64 bits it would read as 9,
    // and 8-9 would look like two small ids.
    const std::string past = "18446744073709551625";  // past 2^64
    // One short of the limit: with -16 added the verse has 16 ids and its path is still checked,
    // with -16-17 it is refused for its length.
    const std::string ids15 = "1-2-3-4-5-6-7-8-9-10-11-12-13-14-15";
    struct Case {
        std::string target;
        int status;
        std::optional<std::string> body;
    };
    // The first row must stay first, since its GET creates here. No row may visit the bare
    // /torvaline/g/missing, which would create that one. Repeated parameters show that the first
    // counts: verse=1 before 2^64 + 9 gives the page, the reverse gives 404. An encoded %2D splits
    // ids like a plain dash. A broken path on here is 404 on missing, where the subgraph is looked
    // for first, though 17 ids are refused for their length on both. A bare ?verse is no parse
    // error, unlike verse= below.
    std::vector<Case> cases = {
        {"/torvaline/g/here", 200, page},
        {"/torvaline?verse=18446744073709551616", 200, page},
        {"/torvaline?%ZZ", 200, page},
        {"/torvaline/%ZZ", 404, ""},
        {"/torvaline/g/here?verse=18446744073709551616", 200, page},
        {"/torvaline/g/here?line=1&line=18446744073709551616&%ZZ", 200, page},
        {"/torvaline/g/%ZZ", 400, "subgraph name not in [A-Za-z0-9] or -, _, ."},
        {"/torvaline/new-subgraph/?verse=" + past, 302, ""},
        {"/torvaline/static/%ZZ", 404, "File not found"},
        {"/torvaline/static//styles.css", 301, "Redirect"},
        {"/torvaline/static/styles.css?verse=" + past, 200, page},
        {"/torvaline/static/%2e%2e/x", 403, "Forbidden"},
        // The verses at the edges: in range, or not a line at all.
        {"/torvaline/g/here/read?verse=8-" + past, 400, broken},
        {"/torvaline/g/here/read?verse=18446744073709551615", 404, notFound},
        {"/torvaline/g/here/read?verse=18446744073709551616", 404, notFound},
        {"/torvaline/g/here/read?verse=9223372036854775807", 404, notFound},
        {"/torvaline/g/here/read?verse=9223372036854775808", 404, notFound},
        {"/torvaline/g/here/read?verse=000000000000000000009223372036854775807", 404, notFound},
        {"/torvaline/g/here/read?verse=" + std::string(30, '1'), 404, notFound},
        {"/torvaline/g/here/read?verse=0", 404, notFound},
        {"/torvaline/g/here/read?verse=18446744073709551616-1", 400, broken},
        {"/torvaline/g/here/read?verse=1-2-9223372036854775808", 400, broken},
        {"/torvaline/g/here/read?verse=1%2D" + past, 400, broken},
        {"/torvaline/g/here/read?verse=" + ids15 + "-16", 400, broken},
        {"/torvaline/g/here/read?verse=" + ids15 + "-" + past, 400, broken},
        {"/torvaline/g/here/read?verse=" + ids15 + "-16-17", 400, tooLong},
        {"/torvaline/g/here/read?verse=" + ids15 + "-16-" + past, 400, tooLong},
        {"/torvaline/g/here/read?verse=" + past + "&verse=1", 404, notFound},
        {"/torvaline/g/here/read?verse=1&verse=" + past, 200, page},
        {"/torvaline/g/here/read?verse=1&unknown=2&%ZZ", 200, page},
        {"/torvaline/g/here/read/?verse=" + past, 404, notFound},
        {"/torvaline/g/here//read?verse=" + past, 404, ""},
        {"/torvaline/g/here/write?src=1&src=" + past, 200, page},
        {"/torvaline/g/here/write?init=_&init=1", 200, page},
        {"/torvaline/g/here/write?init=%5F", 200, page},
        {"/torvaline/g/missing/read?verse=8-" + past, 404, notFound},
        {"/torvaline/g/missing/read?verse=" + std::string(30, '1'), 404, notFound},
        {"/torvaline/g/missing/read?verse=1-2-9223372036854775808", 404, notFound},
        {"/torvaline/g/missing/read?verse=" + ids15 + "-16-" + past, 400, tooLong},
        {"/torvaline/g/missing/read?verse=" + past + "&verse=1", 404, notFound},
        {"/torvaline/g/missing/read?verse=1&verse=" + past, 404, notFound},
        {"/torvaline/g/missing/read?verse", 404, notFound},
        {"/torvaline/g/missing/walk?line", 404, notFound},
        {"/torvaline/g/missing/write?src=1&src=" + past, 404, notFound},
        {"/torvaline/g/missing/write?init=_&init=1", 404, notFound},
    };
    // Alike on both subgraphs.
    for (std::string name : {"here", "missing"}) {
        const std::string at = "/torvaline/g/" + name;
        // These are alike because a value that cannot be parsed is refused before the subgraph
        // matters, and an id at or past the edges is no line in either. In a verse a leading dash
        // leaves an empty first id, so verse=-1 fails to parse; for line it is a minus sign, so
        // line=-9223372036854775809, one below the signed minimum, parses and gets 404. An invalid
        // escape such as %ZZ is kept as its three characters and then fails for not starting with
        // a digit. GET on the two posting routes stops at the method, 405.
        const std::vector<Case> alike = {
            {at + "/read?verse=1--2", 400, unparsed("verse", "")},
            {at + "/read?verse=", 400, unparsed("verse", "")},
            {at + "/read?verse=-", 400, unparsed("verse", "")},
            {at + "/read?verse=-1", 400, unparsed("verse", "")},
            {at + "/read?verse=+1", 400, unparsed("verse", " 1")},
            {at + "/read?verse=%ZZ", 400, unparsed("verse", "%ZZ")},
            {at + "/walk?line=18446744073709551615", 404, notFound},
            {at + "/walk?line=18446744073709551616", 404, notFound},
            {at + "/walk?line=9223372036854775807", 404, notFound},
            {at + "/walk?line=9223372036854775808", 404, notFound},
            {at + "/walk?line=-9223372036854775808", 404, notFound},
            {at + "/walk?line=-9223372036854775809", 404, notFound},
            {at + "/walk?line=0009223372036854775807", 404, notFound},
            {at + "/walk?line=" + past + "&line=x", 404, notFound},
            {at + "/walk?line=%ZZ", 400, unparsed("line", "%ZZ")},
            {at + "/walk?line=", 400, unparsed("line", "")},
            {at + "/write?src=18446744073709551616&dst=9223372036854775808", 404, notFound},
            {at + "/write?src=9223372036854775807&dst=-9223372036854775808", 404, notFound},
            {at + "/write?dst=%ZZ", 400, unparsed("dst", "%ZZ")},
            {at + "/write?src=", 400, unparsed("src", "")},
            {at + "/write-submit?verse=" + past, 405, ""},
            {at + "/clear?verse=" + past, 405, ""},
        };
        // Appended at the end, so the row that creates here still runs before them.
        cases.insert(cases.end(), alike.begin(), alike.end());
    }
    // A raised error's name goes to stdout; the router's own refusals say
    // nothing.
    auto lineOf = [&](const std::optional<std::string>& body) -> std::string {
        // An empty optional equals no string, so a rendered page falls through to the empty log,
        // as do redirects and the router's refusals.
        if (body == notFound) return "NotFoundException\n";
        if (body == broken) return "BrokenVerseException\n";
        if (body == tooLong) return "VerseSpecTooLong\n";
        return "";
    };
    // One HTTP/2 connection serves the whole table, so a refusal that broke the connection would
    // fail the rows after it; over HTTP/1.1 each request gets a new one.
    Http2Client h2(server->port());
    for (const auto& c : cases) {
        std::string log;
        // The GET over HTTP/1.1 comes first because the three requests after it are measured
        // against its body size.
        const Answer get = exchange("GET", c.target, {}, "", log);
        EXPECT_EQ(get.status, c.status) << c.target;
        if (c.body) {
            EXPECT_EQ(get.body, *c.body) << c.target;
        }
        EXPECT_EQ(get.header("Content-Length"), std::to_string(get.body.size())) << c.target;
        EXPECT_EQ(log, lineOf(c.body)) << c.target;
        const Answer head = exchange("HEAD", c.target, {}, "", log);
        EXPECT_EQ(head.status, c.status) << "HEAD " << c.target;
        EXPECT_EQ(head.reason, get.reason) << "HEAD " << c.target;
        EXPECT_EQ(head.body, "") << "HEAD " << c.target;
        EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size())) << "HEAD " << c.target;
        EXPECT_EQ(log, lineOf(c.body)) << "HEAD " << c.target;
        for (const std::string method : {"GET", "HEAD"}) {
            const std::string what = "h2c " + method + " " + c.target;
            const Http2Answer a = exchange(h2, method, c.target, log);
            EXPECT_FALSE(a.reset) << what;
            EXPECT_EQ(a.status, c.status) << what;
            // Three cases: HEAD carries no body, a fixed text is compared whole, and a page must
            // be as long as the one HTTP/1.1 sent.
            if (method == "HEAD")
                EXPECT_EQ(a.body, "") << what;
            else if (c.body)
                EXPECT_EQ(a.body, *c.body) << what;
            else
                EXPECT_EQ(a.body.size(), get.body.size()) << what;
            EXPECT_EQ(a.header("content-length"), std::to_string(get.body.size())) << what;
            EXPECT_EQ(log, lineOf(c.body)) << what;
        }
    }
}

// A static path whose cleaned form is too long for the Location of a
// redirect is refused as too long (RFC 9110, section 15.5.15); the longest
// that fits is redirected to. Each %FF decodes to U+FFFD, which the Location
// spells in nine bytes: 7,281 of them make a Location of 65,532 bytes.
TEST_F(RouterAnswers, AStaticPathTooLongToRedirectToGets414AndTheLongestThatFitsItsRedirect) {
    // What U+FFFD becomes in the Location: its UTF-8 bytes EF BF BD, each percent-encoded, so nine
    // characters for every %FF sent. With the leading ../ that is 3 + 9 * 7281 = 65532.
    std::string encoded;
    for (int i = 0; i < 7281; ++i) encoded += "%EF%BF%BD";
    std::string log;
    for (const std::string method : {"GET", "HEAD"}) {
        std::string target = "/torvaline/static//";
        for (int i = 0; i < 7281; ++i) target += "%FF";
        const Answer fits = exchange(method, target, {}, "", log);
        EXPECT_EQ(fits.status, 301) << method;
        // The Location is relative. Resolved against /torvaline/static//name, the two dots take
        // away the empty segment between the slashes, which leaves /torvaline/static/name.
        EXPECT_EQ(fits.header("Location"), "../" + encoded) << method;
        EXPECT_EQ(fits.body, method == "GET" ? "Redirect" : "") << method;

        // One more %FF would make the Location 65532 + 9 = 65541 bytes.
        target += "%FF";
        const Answer tooLong = exchange(method, target, {}, "", log);
        EXPECT_EQ(tooLong.status, 414) << method;
        EXPECT_EQ(tooLong.reason, "URI Too Long") << method;
        EXPECT_EQ(tooLong.body, method == "GET" ? "URI Too Long" : "") << method;
        // Unlike the refusals with Content-Length as their single field, this one names a media
        // type. Its length is 12 for HEAD, too, the size of the text URI Too Long.
        EXPECT_EQ(fieldsButDate(tooLong), (Fields{{"content-type", "text/plain"}, {"content-length", "12"}}))
            << method;
        EXPECT_EQ(log, "") << method;

        Http2Client h2(server->port());
        const Http2Answer refused = exchange(h2, method, target, log);
        EXPECT_EQ(refused.status, 414) << method;
        EXPECT_EQ(refused.body, method == "GET" ? "URI Too Long" : "") << method;
        EXPECT_EQ(fieldsButDate(refused), (Fields{{"content-type", "text/plain"}, {"content-length", "12"}}))
            << method;
    }
}

// A header block past libnghttp2's default of 64 KiB (measured before
// compression) still goes out: this Location, which HTTP/1.1 carries, too.
TEST_F(RouterAnswers, TheLongestStaticRedirectThatFitsAFieldGoesOutOverHttp2Too) {
    std::string target = "/torvaline/static//";
    for (int i = 0; i < 7281; ++i) target += "%FF";
    Http2Client h2(server->port());
    std::string log;
    const Http2Answer fits = exchange(h2, "GET", target, log);
    EXPECT_EQ(fits.status, 301);
    // A missing Location counts as an empty string, so it fails on the size instead of throwing.
    EXPECT_EQ(fits.header("location").value_or("").size(), 65532u);
    EXPECT_EQ(fits.body, "Redirect");
}

TEST_F(RouterAnswers, TheSameRefusalsAnswerOverHttp2) {
    // All four requests are queued on one connection before finish waits for them, so their
    // answers may come in any order and are looked up by stream.
    Http2Client client(server->port());
    const auto post = client.submit("POST", "/torvaline/g/x");
    const auto json = client.submit("GET", "/torvaline/g/x", {{"accept", "application/json"}});
    const auto plain = client.submit("POST", "/torvaline/g/x/write-submit", {{"content-type", "text/plain"}},
                                     std::string("txt=a"));
    const auto missing = client.submit("GET", "/torvaline/nothing");
    client.finish();
    // The first pair spells out its type, from which the type of the list is deduced; the bare
    // braces after it are converted to it.
    for (auto [stream, status] : {std::pair{post, 405}, {json, 406}, {plain, 415}, {missing, 404}}) {
        EXPECT_EQ(client.answer(stream).status, status);
        EXPECT_EQ(client.answer(stream).body, "") << status;
        EXPECT_EQ(fieldsButDate(client.answer(stream)), (Fields{{"content-length", "0"}})) << status;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains"), 0);
}

}  // namespace
}  // namespace torvaline::testing
