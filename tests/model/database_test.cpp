/*
 * Exercises the database layer against real SQLite files: bare connections, the transactions and
 * waits of withDatabase, the connections kept between requests, the row decoders, and the watch on
 * a request's work. Tests that need a file take a TempDatabase and act on its path, mostly through
 * withDatabase, then check what was stored with countOf, whose connection is its own and so sees
 * committed rows only. LockHolder and TimedLock stand for another connection in the way, and
 * BusyTimeout sets how long a request may wait for it. RequestArrival and WatchWorkHere are
 * objects whose scope marks the request they apply to, so the braces and the order of declarations
 * around them matter.
 */
#include "model/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "model/errors.hpp"
#include "model/rows.hpp"
#include "model/statements.hpp"
#include "model/temp_database.hpp"
#include "model/work_bytes.hpp"

namespace torvaline {
namespace {

using testing::BusyTimeout;
using testing::LockHolder;
using testing::TempDatabase;
using testing::TimedLock;
using namespace std::string_literals;

// Opens a connection of its own instead of going through withDatabase, so rows of a transaction
// still open elsewhere are not counted. The table's name is joined into the SQL because a
// placeholder cannot stand for an identifier; pass plain table names only. On a path without a
// file the connection would create one, and the count would then fail for want of the table.
std::int64_t countOf(const std::string& path, std::string_view table) {
    Connection c(path);
    return countRow(c.queryRows("SELECT COUNT(*) FROM " + std::string(table), {}).at(0));
}

// Stores the line in domain 1, the domain that the tests count with countLinesQuery. It neither
// begins nor commits anything, so whether the row stays is up to the transaction the caller runs
// it in.
void insertSomeLine(Connection& c) { c.command(insertLineQuery, {std::int64_t{1}, "text", "abcdef"}); }

TEST(Connection, BindsIntegersAndTextsExactlyIncludingNulAndEmptyText) {
    TempDatabase db;
    Connection c(db.path());
    // The s suffix takes the literal's full length, three bytes; a string built from a plain char
    // pointer would end at the NUL and the check would prove nothing.
    const std::string withNul = "a\0b"s;
    // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
    // fit the signed type before the minus applies.
    auto rows = c.queryRows("SELECT ?, ?, ?, typeof(?)", {std::int64_t{-9223372036854775807 - 1}, withNul, "", ""});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(rows[0][0]), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<std::string>(rows[0][1]), withNul);
    EXPECT_EQ(std::get<std::string>(rows[0][2]), "");
    EXPECT_EQ(std::get<std::string>(rows[0][3]), "text");  // an empty text is no NULL
}

TEST(Connection, RefusesAParameterCountThatDiffersFromThePlaceholdersBeforeRunning) {
    TempDatabase db;
    Connection c(db.path());
    // The insert has three placeholders, so these lists are one short and one over.
    for (const std::vector<SqlParam>& params :
         {std::vector<SqlParam>{std::int64_t{1}, "t"}, std::vector<SqlParam>{std::int64_t{1}, "t", "c", "extra"}}) {
        try {
            c.command(insertLineQuery, params);
            // ADD_FAILURE lets the loop go on to the other count, where FAIL would leave the test.
            ADD_FAILURE() << "no format error for " << params.size() << " parameters";
        } catch (const DatabaseError& e) {
            EXPECT_NE(std::string(e.what()).find("format error"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(c.queryRows(countLinesQuery, {}), DatabaseError);
    // Counted to show that neither list got as far as running: an unbound placeholder is NULL to
    // SQLite, so a short list could otherwise have gone unnoticed until the row was stored.
    EXPECT_EQ(countOf(db.path(), "lines"), 0);
}

TEST(Connection, FailsWithSqlitesMessageWhenTheFileHasNoTables) {
    TempDatabase db(TempDatabase::Schema::None);
    Connection c(db.path());
    try {
        // The parameter count is right here, so the error has to come from SQLite and not from the
        // check of the placeholders.
        c.queryRows(lineByIdQuery, {std::int64_t{1}, std::int64_t{2}});
        FAIL() << "no error";
    } catch (const DatabaseError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("no such table: lines"), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << "the log line must be one line";
    }
}

TEST(Connection, CreatesAMissingFileButFailsWhereNoFileCanBeMade) {
    TempDatabase db(TempDatabase::Schema::None);
    const std::string fresh = (db.dir() / "fresh.db").string();
    { Connection c(fresh); }
    // No statement was run on the connection, so opening and closing it is enough to make the
    // file.
    EXPECT_TRUE(std::filesystem::exists(fresh));
    // SQLite creates a missing file but not the directory it would lie in.
    EXPECT_THROW(Connection((db.dir() / "no-such-dir" / "x.db").string()), DatabaseError);
}

TEST(WithDatabase, CommitsTheWorkAndReturnsItsResult) {
    TempDatabase db;
    const std::int64_t id = withDatabase(db.path(), [](Connection& c) {
        insertSomeLine(c);
        // Read inside the work, while the connection is still this request's: SQLite keeps the
        // last row id per connection, and a later request may insert on the same one.
        return c.lastInsertRowId();
    });
    EXPECT_GT(id, 0);
    withDatabase(db.path(), [](Connection& c) { insertSomeLine(c); });
    EXPECT_EQ(countOf(db.path(), "lines"), 2);
}

TEST(WithDatabase, ARequestThatInsertsAndThenRaisesLeavesNoRowAndPassesTheErrorOn) {
    TempDatabase db;
    try {
        withDatabase(db.path(), [](Connection& c) {
            insertSomeLine(c);
            // A second table, so that the rollback is seen to cover the whole request and not just
            // its last statement.
            c.command(insertArrowQuery, {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}});
            notFoundError();
        });
        FAIL() << "no error";
    } catch (const DbException& e) {
        // The error arrives with its own type and value, not wrapped into a database error.
        EXPECT_EQ(e.value(), DbException::Value::NotFoundException);
    }
    EXPECT_EQ(countOf(db.path(), "lines"), 0);
    EXPECT_EQ(countOf(db.path(), "arrows"), 0);
}

TEST(WithDatabase, WaitsForAnotherWritersLockAndFailsAsLockedOnlyWhenTheWaitRunsOut) {
    using namespace std::chrono_literals;
    struct Case {
        Access access;
        // A hold shorter than the timeout must end in a stored row (150 ms against 5000), a longer
        // one in a failure (5000 ms against 200).
        std::chrono::milliseconds hold, timeout;
        bool stored;
    };
    const Case cases[] = {
        {Access::Write, 150ms, 5000ms, true},
        {Access::Read, 150ms, 5000ms, true},  // a deferred writer waits for its first write too
        {Access::Write, 5000ms, 200ms, false},
        {Access::Read, 5000ms, 200ms, false},
    };
    for (const auto& k : cases) {
        TempDatabase db;
        BusyTimeout timeout(k.timeout);
        // Taken before the lock is, so a write that got in after the lock ended has measured at
        // least the full hold, however long the setup took.
        const auto start = std::chrono::steady_clock::now();
        {
            TimedLock writer(db.path(), "BEGIN IMMEDIATE", k.hold);
            try {
                withDatabase(db.path(), k.access, [](Connection& c) { insertSomeLine(c); });
                EXPECT_TRUE(k.stored) << "stored although the lock was held past the timeout";
                EXPECT_GE(std::chrono::steady_clock::now() - start, k.hold);
            } catch (const DatabaseError& e) {
                EXPECT_FALSE(k.stored) << e.what();
                EXPECT_TRUE(e.busy());
                EXPECT_NE(std::string(e.what()).find("database is locked"), std::string::npos) << e.what();
                const auto waited = std::chrono::steady_clock::now() - start;
                EXPECT_GE(waited, k.timeout);
                // Giving up before the hold is over shows that the timeout ended the wait: in the
                // failing cases it lasts at least 200 ms and less than 5000.
                EXPECT_LT(waited, k.hold);
            }
        }
        EXPECT_EQ(countOf(db.path(), "lines"), k.stored ? 1 : 0);
    }
}

// The wait is bounded per request, from its arrival: what it spent queued
// before it reached the database counts, and one whose time is gone gives up
// without opening the file.
TEST(WithDatabase, ARequestsWaitCountsFromItsArrival) {
    using namespace std::chrono_literals;
    struct Case {
        std::chrono::milliseconds sinceArrival;
        bool lockHeld;
        bool stored;
    };
    // A wait that started afresh at the database would take the whole
    // timeout; half of it apart is room enough for a loaded machine.
    constexpr auto allowed = 3000ms;
    const Case cases[] = {
        {1000ms, false, true},
        {2500ms, true, false},   // fails after the 500 ms it has left
        {3000ms, false, false},  // nothing left: fails at once, locked or not
        {4500ms, true, false},
    };
    BusyTimeout timeout(allowed);
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.sinceArrival.count()) + " ms after arrival");
        TempDatabase db;
        std::optional<TimedLock> writer;
        // Held for 12 seconds, far beyond the 3 seconds even a wait begun afresh would take, so no
        // case can succeed because the lock ran out.
        if (k.lockHeld) writer.emplace(db.path(), "BEGIN IMMEDIATE", 4 * allowed);
        const auto start = std::chrono::steady_clock::now();
        try {
            // Dates the arrival back, which stands for time spent in a queue without the test
            // having to sleep through it.
            RequestArrival arrival(start - k.sinceArrival);
            withDatabase(db.path(), Access::Write, [](Connection& c) { insertSomeLine(c); });
            EXPECT_TRUE(k.stored);
        } catch (const DatabaseError& e) {
            EXPECT_FALSE(k.stored) << e.what();
            EXPECT_TRUE(e.busy()) << e.what();
            const auto waited = std::chrono::steady_clock::now() - start;
            // Clamped at zero, since the request that arrived 4500 ms ago would otherwise have
            // -1500 ms left. For the one at 2500 ms, 500 are left, so a wait from 500 up to 2000
            // ms passes while a full one of 3000 fails.
            const auto left = std::max(0ms, allowed - k.sinceArrival);
            EXPECT_GE(waited, left);
            EXPECT_LT(waited, left + allowed / 2);
        } catch (const TimeRanOut&) {
            EXPECT_FALSE(k.stored);
            // This exception fits only the requests with nothing left, at 3000 and 4500 ms. The
            // one at 2500 ms still has time to try, and has to fail as busy.
            EXPECT_GE(k.sinceArrival, allowed) << "turned away with time left";
        }
        writer.reset();
        EXPECT_EQ(countOf(db.path(), "lines"), k.stored ? 1 : 0);
    }
}

TEST(WithDatabase, ARequestWhoseTimeRanOutBeforeItReachedTheDatabaseLeavesTheFileUntouched) {
    TempDatabase db;
    const std::string path = (db.dir() / "absent.db").string();
    // Arrived exactly one whole wait ago, so by the time withDatabase looks at the clock nothing
    // is left.
    RequestArrival arrival(std::chrono::steady_clock::now() - busyTimeout());
    // Turned away as the server's own doing, which every layer lets through
    // to the transport, rather than as an error of the request.
    EXPECT_THROW(withDatabase(path, [](Connection&) {}), TimeRanOut);
    // Opening a missing file creates it, so its absence shows that the request was turned away
    // before that.
    EXPECT_FALSE(std::filesystem::exists(path)) << "the file was opened";
}

TEST(WithDatabase, AReaderNeitherWaitsForAWriterNorKeepsItFromCommitting) {
    using namespace std::chrono_literals;
    TempDatabase db;
    // Any wait at all would fail here.
    BusyTimeout timeout(0ms);
    {
        // The insert is left uncommitted under the write lock, so the reader must see the last
        // committed state: zero lines, not one.
        LockHolder writer(db.path(), "BEGIN IMMEDIATE; INSERT INTO lines (domain_iden, txt, color) VALUES(1, 'x', 'abcdef');");
        EXPECT_EQ(withDatabase(db.path(), [](Connection& c) { return c.query(countLinesQuery, {std::int64_t{1}}, countRow); }),
                  std::vector<std::int64_t>{0});
    }
    LockHolder reader(db.path(), "BEGIN; SELECT COUNT(*) FROM lines;");
    // The first writer's scope has ended by now; with a timeout of 0 ms its lock would have failed
    // this write at once. The reader's open snapshot does not, since in WAL mode a commit goes to
    // the log beside what readers see.
    withDatabase(db.path(), Access::Write, [](Connection& c) { insertSomeLine(c); });
    EXPECT_EQ(countOf(db.path(), "lines"), 1);
}

TEST(WithDatabase, AReaderThatMustWriteIsRunAgainWithTheWriteLockWhenItsUpgradeIsRefused) {
    // Between the work's read and its write another connection commits, so
    // the work's snapshot is stale and SQLite refuses the upgrade at once.
    struct Case {
        Access access;
        // How many times the work is called in all, the refused run included.
        int runs;
        bool stored;
    };
    // ReadMostly allows a second run under the write lock; Read does not, so there the refusal
    // goes to the caller after one run.
    for (const Case& k : {Case{Access::ReadMostly, 2, true}, Case{Access::Read, 1, false}}) {
        TempDatabase db;
        int runs = 0;
        auto work = [&](Connection& c) {
            ++runs;
            // This read fixes the snapshot. Without it the deferred transaction would first touch
            // the file at its insert, after the other commit, and there would be no stale snapshot
            // to refuse.
            c.queryRows(countLinesQuery, {std::int64_t{1}});
            // Only in the first run: the second holds the write lock, and an insert from another
            // connection would be shut out by the very request that is waiting for it to return.
            if (runs == 1) db.exec("INSERT INTO lines (domain_iden, txt, color) VALUES(2, 'other', 'abcdef')");
            insertSomeLine(c);
        };
        try {
            withDatabase(db.path(), k.access, work);
            EXPECT_TRUE(k.stored);
        } catch (const DatabaseError& e) {
            EXPECT_FALSE(k.stored) << e.what();
            // SQLite reports a stale snapshot as a kind of busy error. Waiting cannot cure it,
            // because the snapshot stays old until its transaction ends; only a new transaction
            // can.
            EXPECT_TRUE(e.busy()) << e.what();
        }
        EXPECT_EQ(runs, k.runs);
        // The other connection's line stays in both cases, so 2 means that the work's own line was
        // stored once, and 1 that it was not stored.
        EXPECT_EQ(countOf(db.path(), "lines"), k.stored ? 2 : 1);
    }
}

TEST(WithDatabase, PureReadersDoNotRefuseEachOther) {
    TempDatabase db;
    // The open transaction keeps its shared hold on the database for the rest of the test, so the
    // count below runs beside it and not after it.
    LockHolder reader(db.path(), "BEGIN; SELECT COUNT(*) FROM lines;");
    EXPECT_EQ(withDatabase(db.path(), [](Connection& c) { return c.query(countLinesQuery, {std::int64_t{1}}, countRow); }),
              std::vector<std::int64_t>{0});
}

TEST(WithDatabase, AFailedCommitDiscardsTheTransactionAndClosesTheConnection) {
    TempDatabase db;
    // With the rollback journal a reader in an open transaction keeps a
    // writer from committing until the wait runs out.
    db.exec("PRAGMA journal_mode=DELETE");
    BusyTimeout timeout(std::chrono::milliseconds(100));
    {
        LockHolder reader(db.path(), "BEGIN; SELECT COUNT(*) FROM lines;");
        // The insert itself gets through, as a rollback journal lets one writer prepare changes
        // beside readers. COMMIT then needs the file exclusively, and gives up after 100 ms
        // because the reader stays.
        EXPECT_THROW(withDatabase(db.path(), [](Connection& c) { insertSomeLine(c); }), DatabaseError);
    }
    EXPECT_EQ(countOf(db.path(), "lines"), 0);
    // Nothing is left holding a lock: a new writer gets through.
    withDatabase(db.path(), [](Connection& c) { insertSomeLine(c); });
    EXPECT_EQ(countOf(db.path(), "lines"), 1);
}

TEST(WithDatabase, AFailedRollbackReplacesTheErrorThatCausedIt) {
    TempDatabase db;
    try {
        withDatabase(db.path(), [](Connection& c) {
            // Ends the transaction behind withDatabase's back, so the rollback that the exception
            // below sets off finds none open and fails.
            c.command(commitTransactionCommand, {});  // leaves nothing to roll back
            notFoundError();
        });
        FAIL() << "no error";
    } catch (const DatabaseError& e) {
        // The caller gets the rollback's error and not the NotFoundException, so a connection in
        // an unexpected state is not hidden behind an ordinary refusal.
        EXPECT_NE(std::string(e.what()).find("no transaction is active"), std::string::npos) << e.what();
    }
}

// A mark that lives in the connection itself, to tell whether a request got
// the connection an earlier one gave back.
constexpr std::string_view markConnection = "PRAGMA cache_size=-4321";

// The cache size set this way belongs to one connection and is not stored in the file, so reading
// -4321 back means that the very connection marked earlier was handed out again. A new connection
// would report its own default.
bool reusesAMarkedConnection(const std::string& path) {
    return withDatabase(path, [](Connection& c) { return c.queryRows("PRAGMA cache_size", {}); }) ==
           std::vector<SqlRow>{{SqlValue(std::int64_t{-4321})}};
}

TEST(PooledConnections, AConnectionIsReusedOnlyWhenItsRequestEndedCleanly) {
    struct Case {
        const char* name;
        // Marks its connection first and then ends the request in the way the case is named for,
        // so the mark is there to be found if the connection was kept.
        std::function<void(TempDatabase&)> request;
        bool reused;
    };
    const Case cases[] = {
        {"committed",
         [](TempDatabase& db) { withDatabase(db.path(), [](Connection& c) { c.command(markConnection, {}); }); }, true},
        {"rolled back after the work raised",
         [](TempDatabase& db) {
             EXPECT_THROW(withDatabase(db.path(),
                                       [](Connection& c) {
                                           // The mark outlasts the rollback below, as a cache size
                                           // is a setting of the connection and not a change to
                                           // the database.
                                           c.command(markConnection, {});
                                           insertSomeLine(c);
                                           notFoundError();
                                       }),
                          DbException);
         },
         true},
        {"a row handler raised in the middle of a query",
         [](TempDatabase& db) {
             db.exec("INSERT INTO lines (domain_iden, txt, color) VALUES(1, 'a', 'abcdef'), (1, 'b', 'abcdef')");
             EXPECT_THROW(withDatabase(db.path(),
                                       [](Connection& c) {
                                           c.command(markConnection, {});
                                           // The handler raises on the first row, while the query
                                           // is still under way, so the statement has to be reset
                                           // before the connection can serve anyone else.
                                           c.forEachRow(lineByIdQuery, {std::int64_t{1}, std::int64_t{1}},
                                                        [](const SqlRow&) { notFoundError(); });
                                       }),
                          DbException);
             // The statement was reset: it runs again from its first row.
             EXPECT_EQ(withDatabase(db.path(), [](Connection& c) {
                           return c.queryRows(lineByIdQuery, {std::int64_t{1}, std::int64_t{1}});
                       }).size(),
                       1u);
         },
         true},
        {"COMMIT failed",
         [](TempDatabase& db) {
             // With the rollback journal a reader in an open transaction
             // keeps a writer from committing until the wait runs out.
             db.exec("PRAGMA journal_mode=DELETE");
             BusyTimeout timeout(std::chrono::milliseconds(100));
             // Let go when this function returns, so the checks that follow meet no lock but one
             // the failed request itself might have left.
             LockHolder reader(db.path(), "BEGIN; SELECT COUNT(*) FROM lines;");
             try {
                 withDatabase(db.path(), [](Connection& c) {
                     c.command(markConnection, {});
                     insertSomeLine(c);
                 });
                 ADD_FAILURE() << "COMMIT did not fail";
             } catch (const DatabaseError& e) {
                 // The whole message is compared: SQLite's code (5, busy), its text and the
                 // statement. That COMMIT is named shows the insert had gone through.
                 EXPECT_EQ(std::string(e.what()), "SQLite error 5: database is locked in \"COMMIT TRANSACTION\"");
             }
         },
         false},
        {"a statement failed",
         [](TempDatabase& db) {
             EXPECT_THROW(withDatabase(db.path(),
                                       [](Connection& c) {
                                           c.command(markConnection, {});
                                           // Changes nothing in the file, yet costs the connection
                                           // its place: an error from SQLite drops it, while an
                                           // exception of the work's own, as in the cases above,
                                           // does not.
                                           c.command("SELECT * FROM nowhere", {});
                                       }),
                          DatabaseError);
         },
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDatabase db;
        k.request(db);
        // Asked right after the request, before another one can take or replace the connection it
        // left.
        EXPECT_EQ(reusesAMarkedConnection(db.path()), k.reused);
        // Whatever happened before, the next writer gets through and stores.
        const auto before = countOf(db.path(), "lines");
        withDatabase(db.path(), Access::Write, [](Connection& c) { insertSomeLine(c); });
        // Compared with the earlier count because the row handler's case has stored two lines by
        // then and the others none.
        EXPECT_EQ(countOf(db.path(), "lines"), before + 1);
    }
}

TEST(PooledConnections, FollowTheFileAtThePathWhenItIsRemovedReplacedOrLosesItsTables) {
    const std::string noTable = "SQLite error 1: no such table: lines in \"SELECT COUNT(*) FROM lines WHERE domain_iden=?\"";
    // Builds the new database beside the old one and renames it over the path, so kept connections
    // still have the old file open while the path names another. It is closed before the rename,
    // since closing the last connection brings what is in a log into the file, and a log would not
    // move along with the rename.
    auto replaceWith = [](TempDatabase& db, const std::string& sql) {
        const std::string other = (db.dir() / "other.db").string();
        sqlite3* raw = nullptr;
        sqlite3_open(other.c_str(), &raw);
        sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_close(raw);
        std::filesystem::rename(other, db.path());
    };
    struct Case {
        const char* name;
        std::function<void(TempDatabase&)> change;
        // Held as text so that a count and an error message can be compared alike: "2" for the
        // replaced file with its two lines in domain 1.
        std::string outcome;  // the count of lines, or the error
    };
    const Case cases[] = {
        {"removed", [](TempDatabase& db) { std::filesystem::remove(db.path()); }, noTable},
        {"replaced by a file without tables", [&](TempDatabase& db) { replaceWith(db, ""); }, noTable},
        {"replaced by another file",
         [&](TempDatabase& db) {
             replaceWith(db, TempDatabase::shippedSchema() +
                                 "INSERT INTO lines (domain_iden, txt, color) VALUES(1, 'x', 'abcdef'), (1, 'y', 'abcdef');");
         },
         "2"},
        {"its tables dropped", [](TempDatabase& db) { db.exec("DROP TABLE arrows; DROP TABLE lines"); }, noTable},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TempDatabase db;
        // A few lines written and read through pooled connections, whose
        // statements are then prepared and kept.
        for (int i = 0; i < 3; ++i) withDatabase(db.path(), Access::Write, [](Connection& c) { insertSomeLine(c); });
        auto count = [&] {
            return withDatabase(db.path(), [](Connection& c) { return c.query(countLinesQuery, {std::int64_t{1}}, countRow); });
        };
        // Makes sure that the count was really read through a pooled connection before the change;
        // otherwise there might be nothing stale to follow.
        ASSERT_EQ(count(), std::vector<std::int64_t>{3});
        k.change(db);
        // Asked twice because the first request may meet a connection from before the change, and
        // the second whatever the first left behind. Both must give the same outcome.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                EXPECT_EQ(std::to_string(count().at(0)), k.outcome);
            } catch (const DatabaseError& e) {
                EXPECT_EQ(std::string(e.what()), k.outcome);
            }
        }
        // True even after the removal: the request creates the missing file again, which is why it
        // fails for want of the table and not of the file.
        EXPECT_TRUE(std::filesystem::exists(db.path()));
    }
}

// A backup copies the database file alone. Once the kept connections are
// closed, the write-ahead log has been copied into the file and removed.
TEST(PooledConnections, ClosingTheIdleConnectionsLeavesEveryCommitInTheFileAlone) {
    TempDatabase db;
    for (int i = 0; i < 3; ++i) withDatabase(db.path(), Access::Write, [](Connection& c) { insertSomeLine(c); });
    ASSERT_TRUE(std::filesystem::exists(db.path() + "-wal")) << "kept connections keep the log";

    closeIdleConnections();
    EXPECT_FALSE(std::filesystem::exists(db.path() + "-wal"));
    const auto copy = db.dir() / "copy.db";
    std::filesystem::copy_file(db.path(), copy);
    // The copy has no log beside it, so all three lines must have been in the file itself.
    EXPECT_EQ(countOf(copy.string(), "lines"), 3);
    // The server could go on: the next request opens the file again.
    withDatabase(db.path(), Access::Write, [](Connection& c) { insertSomeLine(c); });
    EXPECT_EQ(countOf(db.path(), "lines"), 4);
}

// After a peak the idle connections let go of their page caches, and serve
// as before: the next request reads its pages again.
TEST(PooledConnections, IdleConnectionsHandBackTheirPageCachesAndServeAsBefore) {
    TempDatabase db;
    withDatabase(db.path(), [](Connection& c) {
        // About 200,000 bytes of text, enough that the pages holding it stand out in the memory
        // measured below.
        for (int i = 0; i < 2000; ++i) c.command(insertLineQuery, {std::int64_t{1}, std::string(100, 'x'), "abcdef"});
    });
    const auto readAll = [&] {
        return withDatabase(db.path(), [](Connection& c) {
            // Both conditions need the text itself, so the rows' pages have to be read into the
            // cache. The texts hold only x, so it is the length of 100 that lets all 2000 rows
            // count.
            return countRow(c.queryRows("SELECT COUNT(*) FROM lines WHERE txt LIKE '%y%' OR length(txt) = 100", {}).at(0));
        });
    };
    EXPECT_EQ(readAll(), 2000);
    const auto withCaches = sqlite3_memory_used();
    releaseIdleConnectionMemory();
    // SQLite's figure covers the whole process, so the check asks for a drop of more than 100,000
    // bytes, about half of the text stored, and not for an exact size.
    EXPECT_LT(sqlite3_memory_used(), withCaches - 100'000) << "the pages read were kept";
    EXPECT_EQ(readAll(), 2000);
}

TEST(PooledConnections, TheSameStatementAskedForWhileItsRowsAreHandledRunsOnItsOwn) {
    TempDatabase db;
    const std::string sql = "WITH t(x) AS (VALUES (1), (2), (3)) SELECT x FROM t";
    for (int request = 0; request < 2; ++request) {  // the second one on the kept statement
        std::vector<std::size_t> inner;
        withDatabase(db.path(), [&](Connection& c) {
            c.forEachRow(sql, {}, [&](const SqlRow&) {
                // If the inner query ran on the outer one's statement, it would set it back to its
                // first row and the outer loop might never end. A fourth outer row stops it with
                // an error instead of a hang.
                if (inner.size() == 3) throw std::runtime_error("the outer query started over");
                inner.push_back(c.queryRows(sql, {}).size());
            });
        });
        // Three outer rows, and for each an inner run that saw all three of its own.
        EXPECT_EQ(inner, (std::vector<std::size_t>{3, 3, 3}));
    }
}

TEST(PooledConnections, AKeptStatementFailsWithTheSameMessageEveryTime) {
    TempDatabase db;
    // RAISE(ABORT) undoes only the statement that set it off and leaves the transaction open, so
    // the line inserted before it goes away only if withDatabase rolls back.
    db.exec("CREATE TRIGGER refuse BEFORE INSERT ON arrows BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string refused =
        "SQLite error 19: refused in \"INSERT INTO arrows (domain_iden, src, dst) VALUES(?, ?, ?)\"";
    for (int i = 0; i < 3; ++i) {
        try {
            withDatabase(db.path(), Access::Write, [](Connection& c) {
                insertSomeLine(c);
                c.command(insertArrowQuery, {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}});
            });
            FAIL() << "no error";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(std::string(e.what()), refused);
        }
    }
    // Each of the three rounds stored a line before its arrow was refused, so any rollback left
    // out would show here.
    EXPECT_EQ(countOf(db.path(), "lines"), 0);
}

TEST(RowDecoders, AcceptOnlyTheColumnKindsAndCountTheyRead) {
    const SqlValue null = std::monostate{};
    const SqlValue one = std::int64_t{1};
    const SqlValue text = "abcdef"s;
    // Equal to a whole number but stored as a real: the decoders go by the column's kind and do
    // not convert.
    const SqlValue real = 1.0;
    const SqlValue blob = std::vector<unsigned char>{1};

    // The columns come as id, colour, text. Two of them are texts, so swapping them would raise no
    // error; the different values here are what would tell.
    const Line line = lineRow({one, text, "words"s});
    EXPECT_EQ(line.iden, LineIden(1));
    EXPECT_EQ(line.color.text(), "abcdef");
    EXPECT_EQ(line.text.text(), "words");
    // Two lines end to end in six columns, the first line's three and then the second's.
    const auto [a, b] = linePairRow({one, text, text, SqlValue(std::int64_t{2}), text, "b"s});
    EXPECT_EQ(a.iden, LineIden(1));
    EXPECT_EQ(b.iden, LineIden(2));
    EXPECT_EQ(b.text.text(), "b");
    EXPECT_EQ(countRow({SqlValue(std::int64_t{42})}), 42);

    // The first three have a wrong kind of id; then come a missing colour, a missing text, an
    // integer as colour and a blob as text; the last three have too few columns, too many and
    // none.
    const std::vector<SqlRow> badLines = {
        {null, text, text}, {real, text, text}, {text, text, text}, {one, null, text}, {one, text, null},
        {one, one, text},   {one, text, blob},  {one, text},        {one, text, text, text}, {},
    };
    for (const auto& row : badLines) EXPECT_THROW(lineRow(row), DatabaseError) << row.size() << " columns";
    // The first line is sound and the second has no id: the pair is refused as a whole.
    EXPECT_THROW(linePairRow({one, text, text, null, text, text}), DatabaseError);
    EXPECT_THROW(linePairRow({one, text, text}), DatabaseError);
    for (const SqlRow& row : {SqlRow{null}, SqlRow{text}, SqlRow{real}, SqlRow{one, one}, SqlRow{}})
        EXPECT_THROW(countRow(row), DatabaseError);
}

TEST(Connection, AQueryEndsAtTheFirstRowThatDoesNotDecodeBeforeSteppingFurther) {
    TempDatabase db;
    Connection c(db.path());
    // The first row is NULL; stepping to the second would fail in SQLite.
    const std::string sql =
        "WITH t(x) AS (VALUES (1), (-9223372036854775807 - 1)) SELECT CASE WHEN x = 1 THEN NULL ELSE abs(x) END FROM t";
    try {
        c.query(sql, {}, countRow);
        FAIL() << "no error";
    } catch (const DatabaseError& e) {
        // The message tells which row ended the query. Had it stepped on before decoding the NULL,
        // abs of the smallest 64-bit integer, which has no positive counterpart, would have failed
        // first with an overflow error from SQLite.
        EXPECT_NE(std::string(e.what()).find("conversion error"), std::string::npos) << e.what();
    }
    // Without a decoder the NULL passes and the second row is reached. That it fails there proves
    // that the check above had something to avoid.
    EXPECT_THROW(c.queryRows(sql, {}), DatabaseError);  // the second row itself fails in SQLite
}

TEST(IdenToField, BindsEveryInRangeIdUnchangedAndNeverWrapsOneBeyondRange) {
    EXPECT_EQ(std::get<std::int64_t>(idenToField(LineIden(std::numeric_limits<std::int64_t>::min()))),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(std::get<std::int64_t>(idenToField(DomainIden(7))), 7);
    // Wrapped into 64 bits, an id beyond the range would become some other id, possibly that of an
    // existing row.
    EXPECT_THROW(idenToField(LineIden::beyondRange()), std::out_of_range);
    const DomainName name("piazza");
    // The parameter is a view and owns no characters, so the name has to be a variable that
    // outlives it, not a temporary.
    EXPECT_EQ(std::get<std::string_view>(nameParam(name).at(0)), "piazza");
}

// The work for an answer hears of the rows it reads as they come, and may
// refuse them for want of room: the query ends there, the transaction is
// rolled back and the refusal reaches the caller as it was thrown.
TEST(WithDatabase, TellsTheWorksWatchOfTheRowsItReadsAndLetsItsRefusalThroughAfterTheRollback) {
    // Adds up bytes, not rows, despite the member's name. With refuseAfter at its default no total
    // can exceed it, so such a watch only measures.
    struct Watch final : WorkBytesWatch {
        std::size_t rows = 0;
        std::size_t refuseAfter = SIZE_MAX;
        void rowsRead(std::size_t bytes) override {
            rows += bytes;
            if (rows > refuseAfter) throw RoomRefused{rows};
        }
        void beforeAnswer(std::size_t) override {}
    };
    TempDatabase db;
    // 10,000 rows of 100 characters: about a MiB once read.
    const std::string sql =
        "WITH RECURSIVE t(x) AS (VALUES (1) UNION ALL SELECT x + 1 FROM t WHERE x < 10000) "
        "SELECT x, printf('%100d', x) FROM t";
    Watch watch;
    {
        WatchWorkHere watching(watch);
        auto rows = withDatabase(db.path(), [&](Connection& c) { return c.queryRows(sql, {}); });
        EXPECT_EQ(rows.size(), 10000u);
    }
    // The text alone makes 1,000,000 bytes. The upper bound leaves up to 100 more for each row,
    // enough for the number beside it but not for counting the texts twice.
    EXPECT_GE(watch.rows, 10000u * 100);
    EXPECT_LE(watch.rows, 10000u * 200);

    Watch refusing;
    // 262,144 bytes: at 100 or more for each row, the limit is passed after some 2,600 rows at the
    // latest, well before the 10,000th.
    refusing.refuseAfter = 256 * 1024;
    std::size_t seen = 0;
    {
        WatchWorkHere watching(refusing);
        try {
            withDatabase(db.path(), Access::Write, [&](Connection& c) {
                // Written before the long read, so that the refusal has something to roll back.
                insertSomeLine(c);
                c.forEachRow(sql, {}, [&](const SqlRow&) { ++seen; });
            });
            FAIL() << "not refused";
        } catch (const RoomRefused& refused) {
            EXPECT_GT(refused.bytes, 256u * 1024);
        }
    }
    EXPECT_LT(seen, 10000u) << "given up while reading";
    EXPECT_EQ(countOf(db.path(), "lines"), 0) << "rolled back";
}

// A connection opened after the request's time has run out turns the
// request away, unless its work has already committed a write: turned away,
// it would be run again and write twice.
TEST(WithDatabase, ARequestWhoseTimeRanOutIsTurnedAwayUnlessItsWorkCommittedAWrite) {
    struct Watch final : WorkBytesWatch {
        void rowsRead(std::size_t) override {}
        void beforeAnswer(std::size_t) override {}
    };
    enum class Before { Nothing, Read, WriteRolledBack, WriteCommitted };
    struct Case {
        const char* name;
        Before before;
        // Whether a watch is in place while the request works. Without one there is nowhere to
        // note that a write was committed, so the last case is turned away although it wrote.
        bool watched;
        bool turnedAway;
    };
    const Case cases[] = {
        {"nothing done yet", Before::Nothing, true, true},
        {"a read committed", Before::Read, true, true},
        {"a write rolled back", Before::WriteRolledBack, true, true},
        {"a write committed", Before::WriteCommitted, true, false},
        {"a write committed, with no watch to tell", Before::WriteCommitted, false, true},
    };
    TempDatabase db;
    // A type that is no database error, so that the work raises something of its own and the
    // rollback passes it on unchanged.
    struct GivenUp {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watch watch;
        // Optional so that the unwatched case sets no watch at all. It spans both steps below,
        // since what the first commits has to be known when the second opens its connection.
        std::optional<WatchWorkHere> watching;
        if (c.watched) watching.emplace(watch);
        {
            // The first step arrives now and has its whole wait; the braces end this arrival
            // before the late one is set.
            RequestArrival arrived(std::chrono::steady_clock::now());
            switch (c.before) {
                case Before::Nothing:
                    break;
                case Before::Read:
                    withDatabase(db.path(), [](Connection& k) { k.queryRows("SELECT COUNT(*) FROM lines", {}); });
                    break;
                case Before::WriteRolledBack:
                    EXPECT_THROW(withDatabase(db.path(), Access::Write,
                                              [](Connection& k) {
                                                  insertSomeLine(k);
                                                  throw GivenUp{};
                                              }),
                                 GivenUp);
                    break;
                case Before::WriteCommitted:
                    withDatabase(db.path(), Access::Write, [](Connection& k) { insertSomeLine(k); });
                    break;
            }
        }
        // Only a committed write counts, neither a read nor a write rolled back. In the unwatched
        // case this watch was never put in place, so it knows of none.
        EXPECT_EQ(watch.committedAWrite(), c.watched && c.before == Before::WriteCommitted);
        // The same request, its time now gone, opens another connection.
        RequestArrival late(std::chrono::steady_clock::now() - busyTimeout() - std::chrono::seconds(1));
        bool turnedAway = false;
        std::int64_t lines = -1;
        try {
            lines = withDatabase(db.path(), [](Connection& k) {
                return std::get<std::int64_t>(k.queryRows("SELECT COUNT(*) FROM lines", {}).at(0).at(0));
            });
        } catch (const TimeRanOut&) {
            turnedAway = true;
        }
        EXPECT_EQ(turnedAway, c.turnedAway);
        if (!c.turnedAway) {
            // One database serves all the cases, so lines add up over them and the check asks for
            // at least one, not for an exact number.
            EXPECT_GE(lines, 1) << "it reads what it wrote";
        }
    }
}

}  // namespace
}  // namespace torvaline
