#pragma once
// A thin RAII layer over the SQLite C API and the discipline of one request:
// one connection, one transaction, commit or roll back, give the connection
// back (or close it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/types.hpp"

struct sqlite3;

namespace torvaline {

namespace detail {
struct OpenDatabase;
}

inline constexpr std::string_view databaseFile = "torvaline.db";

// Any failure of the client layer: an SQLite error, a parameter count that
// differs from the placeholders, a row that does not decode.
class DatabaseError : public std::runtime_error {
public:
    explicit DatabaseError(const std::string& what, int sqliteCode = 0)
        : std::runtime_error(what), sqliteCode_(sqliteCode) {}
    // SQLite's extended result code; 0 when SQLite did not report it.
    int sqliteCode() const noexcept { return sqliteCode_; }
    // SQLite refused a lock that another connection holds (SQLITE_BUSY and
    // its extended forms).
    bool busy() const noexcept;

private:
    int sqliteCode_;
};

// How long a request waits in all for locks that other connections hold,
// counted from its arrival (see RequestArrival; without one, from the
// opening of its connection). Only a wait that runs out fails, with
// SQLite's busy error. Process-wide; five seconds unless set.
std::chrono::milliseconds busyTimeout();
void setBusyTimeout(std::chrono::milliseconds timeout);

// While it lives, the connections opened on this thread count their wait
// from `arrival`, when the request they work for was read: time a request
// spent queued for a thread is part of its five seconds. The transport sets
// one around each request's blocking work.
class RequestArrival {
public:
    explicit RequestArrival(std::chrono::steady_clock::time_point arrival) noexcept;
    ~RequestArrival();
    RequestArrival(const RequestArrival&) = delete;
    RequestArrival& operator=(const RequestArrival&) = delete;

private:
    std::optional<std::chrono::steady_clock::time_point> previous_;
};

// Closes every idle connection the process keeps. Once the last connection
// on a file is closed, SQLite copies the write-ahead log into the file and
// removes it, so that the file alone holds every committed transaction (as
// a copy made for a backup expects). Connections in use are not touched;
// the process calls this once no request works any more. The checkpoint
// thread is ended first (after its current checkpoint, a fraction of a
// second), so that it holds no connection; a later commit starts it again.
void closeIdleConnections();

// Hands back the memory of the page caches that the idle connections keep
// (their prepared statements stay). The next request on each reads its
// pages again, from the operating system's cache. Safe while requests run.
void releaseIdleConnectionMemory();

// A database file whose write-ahead log could not be emptied into it, and
// why (SQLite's message).
struct LogLeftBeside {
    std::string path;
    std::string reason;
    // The log holds committed changes that the file lacks, or may (SQLite
    // could not tell and the log is not empty): it must stay beside the
    // file. False when every frame was copied but the log could not be
    // started over, or when there is no log or an empty one.
    bool holdsChanges = true;
};

// For every database file the process has opened and that is still at its
// path: copies the write-ahead log into the file and empties it (a TRUNCATE
// checkpoint), waiting up to `wait` for the locks of other connections;
// then closes every idle connection. Unlike the checkpoint SQLite makes when
// its last connection closes, this one runs while other processes keep the
// file open. Returns the files whose log could not be emptied (another
// connection inside a read transaction, or holding a lock past `wait`; a
// file read-only to this process): a log that still holds committed changes
// is read back by SQLite at the next open as long as it stays beside the
// file. Called once no request works any more; ends the checkpoint thread
// first, as closeIdleConnections does.
std::vector<LogLeftBeside> checkpointAndCloseConnections(std::chrono::milliseconds wait);

// A statement parameter: a signed 64-bit integer or a UTF-8 text.
using SqlParam = std::variant<std::int64_t, std::string_view>;

// One column value of a result row, as SQLite gave it.
using SqlValue = std::variant<std::monostate /*NULL*/, std::int64_t, double, std::string /*text*/, std::vector<unsigned char> /*blob*/>;
using SqlRow = std::vector<SqlValue>;

class Connection {
public:
    // Takes an idle open connection on the file from the process-wide pool,
    // or opens one (for reading and writing, creating the file when
    // missing) when none is idle or the file at `path` is no longer the one
    // the idle connections opened. Either way its busy handler waits for
    // other connections' locks until busyTimeout() after the request's
    // arrival (or this moment). When a request's time has run out before
    // it gets here, it throws TimeRanOut (model/work_bytes.hpp) without
    // touching the file, unless the work's watch heard that it has already
    // committed a write. Sets no pragma that alters the file: the journal mode is a
    // setting of the file itself (db/schema.sql).
    explicit Connection(const std::string& path);
    // Gives the connection back to the pool when it ended cleanly (no open
    // transaction, no statement running, no SQLite error met) and the pool
    // has room; closes it otherwise (closing discards an open transaction).
    // A connection whose commit left the write-ahead log past a bound then
    // wakes the process's checkpoint thread, which copies the log into the
    // file and, further on, has it start over, so that the log stays short
    // under steady writing; the request does not wait for it.
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Prepares (or takes the prepared statement this connection kept for
    // the same text), binds (after checking the count), steps once, resets.
    void command(std::string_view sql, const std::vector<SqlParam>& params);
    // Prepares, binds, steps to the end handing each row to `onRow` as the
    // step reaches it, resets. An error of `onRow` ends the query there.
    void forEachRow(std::string_view sql, const std::vector<SqlParam>& params,
                    const std::function<void(const SqlRow&)>& onRow);
    // Every row, undecoded.
    std::vector<SqlRow> queryRows(std::string_view sql, const std::vector<SqlParam>& params);

    // Every row decoded as it is stepped: the first row that does not decode
    // fails the query before SQLite is asked for the next one.
    template <class Decoder>
    auto query(std::string_view sql, const std::vector<SqlParam>& params, Decoder&& decode) {
        std::vector<decltype(decode(std::declval<const SqlRow&>()))> out;
        forEachRow(sql, params, [&](const SqlRow& row) { out.push_back(decode(row)); });
        return out;
    }

    std::int64_t lastInsertRowId() const;
    sqlite3* handle() const noexcept { return db_; }

    // No transaction is open.
    bool autocommit() const noexcept;
    // The open transaction has written.
    bool writing() const noexcept;
    // True until the connection's wait budget is spent.
    bool beforeDeadline() const noexcept;

private:
    static int waitWhileBusy(void* self, int attempt) noexcept;

    std::string path_;
    detail::OpenDatabase* open_ = nullptr;
    sqlite3* db_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    // Set by any SQLite error: such a connection is closed, not pooled.
    bool discard_ = false;
};

// What a request does to the database, which decides how its transaction
// begins.
enum class Access {
    // Only reads: a deferred transaction, which in WAL mode never waits for
    // a writer.
    Read,
    // Writes: BEGIN IMMEDIATE takes the write lock first, waiting for it
    // within the deadline. A deferred transaction that read and then wants
    // to write cannot wait (the holder of the write lock might be waiting
    // for it in turn), so SQLite would refuse it at once.
    Write,
    // Reads, and writes only now and then: first a deferred transaction;
    // when its upgrade to a writer is refused as busy, it is rolled back and
    // the whole work runs once more under BEGIN IMMEDIATE, within the same
    // deadline.
    ReadMostly,
};

// Runs work(connection) in one transaction on a connection of its own (see
// Connection): COMMIT when it returns; ROLLBACK when anything escapes (a
// failing ROLLBACK replaces the error). A failing COMMIT runs no ROLLBACK:
// the connection is then closed, which discards the open transaction.
template <class Work>
auto withDatabase(const std::string& path, Access access, Work&& work) -> decltype(work(std::declval<Connection&>()));

// A reader: withDatabase with Access::Read.
template <class Work>
auto withDatabase(const std::string& path, Work&& work) -> decltype(work(std::declval<Connection&>())) {
    return withDatabase(path, Access::Read, std::forward<Work>(work));
}

}  // namespace torvaline

#include "model/database_impl.hpp"
