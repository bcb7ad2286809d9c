// The checkpoint at the stop, while another process (here: a connection
// outside the pool) has the file open: idle, or inside a read transaction
// that began before or after the changes. And the log kept short while
// writers commit and readers always hold some snapshot.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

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
        bool before;        // ran before the changes, or after them
        bool emptied;
        bool fileAloneWhole;  // the file alone holds every change
    };
    const Case cases[] = {
        {"SELECT COUNT(*) FROM t", true, true, true},  // open and idle, as a shell left open
        // Inside a read transaction: one that began before the changes keeps
        // them from being copied; one that began after lets them all be
        // copied, but the log cannot be started over under it.
        {"BEGIN; SELECT COUNT(*) FROM t", true, false, false},
        {"BEGIN; SELECT COUNT(*) FROM t", false, false, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.other) + (k.before ? ", before" : ", after"));
        TempDatabase db(TempDatabase::Schema::None);
        db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
        std::unique_ptr<LockHolder> other;
        if (k.before) other = std::make_unique<LockHolder>(db.path(), k.other);
        for (int i = 0; i < 50; ++i)
            withDatabase(db.path(), Access::Write,
                         [i](Connection& c) { c.command("INSERT INTO t VALUES (?)", {std::int64_t{i}}); });
        ASSERT_GT(walBytes(db.path()), 0u);
        if (!k.before) other = std::make_unique<LockHolder>(db.path(), k.other);

        const auto left = checkpointAndCloseConnections(200ms);
        if (k.emptied) {
            EXPECT_TRUE(left.empty());
            EXPECT_EQ(walBytes(db.path()), 0u);
        } else {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0].path, db.path());
            EXPECT_FALSE(left[0].reason.empty());
            EXPECT_GT(walBytes(db.path()), 0u);
            EXPECT_EQ(left[0].holdsChanges, !k.fileAloneWhole) << "the log holds what the file lacks";
        }
        if (k.fileAloneWhole) {
            EXPECT_EQ(rowsInTheFileAlone(db), 50);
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

// Readers on two connections of their own that take turns so that one of
// them always holds a snapshot, each beginning its next read transaction
// before it ends the other's. They set no busy handler: a read that had to
// wait for a lock would fail instead, and is counted.
class OverlappingReaders {
public:
    explicit OverlappingReaders(const std::string& path) {
        for (auto*& c : connections_) sqlite3_open(path.c_str(), &c);
        thread_ = std::thread([this] {
            for (int turn = 0; !stop_; ++turn) {
                sqlite3* next = connections_[turn % 2];
                sqlite3* previous = connections_[(turn + 1) % 2];
                if (sqlite3_exec(next, "BEGIN; SELECT name FROM domains", nullptr, nullptr, nullptr) != SQLITE_OK)
                    ++failed_;
                if (turn > 0 && sqlite3_exec(previous, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) ++failed_;
                ++reads_;
            }
        });
    }
    ~OverlappingReaders() {
        stop_ = true;
        thread_.join();
        for (auto* c : connections_) sqlite3_close(c);
    }
    int failed() const { return failed_; }
    int reads() const { return reads_; }

private:
    sqlite3* connections_[2] = {};
    std::atomic<bool> stop_{false};
    std::atomic<int> failed_{0};
    std::atomic<int> reads_{0};
    std::thread thread_;
};

// Left to SQLite's own checkpoint, the log of a file that some reader always
// holds a snapshot of grows with everything written (here 60 MiB); the
// writers start it over, and the file shrinks again, without any reader
// waiting.
TEST(Checkpoint, TheLogStartsOverWhileReadersAlwaysHoldASnapshot) {
    TempDatabase db;  // db/schema.sql, so WAL mode as the server runs it
    db.exec("INSERT INTO domains (iden, name) VALUES (1, 'log')");
    OverlappingReaders readers(db.path());
    const std::string text(4000, 'x');  // a page of its own for each line
    constexpr int commits = 120, linesEach = 128;  // about 0.5 MiB a commit
    std::uintmax_t largest = 0, last = 0;
    bool shrank = false;
    for (int i = 0; i < commits; ++i) {
        withDatabase(db.path(), Access::Write, [&text](Connection& c) {
            for (int n = 0; n < linesEach; ++n)
                c.command("INSERT INTO lines (domain_iden, txt, color) VALUES (1, ?, '3a7bd5')", {text});
        });
        const auto size = walBytes(db.path());
        largest = std::max(largest, size);
        shrank = shrank || size < last;
        last = size;
    }
    EXPECT_LT(largest, 32u << 20) << "the log never started over";
    EXPECT_TRUE(shrank) << "the log's file never shrank";
    EXPECT_GT(readers.reads(), 0);
    EXPECT_EQ(readers.failed(), 0) << "a reader waited for a lock";
    int rows = 0;
    withDatabase(db.path(), [&rows](Connection& c) {
        rows = static_cast<int>(std::get<std::int64_t>(c.queryRows("SELECT COUNT(*) FROM lines", {}).at(0).at(0)));
    });
    EXPECT_EQ(rows, commits * linesEach);
}

}  // namespace
}  // namespace torvaline
