// The first start as an operator makes it: scripts/prepare-db (which
// scripts/serve runs before the server) gives the database file the shipped
// schema when it has none of it, whatever left it so, and never touches a
// file that holds the tables or one it cannot make sense of.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/server_child.hpp"
#include "handlers/handlers.hpp"
#include "model/temp_database.hpp"
#include "server/routing/router.hpp"
#include "server/transport/server_process.hpp"

namespace torvaline::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string err;
};

// Runs scripts/prepare-db on `file` from the source tree.
Outcome prepare(const fs::path& file) {
    const fs::path err = file.parent_path() / "prepare.err";
    const std::string command = "bash '" + std::string(TORVALINE_SOURCE_DIR) + "/scripts/prepare-db' '" +
                                file.string() + "' > /dev/null 2> '" + err.string() + "'";
    const int status = std::system(command.c_str());
    std::ifstream in(err);
    std::ostringstream text;
    text << in.rdbuf();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

std::set<std::string> tables(const fs::path& file) {
    return column(file.string(), "SELECT name FROM sqlite_schema WHERE type = 'table'");
}

std::string bytesOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

const std::set<std::string> kShipped{"arrows", "domains", "lines"};

TEST(FirstStart, AFileWithoutTheSchemaGetsItAndOneWithSomeOfItIsLeftAsItIs) {
    constexpr const char* kLine = "INSERT INTO lines (iden, domain_iden, txt, color) VALUES (7, 1, 'kept', '3a7bd5')";
    struct Case {
        const char* name;
        TempDatabase::Schema schema;
        std::string setup;  // SQL run on the file first; empty: none
        bool emptyFile;     // the file removed and made again with 0 bytes
        int status;
        std::set<std::string> tablesAfter;
        bool untouched;
    };
    const Case cases[] = {
        {"no file", TempDatabase::Schema::None, "", false, 0, kShipped, false},
        {"a 0-byte file", TempDatabase::Schema::None, "", true, 0, kShipped, false},
        {"a database of other tables", TempDatabase::Schema::None, "CREATE TABLE notes (x)", false, 0,
         {"arrows", "domains", "lines", "notes"}, false},
        {"the shipped schema with a line", TempDatabase::Schema::Shipped, kLine, false, 0, kShipped, true},
        {"some of the tables", TempDatabase::Schema::Shipped, std::string("DROP TABLE arrows;") + kLine, false, 1,
         {"domains", "lines"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDatabase db(c.schema);
        const fs::path file = db.path();
        if (!c.setup.empty()) db.exec(c.setup);
        if (c.emptyFile) std::ofstream(file).close();
        const std::string before = c.untouched ? bytesOf(file) : "";

        const Outcome outcome = prepare(file);
        EXPECT_EQ(outcome.status, c.status) << outcome.err;
        EXPECT_EQ(outcome.err.empty(), c.status == 0) << outcome.err;
        EXPECT_EQ(tables(file), c.tablesAfter);
        if (c.untouched) {
            EXPECT_EQ(bytesOf(file), before) << "the file was changed";
            EXPECT_EQ(column(file.string(), "SELECT txt FROM lines"), std::set<std::string>{"kept"});
        } else {
            EXPECT_EQ(column(file.string(), "PRAGMA journal_mode"), std::set<std::string>{"wal"});
        }
    }
}

TEST(FirstStart, AFileThatIsNoDatabaseIsRefusedAndLeftAsItIs) {
    TempDatabase db(TempDatabase::Schema::None);
    const std::string text(200, 'x');
    std::ofstream(db.path()) << text;
    const Outcome outcome = prepare(db.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("cannot be read as a database"), std::string::npos) << outcome.err;
    EXPECT_EQ(bytesOf(db.path()), text);
}

// A server started where there was no database leaves an empty file behind;
// its pages fail until the file has the schema, then they are served.
TEST(FirstStart, TheEmptyFileAServerLeftBehindIsGivenTheSchemaAndThenServed) {
    TempDatabase db(TempDatabase::Schema::None);
    const auto serve = [&] {
        const std::uint16_t port = freePort();
        auto server = std::make_unique<ServerProcess>(port, [path = db.path()] {
            auto* router =
                new Router(makeRouteHandlers(path, (fs::path(TORVALINE_SOURCE_DIR) / "static").string() + "/"));
            return Dispatcher([router](Request r) { return router->route(std::move(r)); });
        });
        EXPECT_TRUE(connectsWithin(port, 5s));
        Http1Client client(port);
        const int status = client.exchange("GET /torvaline/g/piazza HTTP/1.1\r\nHost: t\r\n\r\n").status;
        ::kill(server->pid(), SIGTERM);
        EXPECT_TRUE(server->wait(10s).has_value());
        return status;
    };
    EXPECT_EQ(serve(), 500);
    ASSERT_TRUE(fs::exists(db.path()));
    EXPECT_EQ(tables(db.path()), std::set<std::string>{});

    const Outcome outcome = prepare(db.path());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(serve(), 200);
}

}  // namespace
}  // namespace torvaline::testing
