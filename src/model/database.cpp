#include "model/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

namespace torvaline {

namespace {

std::atomic<std::chrono::milliseconds::rep> busyTimeoutMs{5000};

// One idle connection per database file, kept open for the life of the
// process. In WAL mode the last connection to close checkpoints the file,
// removes the WAL and drops the shared WAL index, which the next connection
// then has to rebuild while others wait; with a connection per request that
// happened between almost every two requests. The kept connection holds no
// transaction and runs nothing, so it stands in no request's way.
class KeptConnections {
public:
    // Keeps `db` when `path` has no kept connection yet; true when kept.
    bool keep(const std::string& path, sqlite3* db) {
        std::lock_guard lock(mutex_);
        return kept_.try_emplace(path, db).second;
    }
    ~KeptConnections() {
        for (auto& [path, db] : kept_) sqlite3_close_v2(db);
    }

private:
    std::mutex mutex_;
    std::map<std::string, sqlite3*> kept_;
};

KeptConnections& keptConnections() {
    static KeptConnections kept;
    return kept;
}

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

// Owns one prepared statement; finalizes it on every path.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql) : db_(db), sql_(sql) {
        if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            throw DatabaseError("SQL statement too long");
        const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(stmt_);
            throwSqliteError(db, rc, sql);
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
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
            if (rc != SQLITE_OK) throwSqliteError(db_, rc, sql_);
        }
    }

    // True while a row is there; false when done.
    bool step() {
        if (!stmt_) return false;  // a text with no statement in it
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throwSqliteError(db_, rc, sql_);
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
    sqlite3* db_;
    std::string_view sql_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

bool DatabaseError::busy() const noexcept { return (sqliteCode_ & 0xff) == SQLITE_BUSY; }

std::chrono::milliseconds busyTimeout() { return std::chrono::milliseconds(busyTimeoutMs.load()); }

void setBusyTimeout(std::chrono::milliseconds timeout) { busyTimeoutMs.store(timeout.count()); }

Connection::Connection(const std::string& path)
    : path_(path), deadline_(std::chrono::steady_clock::now() + busyTimeout()) {
    const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = "SQLite error " + std::to_string(rc) + ": " +
                              (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)) + " opening " + quoted(path);
        sqlite3_close_v2(db_);  // a handle comes back even when opening fails
        db_ = nullptr;
        throw DatabaseError(message, rc);
    }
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

bool Connection::beforeDeadline() const noexcept { return std::chrono::steady_clock::now() < deadline_; }

Connection::~Connection() {
    // The first connection that ends cleanly on a file is kept open, idle,
    // for the process. Closing with a transaction still open (after a failed
    // COMMIT) discards it, so such a connection is always closed.
    if (db_ && sqlite3_get_autocommit(db_) && sqlite3_next_stmt(db_, nullptr) == nullptr) {
        sqlite3_busy_handler(db_, nullptr, nullptr);  // it must not call back into this object
        if (keptConnections().keep(path_, db_)) return;
    }
    sqlite3_close_v2(db_);
}

void Connection::command(std::string_view sql, const std::vector<SqlParam>& params) {
    Statement statement(db_, sql);
    statement.bind(params);
    statement.step();
}

void Connection::forEachRow(std::string_view sql, const std::vector<SqlParam>& params,
                            const std::function<void(const SqlRow&)>& onRow) {
    Statement statement(db_, sql);
    statement.bind(params);
    while (statement.step()) onRow(statement.row());
}

std::vector<SqlRow> Connection::queryRows(std::string_view sql, const std::vector<SqlParam>& params) {
    std::vector<SqlRow> rows;
    forEachRow(sql, params, [&rows](const SqlRow& row) { rows.push_back(row); });
    return rows;
}

std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

}  // namespace torvaline
