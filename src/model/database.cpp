#include "model/database.hpp"
#include "model/checkpoint.hpp"
#include "model/open_database.hpp"
#include "model/work_bytes.hpp"
#include "model/write_ahead_log.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace torvaline {

namespace {

std::atomic<std::chrono::milliseconds::rep> busyTimeoutMs{5000};

// When the request that the work on this thread serves arrived, if known.
thread_local std::optional<std::chrono::steady_clock::time_point> requestArrival;

// Statements a connection keeps prepared, by text. Every fixed text fits
// with room to spare; assembled texts beyond the bound are prepared and
// finalized each time.
constexpr std::size_t maxKeptStatements = 48;

// The log's file is cut back to this size when a commit starts it over
// (PRAGMA journal_size_limit, a setting of the connection, not the file).
// Not more: with the file left at 64 MiB, a reader without a busy handler
// now and then met SQLITE_BUSY while the log started over, under load.
constexpr const char* logSizeLimit = "PRAGMA journal_size_limit=4194304";

std::string quoted(std::string_view sql);

[[noreturn]] void throwOpenError(sqlite3* db, int rc, const std::string& path) {
    std::string message = "SQLite error " + std::to_string(rc) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) +
                          " opening " + quoted(path);
    throw DatabaseError(message, rc);
}

using detail::OpenDatabase;

int noteLogFrames(void* open, sqlite3*, const char*, int frames) {
    static_cast<OpenDatabase*>(open)->logFrames = frames;
    return SQLITE_OK;
}

// Why a checkpoint failed, in SQLite's words with its code.
std::string checkpointFailure(sqlite3* db, int rc) {
    std::string reason = "SQLite error " + std::to_string(rc) + ": " + sqlite3_errmsg(db);
    if ((rc & 0xff) == SQLITE_READONLY) reason = "the database is read-only to this process (" + reason + ")";
    return reason;
}

bool logIsEmpty(const std::string& path) {
    struct stat log {};
    return ::stat((path + "-wal").c_str(), &log) != 0 || log.st_size == 0;
}

// Idle open connections per database path, shared by the whole process.
// Reusing one saves opening the file, reading its schema and preparing the
// statements on every request. Having one open also keeps the WAL alive: in
// WAL mode the last connection to close checkpoints the file, removes the
// WAL and drops the shared WAL index, which the next connection then has to
// rebuild while others wait. An idle connection holds no transaction and
// runs nothing, so it stands in no request's way.
class Pool {
public:
    // An idle connection on the file now at `path`, or a new one. When the
    // file is missing or is another file than the idle connections opened
    // (removed, replaced), they are all closed: a new connection opens the
    // path as it is now, creating a missing file as a request always did.
    std::unique_ptr<OpenDatabase> take(const std::string& path) {
        struct stat file {};
        const bool exists = ::stat(path.c_str(), &file) == 0;
        std::vector<std::unique_ptr<OpenDatabase>> stale;  // closed outside the lock
        {
            std::lock_guard lock(mutex_);
            const auto it = idle_.find(path);
            if (it != idle_.end() && !it->second.empty()) {
                auto& list = it->second;
                if (exists && list.back()->opened(file)) {
                    auto open = std::move(list.back());
                    list.pop_back();
                    return open;
                }
                stale.swap(list);
            }
        }
        // The WAL of the file that is gone stays at the path, and its
        // frames would be read as part of a new file there. A stale
        // connection cannot checkpoint it away on closing (SQLite skips that
        // for a file no longer at its path), so the log is copied into the
        // old file and truncated first. Best effort: a request still running
        // on the old file keeps the log as it is.
        for (const auto& open : stale)
            sqlite3_wal_checkpoint_v2(open->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        stale.clear();
        return openNew(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    }

    // For a checkpoint: an idle connection on the file now at `path`, or a
    // new one that has read the file once (only then does it know the file
    // is in WAL mode, and has a log to checkpoint). None when the file is
    // missing: a checkpoint has nothing to keep there, and must not make an
    // empty file. Throws when the file cannot be opened or read.
    std::unique_ptr<OpenDatabase> takeExisting(const std::string& path) {
        struct stat file {};
        if (::stat(path.c_str(), &file) != 0) return nullptr;
        {
            std::lock_guard lock(mutex_);
            const auto it = idle_.find(path);
            if (it != idle_.end() && !it->second.empty() && it->second.back()->opened(file)) {
                auto open = std::move(it->second.back());
                it->second.pop_back();
                return open;
            }
        }
        auto open = openNew(path, SQLITE_OPEN_READWRITE);
        if (const int rc = sqlite3_exec(open->db, "PRAGMA schema_version", nullptr, nullptr, nullptr); rc != SQLITE_OK)
            throwOpenError(open->db, rc, path);
        return open;
    }

    // Checkpoints every file opened so far, on an idle connection to it or a
    // new one, then closes every idle connection.
    std::vector<LogLeftBeside> checkpointAndCloseIdle(std::chrono::milliseconds wait) {
        std::map<std::string, std::vector<std::unique_ptr<OpenDatabase>>, std::less<>> closing;
        std::set<std::string> paths;
        {
            std::lock_guard lock(mutex_);
            closing.swap(idle_);
            paths = opened_;
        }
        std::vector<LogLeftBeside> left;
        for (const auto& path : paths) {
            struct stat file {};
            // A file gone from its path has nothing left to keep there.
            if (::stat(path.c_str(), &file) != 0) continue;
            std::unique_ptr<OpenDatabase> fresh;
            OpenDatabase* open = nullptr;
            if (auto it = closing.find(path); it != closing.end())
                for (const auto& idle : it->second)
                    if (idle->opened(file)) open = idle.get();
            if (!open) {
                fresh = std::make_unique<OpenDatabase>();
                if (const int rc = sqlite3_open_v2(path.c_str(), &fresh->db, SQLITE_OPEN_READWRITE, nullptr);
                    rc != SQLITE_OK) {
                    left.push_back({path, checkpointFailure(fresh->db, rc), !logIsEmpty(path)});
                    continue;
                }
                open = fresh.get();
            }
            sqlite3_busy_timeout(open->db, static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
                                               wait.count(), 0, std::numeric_limits<int>::max())));
            // A new connection learns that the file is in WAL mode only when
            // it first reads it; until then it has no log to checkpoint.
            if (fresh) {
                if (const int rc = sqlite3_exec(open->db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
                    rc != SQLITE_OK) {
                    left.push_back({path, checkpointFailure(open->db, rc), !logIsEmpty(path)});
                    continue;
                }
            }
            int logFrames = -1;
            int copiedFrames = -1;
            const int rc = sqlite3_wal_checkpoint_v2(open->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames,
                                                     &copiedFrames);
            sqlite3_busy_handler(open->db, nullptr, nullptr);
            // A file not in WAL mode reports -1 frames and has no log to keep.
            if (rc == SQLITE_OK && logFrames == copiedFrames) continue;
            // SQLite counts the frames when it got as far as the log (a lock
            // held past the wait); when it did not (a read-only file), only
            // a log that is missing or empty is known to hold nothing.
            left.push_back({path,
                            rc == SQLITE_OK ? std::to_string(copiedFrames) + " of " + std::to_string(logFrames) +
                                                  " log frames copied"
                                            : checkpointFailure(open->db, rc),
                            logFrames >= 0 ? copiedFrames < logFrames : !logIsEmpty(path)});
        }
        return left;
    }

    // Closes every idle connection, outside the lock.
    void closeIdle() {
        std::map<std::string, std::vector<std::unique_ptr<OpenDatabase>>, std::less<>> closing;
        {
            std::lock_guard lock(mutex_);
            closing.swap(idle_);
        }
    }

    void releaseIdleMemory() {
        std::lock_guard lock(mutex_);
        for (const auto& [path, list] : idle_)
            for (const auto& open : list) sqlite3_db_release_memory(open->db);
    }

    // Keeps a connection that ended cleanly while the path has room for it;
    // closes it otherwise.
    void giveBack(const std::string& path, std::unique_ptr<OpenDatabase> open) {
        {
            std::lock_guard lock(mutex_);
            auto& list = idle_[path];
            if (list.size() < maxIdle_) {
                list.push_back(std::move(open));
                return;
            }
        }
        open.reset();
    }

private:
    std::unique_ptr<OpenDatabase> openNew(const std::string& path, int flags) {
        auto open = std::make_unique<OpenDatabase>();
        const int rc = sqlite3_open_v2(path.c_str(), &open->db, flags, nullptr);
        // A handle comes back even when opening fails; `open` closes it.
        if (rc != SQLITE_OK) throwOpenError(open->db, rc, path);
        // Neither reads the file: a connection on a file without the schema
        // fails later, at its first statement, as before.
        sqlite3_wal_hook(open->db, &noteLogFrames, open.get());
        sqlite3_exec(open->db, logSizeLimit, nullptr, nullptr, nullptr);
        {
            std::lock_guard lock(mutex_);
            opened_.insert(path);
        }
        // Taken after opening, so it names the file this connection has (a
        // file removed in between leaves no identity, which matches nothing).
        struct stat file {};
        if (::stat(path.c_str(), &file) == 0) {
            open->device = file.st_dev;
            open->inode = file.st_ino;
        }
        return open;
    }

    // A few per processor: more requests than that do not run their
    // database work at once.
    const std::size_t maxIdle_ = std::max(4u, 4 * std::thread::hardware_concurrency());
    std::mutex mutex_;
    std::map<std::string, std::vector<std::unique_ptr<OpenDatabase>>, std::less<>> idle_;
    // Every path a connection was opened on: the stop checkpoints each.
    std::set<std::string> opened_;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

void detail::makeConnectionPool() { pool(); }

std::unique_ptr<OpenDatabase> detail::takeExistingConnection(const std::string& path) {
    return pool().takeExisting(path);
}

void detail::giveBackConnection(const std::string& path, std::unique_ptr<OpenDatabase> open) {
    pool().giveBack(path, std::move(open));
}

namespace {

std::string quoted(std::string_view sql) {
    std::string out = "\"";
    out.append(sql);
    out += '"';
    return out;
}

[[noreturn]] void throwSqliteError(sqlite3* db, int rc, std::string_view sql) {
    // sqlite3_errmsg names the cause ("no such table: lines", "database is
    // locked"); the statement text holds no input, so it is safe to log.
    std::string message = "SQLite error ";
    message += std::to_string(rc);
    message += ": ";
    message += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    message += " in ";
    message += quoted(sql);
    throw DatabaseError(message, db ? sqlite3_extended_errcode(db) : rc);
}

// One use of a prepared statement: the one the connection keeps for the
// text, or a new one (kept from now on while there is room). On every path
// a kept statement is reset and its bindings cleared, so it is neither left
// running nor pointing at the caller's texts; any other is finalized. An
// SQLite error marks the connection for closing.
class Statement {
public:
    Statement(OpenDatabase& open, bool& failed, std::string_view sql) : db_(open.db), failed_(failed), sql_(sql) {
        if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw DatabaseError("SQL statement too long");
        const auto kept = open.statements.find(sql);
        // A kept statement still running (the same text asked for again
        // while its rows are being handled) is left alone: this use gets a
        // statement of its own.
        if (kept != open.statements.end() && !sqlite3_stmt_busy(kept->second)) {
            stmt_ = kept->second;
            kept_ = true;
            return;
        }
        const bool keep = kept == open.statements.end() && open.statements.size() < maxKeptStatements;
        const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                          keep ? SQLITE_PREPARE_PERSISTENT : 0, &stmt_, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            fail(rc);
        }
        if (keep && stmt_) {
            try {
                open.statements.emplace(std::string(sql), stmt_);
            } catch (...) {
                sqlite3_finalize(stmt_);
                throw;
            }
            kept_ = true;
        }
    }
    ~Statement() {
        if (kept_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    void bind(const std::vector<SqlParam>& params) {
        const int placeholders = stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
        if (params.size() != static_cast<std::size_t>(placeholders))
            throw DatabaseError("SQL format error: " + std::to_string(params.size()) + " parameters for " +
                                std::to_string(placeholders) + " placeholders in " + quoted(sql_));
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int index = static_cast<int>(i) + 1;
            int rc;
            if (const auto* integer = std::get_if<std::int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(stmt_, index, *integer);
            } else {
                // Bound with its length, so a NUL inside stays part of the
                // text. A null pointer would bind NULL, hence "" for an empty
                // view. The caller's parameters outlive the statement.
                const std::string_view text = std::get<std::string_view>(params[i]);
                const char* data = text.data() ? text.data() : "";
                rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
            }
            if (rc != SQLITE_OK) fail(rc);
        }
    }

    // True while a row is there; false when done.
    bool step() {
        if (!stmt_) return false;  // a text with no statement in it
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(rc);
    }

    SqlRow row() const {
        const int count = sqlite3_column_count(stmt_);
        SqlRow out;
        out.reserve(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            switch (sqlite3_column_type(stmt_, i)) {
                case SQLITE_INTEGER: out.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt_, i))); break;
                case SQLITE_FLOAT: out.emplace_back(sqlite3_column_double(stmt_, i)); break;
                case SQLITE_TEXT: {
                    // Pointer first, then the length of that same form.
                    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
                    const int bytes = sqlite3_column_bytes(stmt_, i);
                    out.emplace_back(std::in_place_type<std::string>, data ? data : "", static_cast<std::size_t>(bytes));
                    break;
                }
                case SQLITE_BLOB: {
                    const auto* data = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, i));
                    const int bytes = sqlite3_column_bytes(stmt_, i);
                    out.emplace_back(std::in_place_type<std::vector<unsigned char>>, data, data + bytes);
                    break;
                }
                default: out.emplace_back(std::monostate{}); break;
            }
        }
        return out;
    }

private:
    [[noreturn]] void fail(int rc) {
        failed_ = true;
        throwSqliteError(db_, rc, sql_);
    }

    sqlite3* db_;
    bool& failed_;
    std::string_view sql_;
    sqlite3_stmt* stmt_ = nullptr;
    bool kept_ = false;
};

}  // namespace

bool DatabaseError::busy() const noexcept { return (sqliteCode_ & 0xff) == SQLITE_BUSY; }

std::chrono::milliseconds busyTimeout() { return std::chrono::milliseconds(busyTimeoutMs.load()); }

void setBusyTimeout(std::chrono::milliseconds timeout) { busyTimeoutMs.store(timeout.count()); }

RequestArrival::RequestArrival(std::chrono::steady_clock::time_point arrival) noexcept : previous_(requestArrival) {
    requestArrival = arrival;
}

RequestArrival::~RequestArrival() { requestArrival = previous_; }

void closeIdleConnections() {
    detail::stopCheckpoints();
    pool().closeIdle();
}

void releaseIdleConnectionMemory() { pool().releaseIdleMemory(); }

std::vector<LogLeftBeside> checkpointAndCloseConnections(std::chrono::milliseconds wait) {
    detail::stopCheckpoints();
    return pool().checkpointAndCloseIdle(wait);
}

Connection::Connection(const std::string& path)
    : path_(path), deadline_(requestArrival.value_or(std::chrono::steady_clock::now()) + busyTimeout()) {
    // A request that spent its whole time waiting for room or for a thread
    // is turned away here, without opening the file: the server was too
    // busy for it, which its transport answers as such. Not once its work
    // has committed a write: turned away, it would be run again and write
    // twice.
    if (requestArrival && !beforeDeadline()) {
        const WorkBytesWatch* watch = workBytesWatch();
        if (!watch || !watch->committedAWrite()) throw TimeRanOut{};
    }
    open_ = pool().take(path).release();
    db_ = open_->db;
    // Every lock SQLite cannot take at once (a read or write lock, a commit,
    // a checkpoint or the recovery of the WAL index) comes here before it
    // is refused as busy.
    sqlite3_busy_handler(db_, &Connection::waitWhileBusy, this);
}

int Connection::waitWhileBusy(void* self, int attempt) noexcept {
    const auto& connection = *static_cast<const Connection*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (now >= connection.deadline_) return 0;
    // Short naps first: a write transaction here holds its lock for about a
    // millisecond, and a long first nap would only add latency. Later ones
    // grow so that a long wait does not spin.
    static constexpr int napsMs[] = {0, 1, 1, 2, 2, 3, 5, 5, 10};
    constexpr int lastNap = static_cast<int>(std::size(napsMs)) - 1;
    const auto nap = std::chrono::milliseconds(napsMs[std::min(attempt, lastNap)]);
    if (nap.count() == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, connection.deadline_ - now));
    return 1;
}

bool Connection::autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }

bool Connection::writing() const noexcept { return sqlite3_txn_state(db_, nullptr) == SQLITE_TXN_WRITE; }

bool Connection::beforeDeadline() const noexcept { return std::chrono::steady_clock::now() < deadline_; }

Connection::~Connection() {
    std::unique_ptr<OpenDatabase> open(open_);
    sqlite3_busy_handler(db_, nullptr, nullptr);  // it must not call back into this object
    // After a failed COMMIT the transaction is still open; closing discards
    // it. Any other doubt closes the connection too.
    if (discard_ || !open->clean()) return;
    // Given back first, so that the checkpoint can use this connection.
    const int logFrames = std::exchange(open->logFrames, 0);
    try {
        pool().giveBack(path_, std::move(open));
    } catch (...) {
        // No room could be made to keep it; it has been closed.
    }
    if (logFrames >= detail::copyLogFrames) detail::logGrew(path_, logFrames);
}

void Connection::command(std::string_view sql, const std::vector<SqlParam>& params) {
    Statement statement(*open_, discard_, sql);
    statement.bind(params);
    statement.step();
}

namespace {

// About what a row takes once decoded and kept: its texts and blobs, and a
// string's worth for each of its columns.
std::size_t heldBytes(const SqlRow& row) {
    std::size_t bytes = 32 * row.size();
    for (const auto& value : row) {
        if (const auto* text = std::get_if<std::string>(&value)) bytes += text->size();
        if (const auto* blob = std::get_if<std::vector<unsigned char>>(&value)) bytes += blob->size();
    }
    return bytes;
}

}  // namespace

void Connection::forEachRow(std::string_view sql, const std::vector<SqlParam>& params,
                            const std::function<void(const SqlRow&)>& onRow) {
    Statement statement(*open_, discard_, sql);
    statement.bind(params);
    // The work's watch hears of the rows a few at a time: a query of many
    // rows is given up early when their memory has no room.
    constexpr std::size_t reportEvery = 16 * 1024;
    WorkBytesWatch* watch = workBytesWatch();
    std::size_t unreported = 0;
    while (statement.step()) {
        SqlRow row = statement.row();
        if (watch && (unreported += heldBytes(row)) >= reportEvery) {
            watch->rowsRead(unreported);
            unreported = 0;
        }
        onRow(row);
    }
    if (watch && unreported > 0) watch->rowsRead(unreported);
}

std::vector<SqlRow> Connection::queryRows(std::string_view sql, const std::vector<SqlParam>& params) {
    std::vector<SqlRow> rows;
    forEachRow(sql, params, [&rows](const SqlRow& row) { rows.push_back(row); });
    return rows;
}

std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace torvaline
