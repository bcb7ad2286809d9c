/*
 * Sends whole requests through the real router, with handlers made for a temporary database and
 * static directory, and checks the responses and the stored rows. Requests go through one helper
 * that also runs any blocking work the router hands back, so a test sees just the final response.
 * Redirects are followed with a second request, as a browser would do, which checks that the
 * routes fit together.
 */
#include "handlers/handlers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "database_fixture.hpp"
#include "server/routing/router.hpp"

namespace torvaline::testing {
namespace {

// The whole record behind the real router and the real views, on a
// database file and a static directory of the test's own.
class RouteTable : public DatabaseFixture {
protected:
    void SetUp() override {
        // The base SetUp must run first, because it sets the directory and the database path used
        // below.
        DatabaseFixture::SetUp();
        std::filesystem::create_directory(dir() / "static");
        // The temporary stream is destroyed at the end of this statement, so the file is written
        // and closed before any request reads it.
        std::ofstream(dir() / "static" / "styles.css") << "body{}";
        router = std::make_unique<Router>(makeRouteHandlers(database, (dir() / "static").string() + "/"));
    }

    Response send(std::string method, std::string target, std::string form = {}) {
        std::vector<HeaderField> headers;
        // An empty form goes out without a Content-Type header, as the GET requests and the
        // management posts do.
        if (!form.empty()) headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        Dispatch d = router->route(Request{std::move(method), std::move(target), std::move(headers), std::move(form)});
        // The router gives either a finished response or work to run later. The work runs here on
        // the test's own thread, so its writes are done when send returns.
        if (auto* work = std::get_if<BlockingWork>(&d)) return (*work)();
        return std::get<Response>(std::move(d));
    }

    // Follows one redirect with GET.
    Response follow(const Response& redirect) { return send("GET", locationOf(redirect)); }

    static void expectPage(const Response& r) {
        EXPECT_EQ(r.status, 200) << r.body;
        // This stops the helper when the header count is wrong, so headers[0] is not read from an
        // empty list.
        ASSERT_EQ(r.headers.size(), 1u);
        EXPECT_EQ(r.headers[0].value, "text/html;charset=utf-8");
    }

    std::unique_ptr<Router> router;
};

TEST_F(RouteTable, HeadOfASubgraphPageRunsTheHandlerAndCreatesTheSubgraph) {
    const Response head = send("HEAD", "/torvaline/g/by-head");
    EXPECT_EQ(head.status, 200);
    // The HEAD request alone must have stored the seven seed lines; the GET below then finds the
    // subgraph and changes nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM lines JOIN domains ON domains.iden=domain_iden WHERE name='by-head'"), 7);
    const auto stored = snapshot();
    expectPage(send("GET", "/torvaline/g/by-head"));
    EXPECT_EQ(snapshot(), stored);
}

TEST_F(RouteTable, AVisitorWritesALineAfterARandomOneAndWalksToIt) {
    expectPage(send("GET", "/torvaline/g/poem"));
    const Response walk = send("GET", "/torvaline/g/poem/walk");
    // Cutting off the fixed prefix leaves the iden of the line the walk chose, which the form then
    // sends back as src.
    const std::string start = locationOf(walk).substr(std::string("/torvaline/g/poem/walk?line=").size());
    expectPage(follow(walk));

    // The expected iden is one above the largest stored, so it has to be read before the post adds
    // the line.
    const std::int64_t fresh = count("SELECT MAX(iden) FROM lines") + 1;
    // In the form, + stands for a space, %26 for & and %23 for #. The colour is stored without its
    // #, and the page shows the & escaped as &amp;.
    const Response posted = send("POST", "/torvaline/g/poem/write-submit",
                                 "src=" + start + "&txt=written+%26+kept&color=%23a0b1c2");
    EXPECT_EQ(locationOf(posted), "/torvaline/g/poem/walk?line=" + std::to_string(fresh));
    EXPECT_EQ(rows("SELECT txt, color FROM lines WHERE iden=" + std::to_string(fresh)),
              std::vector<std::string>{"written & kept|a0b1c2"});
    const Response page = follow(posted);
    expectPage(page);
    EXPECT_NE(page.body.find("written &amp; kept"), std::string::npos);

    const Response read = send("GET", "/torvaline/g/poem/read");
    expectPage(follow(read));
    const Response write = send("GET", "/torvaline/g/poem/write");
    expectPage(follow(write));
}

TEST_F(RouteTable, ManagementRoutesRedirectOrRefuseAsTheirHandlersSay) {
    // Visiting both pages creates the subgraphs, so that the posts below have something to act on.
    send("GET", "/torvaline/g/poem");
    send("GET", "/torvaline/g/piazza");
    for (const char* route : {"clear", "reset", "delete"}) {
        expectFixedAnswer(send("POST", std::string("/torvaline/g/piazza/") + route), 403, "403: You can't do that.");
    }
    EXPECT_EQ(locationOf(send("POST", "/torvaline/g/poem/clear")), "/torvaline/g/poem");
    EXPECT_EQ(locationOf(send("POST", "/torvaline/g/poem/reset")), "/torvaline/g/poem");
    EXPECT_EQ(locationOf(send("POST", "/torvaline/g/poem/delete")), "/torvaline");
    // A second delete finds no such subgraph and answers 404; unlike a page visit, it does not
    // create one.
    expectFixedAnswer(send("POST", "/torvaline/g/poem/delete"), 404, notFoundBody);
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name='piazza'"), 1);
}

TEST_F(RouteTable, TheNewSubgraphRouteLeadsToAFreshSubgraphPage) {
    const Response redirect = send("GET", "/torvaline/new-subgraph");
    // The redirect only offers a name. The subgraph is stored when its page is visited, so an
    // unfollowed redirect leaves no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains"), 0);
    expectPage(follow(redirect));
    EXPECT_EQ(count("SELECT COUNT(*) FROM domains"), 1);
}

TEST_F(RouteTable, AfterTheFileIsRemovedOrReplacedPagesComeFromTheFileNowAtThePath) {
    struct Case {
        const char* name;
        bool replaced;  // by a file made from the schema; else removed
        int status;
    };
    for (const Case& k : {Case{"removed", false, 500}, Case{"replaced", true, 200}}) {
        SCOPED_TRACE(k.name);
        // Two visits, one that creates and one that reads, make sure the router has already worked
        // with the old file before it goes.
        expectPage(send("GET", "/torvaline/g/poem"));
        expectPage(send("GET", "/torvaline/g/poem"));
        std::filesystem::remove(database);
        // Opening the path creates a new file, which then holds the schema but no subgraphs, so
        // the \"poem\" row counted below must come from the next GET.
        if (k.replaced) exec(readWholeFile(std::filesystem::path(TORVALINE_SOURCE_DIR) / "db" / "schema.sql"));
        const Response r = send("GET", "/torvaline/g/poem");
        EXPECT_EQ(r.status, k.status);
        if (k.replaced) {
            EXPECT_EQ(count("SELECT COUNT(*) FROM domains WHERE name='poem'"), 1);
        } else {
            EXPECT_EQ(r.body, unexpectedBody);
            // SQLite opens a path with no file as an empty database, so this query works whether
            // or not the file is there. No tables may have appeared.
            EXPECT_TRUE(rows("SELECT name FROM sqlite_master").empty());
            // The schema is put back because the next case starts with a page that must succeed.
            exec(readWholeFile(std::filesystem::path(TORVALINE_SOURCE_DIR) / "db" / "schema.sql"));
        }
    }
}

TEST_F(RouteTable, HomeAndStaticFilesAnswerFromTheRecordToo) {
    expectPage(send("GET", "/torvaline"));
    const Response css = send("GET", "/torvaline/static/styles.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(send("GET", "/torvaline/static/missing.css").status, 404);
}

}  // namespace
}  // namespace torvaline::testing
