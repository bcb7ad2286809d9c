#pragma once
// A real database file made from db/schema.sql in a fresh temporary
// directory, with direct SQL access for arranging rows and inspecting them
// independently of the store under test.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "generators/random.hpp"
#include "model/types.hpp"
#include "server/transport/http_message.hpp"
#include "server/routing/route_handlers.hpp"

namespace torvaline::testing {

inline std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class DatabaseFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "torvaline-handlers-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        database = (dir_ / "torvaline.db").string();
        exec(readWholeFile(std::filesystem::path(TORVALINE_SOURCE_DIR) / "db" / "schema.sql"));
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir() const { return dir_; }

    // Runs SQL text on a connection of its own, outside any handler.
    void exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        const std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(rc, SQLITE_OK) << message;
    }

    // Every value of every row, as text joined by "|", one row a string.
    std::vector<std::string> rows(const std::string& sql) {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                if (i) row += '|';
                const unsigned char* text = sqlite3_column_text(stmt, i);
                row += text ? reinterpret_cast<const char*>(text) : "NULL";
            }
            out.push_back(row);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    std::int64_t count(const std::string& sql) {
        auto r = rows(sql);
        return r.empty() ? -1 : std::stoll(r.front());
    }

    std::int64_t addDomain(const std::string& name) {
        exec("INSERT INTO domains (name) VALUES('" + name + "')");
        return count("SELECT iden FROM domains WHERE name='" + name + "'");
    }

    std::int64_t addLine(std::int64_t domain, const std::string& text, const std::string& color = "123456") {
        exec("INSERT INTO lines (domain_iden, txt, color) VALUES(" + std::to_string(domain) + ", '" + text + "', '" +
             color + "')");
        return count("SELECT MAX(iden) FROM lines");
    }

    void addArrow(std::int64_t domain, std::int64_t src, std::int64_t dst) {
        exec("INSERT INTO arrows (domain_iden, src, dst) VALUES(" + std::to_string(domain) + ", " +
             std::to_string(src) + ", " + std::to_string(dst) + ")");
    }

    // Every later INSERT into and DELETE from that table fails, so that a
    // request fails halfway through its writes.
    void refuseWritesTo(const std::string& table) {
        for (const char* op : {"INSERT", "DELETE"}) {
            exec(std::string("CREATE TRIGGER refuse_") + op + "_" + table + " BEFORE " + op + " ON " + table +
                 " BEGIN SELECT RAISE(ABORT, 'refused'); END");
        }
    }

    // The whole content of the three tables, to show that nothing changed.
    std::vector<std::string> snapshot() {
        std::vector<std::string> all;
        for (const char* sql : {"SELECT 'd', * FROM domains ORDER BY iden", "SELECT 'l', * FROM lines ORDER BY iden",
                                "SELECT 'a', * FROM arrows ORDER BY domain_iden, src, dst"}) {
            auto r = rows(sql);
            all.insert(all.end(), r.begin(), r.end());
        }
        return all;
    }

    std::string database;

private:
    std::filesystem::path dir_;
};

inline LineIden lineIden(std::int64_t value) { return LineIden(value); }

// The answer a handler gave in place of its page, or fails the test.
template <class View>
Response answerOf(const RouteResult<View>& result) {
    if (const auto* answer = std::get_if<Response>(&result)) return *answer;
    ADD_FAILURE() << "expected an answer, got a page record";
    return Response{};
}

template <class View>
View pageOf(const RouteResult<View>& result) {
    if (const auto* page = std::get_if<View>(&result)) return *page;
    ADD_FAILURE() << "expected a page record, got status " << std::get<Response>(result).status << " "
                  << std::get<Response>(result).body;
    throw std::runtime_error("no page record");
}

// The status the client gets: 200 for a page record.
template <class View>
int statusOf(const RouteResult<View>& result) {
    if (const auto* answer = std::get_if<Response>(&result)) return answer->status;
    return 200;
}

// The one Location header of a redirect, after checking that it is one.
inline std::string locationOf(const Response& r) {
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.reason, "Found");
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.headers.size(), 1u);
    if (r.headers.size() != 1 || r.headers.front().name != "Location") return "";
    return r.headers.front().value;
}

inline void expectFixedAnswer(const Response& r, int status, const std::string& body) {
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, body);
    EXPECT_TRUE(r.headers.empty());
}

// How many steps the process-wide generator moved while work ran (a split
// is two), or -1 when its state moved in any other way.
template <class Work>
int processGeneratorSteps(Work&& work) {
    const GeneratorState before = processGenerator().state();
    work();
    const GeneratorState after = processGenerator().state();
    if (after.gamma != before.gamma) return -1;
    for (int steps = 0; steps <= 8; ++steps) {
        if (before.seed + static_cast<std::uint64_t>(steps) * before.gamma == after.seed) return steps;
    }
    return -1;
}

inline const std::string notFoundBody = "404: The requested resource could not be found.";
inline const std::string unexpectedBody = "500: An unexpected error occurred.";

}  // namespace torvaline::testing
