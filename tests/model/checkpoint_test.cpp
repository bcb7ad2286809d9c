// The checkpoint at the stop, while another process (here: a connection
// outside the pool) has the file open: idle, or inside a read transaction
// that began before or after the changes. And the log kept short while
// writers commit and readers always hold some snapshot, or one reader holds
// a single snapshot for long.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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

// Salt-1 in the log's header (bytes 16 to 19, big endian), which SQLite
// counts up by one each time the log starts over, from the index that all
// connections share; it begins at a random value. 0 without a log. (The
// checkpoint sequence number before it is counted by each connection for
// itself, so it misses the restarts that other connections made.)
std::uint32_t logSalt(const std::string& path) {
    std::ifstream log(path + "-wal", std::ios::binary);
    unsigned char header[20] = {};
    if (!log.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
    return std::uint32_t{header[16]} << 24 | std::uint32_t{header[17]} << 16 | std::uint32_t{header[18]} << 8 |
           header[19];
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

// A stop that comes while the checkpoint thread copies a long log (one
// commit of ten thousand pages) interrupts that copy or keeps it from
// beginning, whichever it meets: either way every row stays, and the
// checkpoint at the stop, on a connection the thread may have used, still
// empties the log into the file. How long the stop takes is not tested:
// whether the copy is still under way when the stop comes depends on the
// scheduler.
TEST(Checkpoint, AStopDuringTheCopyOfALongLogLosesNothingAndTheLogIsStillEmptied) {
    TempDatabase db(TempDatabase::Schema::None);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
    constexpr int rows = 10000;
    withDatabase(db.path(), Access::Write, [](Connection& c) {
        c.command("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                  "INSERT INTO t SELECT randomblob(3000) FROM n",
                  {std::int64_t{rows}});
    });
    ASSERT_GT(walBytes(db.path()), std::uintmax_t{rows} * 3000);
    // The copy has begun once the file grows: it writes the pages in order.
    const auto before = fs::file_size(db.path());
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fs::file_size(db.path()) == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_GT(fs::file_size(db.path()), before);

    EXPECT_TRUE(checkpointAndCloseConnections(2000ms).empty());
    EXPECT_EQ(walBytes(db.path()), 0u);
    EXPECT_EQ(rowsInTheFileAlone(db), rows);
    int counted = 0;
    withDatabase(db.path(), [&counted](Connection& c) {
        counted = static_cast<int>(std::get<std::int64_t>(c.queryRows("SELECT COUNT(*) FROM t", {}).at(0).at(0)));
    });
    EXPECT_EQ(counted, rows);
}

// A reader that always holds a snapshot of `lines`, and lets go of one once
// it has seen that a newer commit exists, or after a hundred reads of its
// own: right after each commit some snapshot older than it is still held,
// as under steady reading, and no snapshot is held for long. It uses two
// connections of its own, beginning a read transaction on one before it
// ends the other's. It sets no busy handler: a read that had to wait for a
// lock would fail instead, and is counted. The first snapshot is taken
// before the constructor returns, so before any writer runs: the first
// connection to read a file whose log index is gone (its last connection
// closed) builds the index anew, and a reader without a busy handler that
// came meanwhile would fail (SQLITE_BUSY_RECOVERY).
class EverReadingSnapshot {
public:
    explicit EverReadingSnapshot(const std::string& path) {
        for (auto*& c : connections_) sqlite3_open(path.c_str(), &c);
        const std::int64_t first = begin(connections_[0]);
        thread_ = std::thread([this, first] {
            int held = 0;
            std::int64_t heldNewest = first;
            for (int reads = 0; !stop_; ++reads) {
                const int other = 1 - held;
                const std::int64_t newest = begin(connections_[other]);
                const int ending = newest > heldNewest || reads >= 100 ? held : other;
                if (const int rc = sqlite3_exec(connections_[ending], "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK)
                    fail(rc);
                if (ending == held) {
                    held = other;
                    heldNewest = newest;
                    reads = 0;
                    ++snapshotsLetGo_;
                }
            }
        });
    }
    ~EverReadingSnapshot() {
        stop_ = true;
        thread_.join();
        for (auto* c : connections_) sqlite3_close(c);
    }
    int failed() const { return failed_; }
    // SQLite's extended code of the last failure.
    int lastError() const { return lastError_; }
    int snapshotsLetGo() const { return snapshotsLetGo_; }

private:
    // Begins a read transaction; the newest line it sees.
    std::int64_t begin(sqlite3* c) {
        std::int64_t newest = -1;
        if (const int rc = sqlite3_exec(
                c, "BEGIN; SELECT COALESCE(MAX(iden), 0) FROM lines",
                [](void* out, int, char** row, char**) {
                    *static_cast<std::int64_t*>(out) = std::stoll(row[0]);
                    return 0;
                },
                &newest, nullptr);
            rc != SQLITE_OK)
            fail(rc);
        return newest;
    }
    void fail(int rc) {
        ++failed_;
        lastError_ = rc;
    }

    sqlite3* connections_[2] = {};
    std::atomic<bool> stop_{false};
    std::atomic<int> failed_{0};
    std::atomic<int> lastError_{0};
    std::atomic<int> snapshotsLetGo_{0};
    std::thread thread_;
};

// Left to SQLite's own checkpoint, the log of a file that some reader always
// holds a snapshot of grows with everything written (here 100 MiB); the
// server starts it over, so that its file stays small, without any reader
// waiting.
TEST(Checkpoint, TheLogStartsOverWhileReadersAlwaysHoldASnapshot) {
    TempDatabase db;  // db/schema.sql, so WAL mode as the server runs it
    db.exec("INSERT INTO domains (iden, name) VALUES (1, 'log')");
    EverReadingSnapshot reader(db.path());
    const std::string text(4000, 'x');  // a page of its own for each line
    constexpr int commits = 200, linesEach = 128;  // about 0.5 MiB a commit
    std::uintmax_t largest = 0;
    std::uint32_t saltBefore = 0;
    for (int i = 0; i < commits; ++i) {
        withDatabase(db.path(), Access::Write, [&text](Connection& c) {
            for (int n = 0; n < linesEach; ++n)
                c.command("INSERT INTO lines (domain_iden, txt, color) VALUES (1, ?, '3a7bd5')", {text});
        });
        if (i == 0) saltBefore = logSalt(db.path());  // the log exists from the first commit
        const auto size = walBytes(db.path());
        largest = std::max(largest, size);
    }
    EXPECT_LT(largest, 64u << 20) << "the log never started over";
    EXPECT_GE(logSalt(db.path()) - saltBefore, 2u) << "the log started over once at most";
    EXPECT_GT(reader.snapshotsLetGo(), 0);
    EXPECT_EQ(reader.failed(), 0) << "a read failed, last with SQLite error " << reader.lastError();
    int rows = 0;
    withDatabase(db.path(), [&rows](Connection& c) {
        rows = static_cast<int>(std::get<std::int64_t>(c.queryRows("SELECT COUNT(*) FROM lines", {}).at(0).at(0)));
    });
    EXPECT_EQ(rows, commits * linesEach);
}

// One reader holds a single snapshot for long (a backup, an sqlite3 shell
// inside a read transaction): no restart of the log can succeed meanwhile,
// however long it waits. Writers still never wait long for one, the log
// grows while the snapshot is held, and its file is cut back once the
// reader lets go: at the next commits, or without any when writing stopped
// with the reader. The log is written to 46 MiB, well past the first
// attempt to start it over (at 8,192 pages, 32 MiB), so that a rule which
// tried again every few MiB, waiting longer each time, would have made some
// write wait a second or more. The writer pauses between its commits, as a
// server's writers do between requests: one that wrote as fast as the disk
// takes it would make every sync slow, the copies' too, whatever the rule.
TEST(Checkpoint, NoWriteWaitsLongWhileOneReaderHoldsAnOldSnapshot) {
    const std::string text(4000, 'x');  // a page of its own for each line
    constexpr int linesEach = 128;       // about 0.5 MiB a commit
    constexpr std::uintmax_t heldLog = 46u << 20, cutBack = 5u << 20;
    for (const bool writingGoesOn : {true, false}) {
        SCOPED_TRACE(writingGoesOn ? "writing goes on after the reader" : "writing stops with the reader");
        TempDatabase db;
        db.exec("INSERT INTO domains (iden, name) VALUES (1, 'log')");
        int commits = 0;
        auto slowest = std::chrono::steady_clock::duration::zero();
        const auto write = [&] {
            const auto start = std::chrono::steady_clock::now();
            withDatabase(db.path(), Access::Write, [&text](Connection& c) {
                for (int n = 0; n < linesEach; ++n)
                    c.command("INSERT INTO lines (domain_iden, txt, color) VALUES (1, ?, '3a7bd5')", {text});
            });
            slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
            ++commits;
            std::this_thread::sleep_for(10ms);
        };
        write();
        auto reader = std::make_unique<LockHolder>(db.path(), "BEGIN; SELECT COUNT(*) FROM lines");
        while (walBytes(db.path()) < heldLog) write();
        reader.reset();
        // Generous: the log is cut back within a second or two (the copy of
        // what the reader held back, then the restart).
        const auto until = std::chrono::steady_clock::now() + 30s;
        bool cut = false;
        while (!cut && std::chrono::steady_clock::now() < until) {
            if (writingGoesOn)
                write();
            else
                std::this_thread::sleep_for(50ms);
            cut = walBytes(db.path()) <= cutBack;
        }
        EXPECT_TRUE(cut) << "the log's file stayed at " << walBytes(db.path()) << " bytes";
        EXPECT_LE(slowest, 500ms) << "a write took "
                                  << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
        int rows = 0;
        withDatabase(db.path(), [&rows](Connection& c) {
            rows = static_cast<int>(std::get<std::int64_t>(c.queryRows("SELECT COUNT(*) FROM lines", {}).at(0).at(0)));
        });
        EXPECT_EQ(rows, commits * linesEach);
    }
}

}  // namespace
}  // namespace torvaline
