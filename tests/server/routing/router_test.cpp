#include "server/routing/router.hpp"

#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/routing/links.hpp"

namespace torvaline {
namespace {

std::string idText(const std::optional<LineIden>& id) { return id ? std::to_string(id->value()) : "-"; }

// Stand-in handlers that write down each call with its decoded inputs, and
// stand-in renderers that negotiate like the views and name the page.
struct Fixture {
    std::vector<std::string> calls;
    bool renderFails = false;

    template <class View>
    PageRenderer<View> renderer(std::string page) {
        return [this, page](std::string_view accept, const View&) {
            return acceptHtml(accept, [&] {
                if (renderFails) throw std::runtime_error("render failed");
                return page;
            });
        };
    }

    RouteHandlers handlers() {
        RouteHandlers h;
        h.homeRoute = [this]() -> RouteResult<HomeView> {
            calls.push_back("home");
            return HomeView{};
        };
        h.newSubgraphRoute = [this] {
            calls.push_back("new-subgraph");
            return redirectTo(subgraphLink(DomainName("fresh")));
        };
        h.domainHandler = [this](const DomainName& n) -> RouteResult<DomainView> {
            calls.push_back("domain " + n.text());
            if (n == "missing") return ErrorResponse{404, "Not Found", {}, "404: The requested resource could not be found."};
            return DomainView{Domain{DomainIden(1), n}, DomainInfo{7, 6}, true};
        };
        h.readHandler = [this](const DomainName& n, const std::optional<VerseSpec>& v) -> RouteResult<DomainReadView> {
            std::string verse = "-";
            if (v) {
                verse.clear();
                for (auto id : *v) verse += (verse.empty() ? "" : ",") + std::to_string(id.value());
            }
            calls.push_back("read " + n.text() + " " + verse);
            return DomainReadView{n, std::nullopt};
        };
        h.writeHandler = [this](const DomainName& n, std::optional<LineIden> src, std::optional<LineIden> dst,
                                bool init) -> RouteResult<DomainWriteView> {
            calls.push_back("write " + n.text() + " " + idText(src) + " " + idText(dst) + (init ? " init" : " -"));
            return DomainWriteView{n, std::nullopt, std::nullopt, Color("abcdef")};
        };
        h.writeSubmitHandler = [this](const DomainName& n, const WriteSubmitForm& f) {
            calls.push_back("write-submit " + n.text() + " " + idText(f.src) + " " + idText(f.dst) + " " +
                            f.txt.text() + " " + f.color.text());
            return redirectTo(walkLink(n, LineIden(99)));
        };
        h.walkHandler = [this](const DomainName& n, std::optional<LineIden> line) -> RouteResult<DomainWalkView> {
            calls.push_back("walk " + n.text() + " " + idText(line));
            return DomainWalkView{n, std::nullopt};
        };
        h.clearHandler = [this](const DomainName& n) {
            calls.push_back("clear " + n.text());
            return redirectTo(subgraphLink(n));
        };
        h.resetHandler = [this](const DomainName& n) {
            calls.push_back("reset " + n.text());
            return redirectTo(subgraphLink(n));
        };
        h.deleteHandler = [this](const DomainName& n) {
            calls.push_back("delete " + n.text());
            return redirectTo(homeLink());
        };
        h.staticFilesApp = [this](const Request& r, const std::vector<std::string>& segments) {
            std::string call = "static " + r.method;
            for (const auto& s : segments) call += " [" + s + "]";
            calls.push_back(call);
            return Response{200, "OK", {}, "file"};
        };
        return h;
    }

    PageRenderers renderers() {
        return {renderer<HomeView>("home page"), renderer<DomainView>("domain page"),
                renderer<DomainReadView>("read page"), renderer<DomainWriteView>("write page"),
                renderer<DomainWalkView>("walk page")};
    }

    Router router{handlers(), renderers()};

    struct Answer {
        Response response;
        bool blocking;
    };

    Answer dispatch(std::string method, std::string target, std::vector<HeaderField> headers = {},
                    std::string body = {}) {
        Dispatch d = router.route(Request{std::move(method), std::move(target), std::move(headers), std::move(body)});
        if (auto* work = std::get_if<BlockingWork>(&d)) return {(*work)(), true};
        return {std::get<Response>(std::move(d)), false};
    }

    Response answer(std::string method, std::string target, std::vector<HeaderField> headers = {},
                    std::string body = {}) {
        return dispatch(std::move(method), std::move(target), std::move(headers), std::move(body)).response;
    }
};

const std::vector<HeaderField> formBody = {{"Content-Type", "application/x-www-form-urlencoded"}};

// The work of a request names its answer by what makes it: requests that
// differ only in what the work does not read share a name, so that the
// memory their answers need is known for each of them.
TEST(Router, NamesEachAnswerByItsRouteAndTheParametersItsWorkReads) {
    struct Case {
        std::string target, sameAs;
        bool same;
    };
    const Case cases[] = {
        {"/torvaline/g/big/walk?line=56&x=1", "/torvaline/g/big/walk?line=56", true},
        {"/torvaline/g/big/walk?x=2&line=56", "/torvaline/g/big/walk?line=56", true},
        {"/torvaline/g/big/walk?line=056", "/torvaline/g/big/walk?line=56", true},
        {"/torvaline/g/%62ig/walk/?line=56", "/torvaline/g/big/walk?line=56", true},
        {"/torvaline/g/big/walk?line=57", "/torvaline/g/big/walk?line=56", false},
        {"/torvaline/g/other/walk?line=56", "/torvaline/g/big/walk?line=56", false},
        {"/torvaline/g/big/read?line=56", "/torvaline/g/big/walk?line=56", false},
        {"/torvaline/g/big?verse=1-2", "/torvaline/g/big", true},
        {"/torvaline/g/big/read?verse=1-2&y", "/torvaline/g/big/read?verse=1-2", true},
        {"/torvaline/g/big/read?verse=1-3", "/torvaline/g/big/read?verse=1-2", false},
        // Ids past the 64-bit range name no line, but their verses are named.
        {"/torvaline/g/big/read?verse=8-18446744073709551625", "/torvaline/g/big/read?verse=8-9223372036854775808",
         true},
        {"/torvaline/g/big/read?verse=18446744073709551616", "/torvaline/g/big/read?verse=00018446744073709551616",
         true},
        {"/torvaline/g/big/read?verse=9223372036854775807", "/torvaline/g/big/read?verse=9223372036854775808",
         false},
        {"/torvaline/g/big/read?verse=9223372036854775808-1", "/torvaline/g/big/read?verse=1-9223372036854775808",
         false},
        {"/torvaline/g/big/read?verse=9223372036854775808", "/torvaline/g/big/read", false},
        {"/torvaline/g/big/read?verse=1-2-3", "/torvaline/g/big/read?verse=1-23", false},
        {"/torvaline/g/big/write?src=1&init=_", "/torvaline/g/big/write?init=_&src=1&z=9", true},
        {"/torvaline/g/big/write?src=1", "/torvaline/g/big/write?dst=1", false},
        {"/torvaline/static/styles.css?v=3", "/torvaline/static/styles.css", true},
        {"/torvaline/static/favicon.ico", "/torvaline/static/styles.css", false},
    };
    Fixture f;
    auto key = [&](const std::string& target) {
        Dispatch d = f.router.route(Request{"GET", target, {}, {}});
        auto* work = std::get_if<BlockingWork>(&d);
        EXPECT_NE(work, nullptr) << target;
        return work ? work->answerKey() : std::string();
    };
    for (const auto& c : cases) {
        const auto a = key(c.target);
        EXPECT_FALSE(a.empty()) << c.target;
        EXPECT_EQ(a == key(c.sameAs), c.same) << c.target << " and " << c.sameAs << ": " << a;
    }
}

TEST(Router, WalksTheRouteTreeToExactlyOneHandlerWithItsDecodedInputs) {
    struct Case {
        std::string method, target, call;
    };
    const Case cases[] = {
        {"GET", "/torvaline", "home"},
        {"GET", "/torvaline/", "home"},
        {"GET", "/torvaline?x=1", "home"},
        {"GET", "/torvaline/new-subgraph", "new-subgraph"},
        {"GET", "/torvaline/new-subgraph/", "new-subgraph"},
        {"GET", "/torvaline/g/x", "domain x"},
        {"GET", "/torvaline/g/x/", "domain x"},
        {"GET", "/torvaline/g/x?verse=1", "domain x"},
        {"GET", "/torvaline/g/%41b", "domain Ab"},
        {"GET", "/%74orvaline/%67/x", "domain x"},
        {"GET", "/torvaline/g/x/read", "read x -"},
        {"GET", "/torvaline/g/x/read/", "read x -"},
        {"GET", "/torvaline/g/x/write", "write x - - -"},
        {"POST", "/torvaline/g/x/write-submit", "write-submit x - - a abcdef"},
        {"GET", "/torvaline/g/x/walk", "walk x -"},
        {"POST", "/torvaline/g/x/clear", "clear x"},
        {"POST", "/torvaline/g/x/reset", "reset x"},
        {"POST", "/torvaline/g/x/delete", "delete x"},
        {"GET", "/torvaline/static/styles.css", "static GET [styles.css]"},
        {"DELETE", "/torvaline/static/a/b%2Fc/", "static DELETE [a] [b/c] []"},
        {"get", "/torvaline/static", "static get"},
        {"GET", "/torvaline/static/", "static GET []"},
        {"GET", "/torvaline/static/../x", "static GET [..] [x]"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto r = f.answer(c.method, c.target, formBody, "txt=a&color=%23abcdef");
        EXPECT_EQ(f.calls, std::vector<std::string>{c.call}) << c.method << " " << c.target;
        EXPECT_NE(r.status, 404) << c.method << " " << c.target;
    }
}

TEST(Router, AnswersAPathThatReachesNoRoute404WithNothingElse) {
    const char* targets[] = {
        "/",
        "",
        "/favicon.ico",
        // The page head's dead stylesheet link and the crumbs bar's source link.
        "/static/styles.css",
        "/git/torvaline",
        "/Torvaline",
        "/torvaline//",
        "/torvaline/g",
        "/torvaline/g/",
        "/torvaline/G/x",
        "/torvaline/g/x/other",
        "/torvaline/g/x/Write",
        "/torvaline/g/x/read/extra",
        "/torvaline/g/x/read//",
        "/torvaline/g/x//",
        "/torvaline/new-subgraph/x",
        "/torvaline/nothing",
        "/torvaline%2Fg/x",
    };
    for (const char* target : targets) {
        Fixture f;
        auto [r, blocking] = f.dispatch("GET", target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.reason, "Not Found") << target;
        EXPECT_TRUE(r.headers.empty()) << target;
        EXPECT_TRUE(r.body.empty()) << target;
        EXPECT_FALSE(blocking) << target;
        EXPECT_TRUE(f.calls.empty()) << target;
    }
}

// The first failing check decides: name, method, Accept, Content-Type,
// query parameters in table order, body.
TEST(Router, RefusesWithTheFirstFailingCheckBeforeAnyHandlerRuns) {
    const std::string notAllowedName = "subgraph name not in [A-Za-z0-9] or -, _, .";
    const std::string prefix = "Error parsing query parameter ";
    const std::string noDigit = "' (input does not start with a digit)";
    struct Case {
        std::string method, target;
        std::vector<HeaderField> headers;
        std::string body;
        int status;
        std::string reason, responseBody;
    };
    const Case cases[] = {
        // Method.
        {"POST", "/torvaline", {}, "", 405, "Method Not Allowed", ""},
        {"POST", "/torvaline/g/x", {}, "", 405, "Method Not Allowed", ""},
        {"GET", "/torvaline/g/x/clear", {}, "", 405, "Method Not Allowed", ""},
        {"HEAD", "/torvaline/g/x/clear", {}, "", 405, "Method Not Allowed", ""},
        {"DELETE", "/torvaline/g/x", {}, "", 405, "Method Not Allowed", ""},
        {"get", "/torvaline/g/x", {}, "", 405, "Method Not Allowed", ""},
        {"Get", "/torvaline", {}, "", 405, "Method Not Allowed", ""},
        {"GET", "/torvaline/g/x/write-submit", {}, "", 405, "Method Not Allowed", ""},
        // The name comes before the method.
        {"POST", "/torvaline/g/bad!name", {}, "", 400, "Bad Request", notAllowedName},
        {"GET", "/torvaline/g/bad!name/clear", {}, "", 400, "Bad Request", notAllowedName},
        {"GET", "/torvaline/g//read", {}, "", 400, "Bad Request", "subgraph name empty"},
        {"GET", "/torvaline/g//", {}, "", 400, "Bad Request", "subgraph name empty"},
        {"GET", "/torvaline/g/caf%C3%A9", {}, "", 400, "Bad Request", "subgraph name not ASCII"},
        {"GET", "/torvaline/g/a%2Fb", {}, "", 400, "Bad Request", notAllowedName},
        {"GET", "/torvaline/g/x%2Fread", {}, "", 400, "Bad Request", notAllowedName},
        {"GET", "/torvaline/g/a+b", {}, "", 400, "Bad Request", notAllowedName},
        {"GET", "/torvaline/g/a%FFb", {}, "", 400, "Bad Request", "subgraph name not ASCII"},
        {"GET", "/torvaline/g/a%00b", {}, "", 400, "Bad Request", notAllowedName},
        // Accept, before Content-Type and before the handler, even on routes without a page.
        {"GET", "/torvaline/g/x", {{"Accept", "application/json"}}, "", 406, "Not Acceptable", ""},
        {"GET", "/torvaline/g/x", {{"Accept", "text/html;q=0"}}, "", 406, "Not Acceptable", ""},
        {"GET", "/torvaline", {{"accept", "image/png"}}, "", 406, "Not Acceptable", ""},
        {"GET", "/torvaline/new-subgraph", {{"Accept", "application/json"}}, "", 406, "Not Acceptable", ""},
        {"POST", "/torvaline/g/x/clear", {{"Accept", "application/json"}}, "", 406, "Not Acceptable", ""},
        {"POST", "/torvaline/g/x/write-submit", {{"Accept", "application/json"}, {"Content-Type", "text/plain"}}, "",
         406, "Not Acceptable", ""},
        {"GET", "/torvaline/g/x/walk?line=abc", {{"Accept", "text/plain"}}, "", 406, "Not Acceptable", ""},
        // Content-Type of the write form.
        {"POST", "/torvaline/g/x/write-submit", {{"Content-Type", "text/plain"}}, "txt=a&color=%23abcdef", 415,
         "Unsupported Media Type", ""},
        {"POST", "/torvaline/g/x/write-submit", {}, "txt=a&color=%23abcdef", 415, "Unsupported Media Type", ""},
        {"POST", "/torvaline/g/x/write-submit", {{"Content-Type", "application/x-www-form-urlencoded;"}}, "", 400,
         "Bad Request", "Could not find key \"txt\""},
        {"POST", "/torvaline/g/x/write-submit", {{"Content-Type", "multipart/form-data; boundary=b"}}, "", 415,
         "Unsupported Media Type", ""},
        // Body of the write form.
        {"POST", "/torvaline/g/x/write-submit", formBody, "", 400, "Bad Request", "Could not find key \"txt\""},
        {"POST", "/torvaline/g/x/write-submit", formBody, "txt=a", 400, "Bad Request", "Could not find key \"color\""},
        {"POST", "/torvaline/g/x/write-submit", formBody, "txt=a;color=%23abcdef", 400, "Bad Request",
         "not a valid pair: txt=a;color=#abcdef"},
        {"POST", "/torvaline/g/x/write-submit?txt=a&color=%23abcdef", formBody, "", 400, "Bad Request",
         "Could not find key \"txt\""},
        // Query parameters.
        {"GET", "/torvaline/g/x/walk?line=abc", {}, "", 400, "Bad Request",
         prefix + "line failed: could not parse: `abc" + noDigit},
        {"GET", "/torvaline/g/x/walk?line=12abc", {}, "", 400, "Bad Request",
         prefix + "line failed: could not parse: `12abc'"},
        {"GET", "/torvaline/g/x/walk?line=", {}, "", 400, "Bad Request", prefix + "line failed: could not parse: `" + noDigit},
        {"GET", "/torvaline/g/x/walk?line=+5", {}, "", 400, "Bad Request",
         prefix + "line failed: could not parse: ` 5" + noDigit},
        {"GET", "/torvaline/g/x/write?src=abc&init=1", {}, "", 400, "Bad Request",
         prefix + "src failed: could not parse: `abc" + noDigit},
        {"GET", "/torvaline/g/x/write?init=1&dst=x", {}, "", 400, "Bad Request",
         prefix + "dst failed: could not parse: `x" + noDigit},
        {"GET", "/torvaline/g/x/write?init=1", {}, "", 400, "Bad Request", prefix + "init failed: could not parse: `1'"},
        {"GET", "/torvaline/g/x/write?init=", {}, "", 400, "Bad Request", prefix + "init failed: could not parse: `'"},
        {"GET", "/torvaline/g/x/read?verse=1-x", {}, "", 400, "Bad Request",
         prefix + "verse failed: could not parse: `x" + noDigit},
        {"GET", "/torvaline/g/bad!name/read?verse=1-x", {}, "", 400, "Bad Request", notAllowedName},
    };
    for (const auto& c : cases) {
        Fixture f;
        testing::internal::CaptureStdout();
        auto r = f.answer(c.method, c.target, c.headers, c.body);
        std::fflush(stdout);
        const std::string log = testing::internal::GetCapturedStdout();
        const std::string what = c.method + " " + c.target;
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.reason, c.reason) << what;
        EXPECT_EQ(r.body, c.responseBody) << what;
        if (c.status != 302) {
            EXPECT_TRUE(r.headers.empty()) << what;
            EXPECT_TRUE(f.calls.empty()) << what;
        }
        EXPECT_EQ(log, "") << "a refusal is not logged: " << what;
    }
}

TEST(Router, PassesDecodedQueryParametersToTheHandlerAndIgnoresOthers) {
    struct Case {
        std::string target, call;
    };
    const Case cases[] = {
        {"/torvaline/g/x/walk?line=3", "walk x 3"},
        {"/torvaline/g/x/walk?line", "walk x -"},
        {"/torvaline/g/x/walk?line&line=3", "walk x -"},
        {"/torvaline/g/x/walk?line=3&line=abc", "walk x 3"},
        {"/torvaline/g/x/walk?line=%2B5", "walk x 5"},
        {"/torvaline/g/x/walk?line=-3", "walk x -3"},
        {"/torvaline/g/x/walk?Line=abc&other=%FF", "walk x -"},
        {"/torvaline/g/x/write?src=3&dst=4", "write x 3 4 -"},
        {"/torvaline/g/x/write?src=1;dst=2", "write x 1 2 -"},
        {"/torvaline/g/x/write?dst=2&src=1", "write x 1 2 -"},
        {"/torvaline/g/x/write?init=_", "write x - - init"},
        {"/torvaline/g/x/write?init", "write x - - -"},
        {"/torvaline/g/x/write?init=%5F&src=7", "write x 7 - init"},
        {"/torvaline/g/x/read?verse=3-14-15", "read x 3,14,15"},
        {"/torvaline/g/x/read?verse=007-%2B3", "read x 7,3"},
        {"/torvaline/g/x/read?verse", "read x -"},
        {"/torvaline/g/x/read?line=abc", "read x -"},
        {"/torvaline/g/x?line=abc&verse=x", "domain x"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto r = f.answer("GET", c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(f.calls, std::vector<std::string>{c.call}) << c.target;
    }
}

TEST(Router, DecodesTheWriteFormWhateverCaseOrParametersItsContentTypeHas) {
    const char* contentTypes[] = {"application/x-www-form-urlencoded", "APPLICATION/X-WWW-FORM-URLENCODED",
                                  "application/x-www-form-urlencoded; charset=UTF-8"};
    for (const char* type : contentTypes) {
        Fixture f;
        auto r = f.answer("POST", "/torvaline/g/x/write-submit", {{"content-type", type}},
                          "src=12&txt=Hello+there&color=%23a1B2c3&dst=40");
        EXPECT_EQ(r.status, 302) << type;
        EXPECT_EQ(f.calls, std::vector<std::string>{"write-submit x 12 40 Hello there a1B2c3"}) << type;
    }
}

TEST(Router, ReadsTheBodyOnlyOnWriteSubmitSoManagementRoutesIgnoreBodyAndQuery) {
    for (const char* route : {"clear", "reset", "delete"}) {
        Fixture f;
        auto r = f.answer("POST", std::string("/torvaline/g/x/") + route + "?verse=x&line=y",
                          {{"Content-Type", "text/plain"}}, "a=b=c");
        EXPECT_EQ(r.status, 302) << route;
        EXPECT_EQ(f.calls, std::vector<std::string>{std::string(route) + " x"});
    }
}

TEST(Router, AnswersAPageWith200AndTheChosenMediaTypeAsItsOnlyHeader) {
    struct Case {
        std::string target;
        std::vector<HeaderField> headers;
        std::string contentType, body;
    };
    const Case cases[] = {
        {"/torvaline", {}, "text/html;charset=utf-8", "home page"},
        {"/torvaline/g/x", {{"Accept", "*/*"}}, "text/html;charset=utf-8", "domain page"},
        {"/torvaline/g/x/read", {{"Accept", "text/*"}}, "text/html;charset=utf-8", "read page"},
        {"/torvaline/g/x/write?init=_", {{"Accept", "text/html;charset=utf-8;q=0, text/html"}}, "text/html",
         "write page"},
        {"/torvaline/g/x/walk", {{"Accept", "text/html"}}, "text/html;charset=utf-8", "walk page"},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto r = f.answer("GET", c.target, c.headers);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.reason, "OK") << c.target;
        ASSERT_EQ(r.headers.size(), 1u) << c.target;
        EXPECT_EQ(r.headers[0].name, "Content-Type");
        EXPECT_EQ(r.headers[0].value, c.contentType) << c.target;
        EXPECT_EQ(r.body, c.body) << c.target;
    }
}

TEST(Router, SendsAHandlersOwnAnswerUnchanged) {
    Fixture f;
    auto redirect = f.answer("POST", "/torvaline/g/x/write-submit", formBody, "txt=a&color=%23abcdef");
    EXPECT_EQ(redirect.status, 302);
    EXPECT_EQ(redirect.reason, "Found");
    ASSERT_EQ(redirect.headers.size(), 1u);
    EXPECT_EQ(redirect.headers[0].name, "Location");
    EXPECT_EQ(redirect.headers[0].value, "/torvaline/g/x/walk?line=99");
    EXPECT_TRUE(redirect.body.empty());

    auto missing = f.answer("GET", "/torvaline/g/missing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.headers.empty());
    EXPECT_EQ(missing.body, "404: The requested resource could not be found.");

    auto file = f.answer("GET", "/torvaline/static/x");
    EXPECT_EQ(file.body, "file");
}

TEST(Router, RunsTheHandlerForHeadExactlyAsForGet) {
    for (const char* target : {"/torvaline", "/torvaline/g/x", "/torvaline/new-subgraph"}) {
        Fixture get, head;
        auto g = get.answer("GET", target);
        auto h = head.answer("HEAD", target);
        EXPECT_EQ(head.calls, get.calls) << target;
        EXPECT_EQ(head.calls.size(), 1u) << target;
        EXPECT_EQ(h.status, g.status) << target;
        ASSERT_EQ(h.headers.size(), g.headers.size()) << target;
        if (!h.headers.empty()) {
            EXPECT_EQ(h.headers[0].value, g.headers[0].value) << target;
        }
    }
}

TEST(Router, AnswersTheGeneric500NeverACutOffPageWhenRenderingFails) {
    for (const char* target : {"/torvaline", "/torvaline/g/x", "/torvaline/g/x/walk"}) {
        Fixture f;
        f.renderFails = true;
        testing::internal::CaptureStdout();
        auto r = f.answer("GET", target);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << target;
        EXPECT_EQ(r.status, 500) << target;
        EXPECT_EQ(r.reason, "Internal Server Error");
        EXPECT_EQ(r.body, "500: An unexpected error occurred.");
        EXPECT_TRUE(r.headers.empty());
    }
}

TEST(Router, AnswersTheGeneric500WhenAHandlerIsMissingOrFailsOutsideItsWrapper) {
    RouteHandlers handlers;  // every handler empty
    handlers.domainHandler = [](const DomainName&) -> RouteResult<DomainView> { throw std::runtime_error("x"); };
    Router router(handlers, PageRenderers{});
    for (const char* target : {"/torvaline", "/torvaline/g/x", "/torvaline/g/x/walk", "/torvaline/static/a"}) {
        Dispatch d = router.route(Request{"GET", target, {}, {}});
        Response r = std::holds_alternative<Response>(d) ? std::get<Response>(d) : std::get<BlockingWork>(d)();
        EXPECT_EQ(r.status, 500) << target;
        EXPECT_EQ(r.body, "500: An unexpected error occurred.") << target;
    }
}

// Thread cancellation inside a handler unwinds through the router too: it is
// no failure to answer 500 for, and swallowing it would end the process.
TEST(Router, LetsThreadCancellationUnwindThroughPagesAndRedirects) {
    RouteHandlers handlers;
    handlers.domainHandler = [](const DomainName&) -> RouteResult<DomainView> {
        for (;;) pause();  // a cancellation point
    };
    handlers.clearHandler = [](const DomainName&) -> ErrorResponse {
        for (;;) pause();
    };
    struct Run {
        Router* router;
        const char* method;
        const char* target;
        bool answered = false;
    };
    Router router(handlers, PageRenderers{});
    for (auto [method, target] : {std::pair{"GET", "/torvaline/g/x"}, std::pair{"POST", "/torvaline/g/x/clear"}}) {
        Run run{&router, method, target};
        auto body = [](void* argument) -> void* {
            auto& run = *static_cast<Run*>(argument);
            Dispatch d = run.router->route(Request{run.method, run.target, {}, {}});
            if (auto* work = std::get_if<BlockingWork>(&d)) (*work)();
            run.answered = true;
            return nullptr;
        };
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, body, &run), 0);
        usleep(10000);
        pthread_cancel(thread);
        void* result = nullptr;
        pthread_join(thread, &result);
        EXPECT_EQ(result, PTHREAD_CANCELED) << target;
        EXPECT_FALSE(run.answered) << target;
    }
}

// Refusals and the home page need no blocking work; every route whose
// handler may touch the database or files does.
TEST(Router, LeavesOnlyRoutesThatTouchTheDatabaseOrFilesToTheBlockingPool) {
    struct Case {
        std::string method, target;
        bool blocking;
    };
    const Case cases[] = {
        {"GET", "/torvaline", false},
        {"HEAD", "/torvaline", false},
        {"GET", "/nothing", false},
        {"POST", "/torvaline/g/x", false},
        {"GET", "/torvaline/g/x/walk?line=z", false},
        {"GET", "/torvaline/new-subgraph", true},
        {"GET", "/torvaline/g/x", true},
        {"GET", "/torvaline/g/x/read", true},
        {"GET", "/torvaline/g/x/write", true},
        {"POST", "/torvaline/g/x/write-submit", true},
        {"GET", "/torvaline/g/x/walk", true},
        {"POST", "/torvaline/g/x/clear", true},
        {"POST", "/torvaline/g/x/reset", true},
        {"POST", "/torvaline/g/x/delete", true},
        {"GET", "/torvaline/static/styles.css", true},
    };
    for (const auto& c : cases) {
        Fixture f;
        Dispatch d = f.router.route(Request{c.method, c.target, formBody, "txt=a&color=%23abcdef"});
        EXPECT_EQ(std::holds_alternative<BlockingWork>(d), c.blocking) << c.method << " " << c.target;
        // Nothing runs until the transport runs the work.
        if (c.blocking) {
            EXPECT_TRUE(f.calls.empty()) << c.target;
        }
    }
}

}  // namespace
}  // namespace torvaline
