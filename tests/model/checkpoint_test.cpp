// The checkpoint at the stop, while another process (here: a connection
// outside the pool) has the file open: idle, or inside a read transaction
// that began before the changes.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "model/database.hpp"
#include "model/temp_database.hpp"

namespace torvaline {
namespace {

using namespace std::chrono_literals;
using testing::LockHolder;
using testing::TempDatabase;
namespace fs = std::filesystem;

std::uintmax_t walBytes(const std::string& path) {
    std::error_code missing;
    const auto size = fs::file_size(path + "-wal", missing);
    return missing ? 0 : size;
}

// Rows of `t` in a copy of the file alone, as a backup takes it.
int rowsInTheFileAlone(const TempDatabase& db) {
    const fs::path copy = db.dir() / "copy" / "torvaline.db";
    fs::create_directories(copy.parent_path());
    fs::copy_file(db.path(), copy, fs::copy_options::overwrite_existing);
    sqlite3* c = nullptr;
    sqlite3_open(copy.c_str(), &c);
    int rows = -1;
    sqlite3_exec(
        c, "SELECT COUNT(*) FROM t",
        [](void* out, int, char** row, char**) {
            *static_cast<int*>(out) = std::stoi(row[0]);
            return 0;
        },
        &rows, nullptr);
    sqlite3_close(c);
    return rows;
}

TEST(Checkpoint, TheStopEmptiesTheLogIntoTheFileUnlessAnotherConnectionReadsAnOlderState) {
    struct Case {
        const char* other;  // what the other connection ran, and holds
        bool emptied;
    };
    const Case cases[] = {
        {"SELECT COUNT(*) FROM t", true},          // open and idle, as a shell left open
        {"BEGIN; SELECT COUNT(*) FROM t", false},  // inside a read transaction
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.other);
        TempDatabase db(TempDatabase::Schema::None);
        db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
        LockHolder other(db.path(), k.other);
        for (int i = 0; i < 50; ++i)
            withDatabase(db.path(), Access::Write,
                         [i](Connection& c) { c.command("INSERT INTO t VALUES (?)", {std::int64_t{i}}); });
        ASSERT_GT(walBytes(db.path()), 0u);

        const auto left = checkpointAndCloseConnections(200ms);
        if (k.emptied) {
            EXPECT_TRUE(left.empty());
            EXPECT_EQ(walBytes(db.path()), 0u);
            EXPECT_EQ(rowsInTheFileAlone(db), 50);
        } else {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].path, db.path());
            EXPECT_FALSE(left[0].reason.empty());
            EXPECT_GT(walBytes(db.path()), 0u) << "the log still holds what the file lacks";
        }
        // Nothing is lost either way: the file with its log beside it holds
        // every change, and the server could go on with it.
        int rows = 0;
        withDatabase(db.path(), [&rows](Connection& c) {
            rows = static_cast<int>(std::get<std::int64_t>(c.queryRows("SELECT COUNT(*) FROM t", {}).at(0).at(0)));
        });
        EXPECT_EQ(rows, 50);
    }
}

// A file the process opened but whose connections were all closed since
// (so none is idle) is checkpointed on a connection of its own; a file gone
// from its path is left alone, not made anew.
TEST(Checkpoint, FilesWithoutAnIdleConnectionAreCheckpointedAndMissingOnesNotCreated) {
    TempDatabase db(TempDatabase::Schema::None);
    TempDatabase gone(TempDatabase::Schema::None);
    for (const auto* d : {&db, &gone}) {
        d->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
        withDatabase(d->path(), Access::Write, [](Connection& c) { c.command("INSERT INTO t VALUES (1)", {}); });
    }
    LockHolder other(db.path(), "SELECT COUNT(*) FROM t");
    closeIdleConnections();
    ASSERT_GT(walBytes(db.path()), 0u) << "another connection keeps the log at the last close";
    fs::remove(gone.path());

    EXPECT_TRUE(checkpointAndCloseConnections(200ms).empty());
    EXPECT_EQ(walBytes(db.path()), 0u);
    EXPECT_EQ(rowsInTheFileAlone(db), 1);
    EXPECT_FALSE(fs::exists(gone.path()));
}

}  // namespace
}  // namespace torvaline
