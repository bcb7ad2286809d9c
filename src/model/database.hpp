#pragma once
// A thin RAII layer over the SQLite C API and the discipline of one request:
// one connection, one deferred transaction, commit or roll back, close.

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

inline constexpr std::string_view databaseFile = "torvaline.db";

// Any failure of the client layer: an SQLite error, a parameter count that
// differs from the placeholders, a row that does not decode.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A statement parameter: a signed 64-bit integer or a UTF-8 text.
using SqlParam = std::variant<std::int64_t, std::string_view>;

// One column value of a result row, as SQLite gave it.
using SqlValue = std::variant<std::monostate /*NULL*/, std::int64_t, double, std::string /*text*/, std::vector<unsigned char> /*blob*/>;
using SqlRow = std::vector<SqlValue>;

class Connection {
public:
    // Opens (creating when missing) the file for reading and writing. Sets
    // nothing else: no pragma, no busy timeout.
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Prepares, binds (after checking the count), steps once, finalizes.
    void command(std::string_view sql, const std::vector<SqlParam>& params);
    // Prepares, binds, steps to the end handing each row to `onRow` as the
    // step reaches it, finalizes. An error of `onRow` ends the query there.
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

private:
    sqlite3* db_ = nullptr;
};

// Runs work(connection) in one deferred transaction on a new connection:
// COMMIT when it returns; ROLLBACK when anything escapes (a failing ROLLBACK
// replaces the error); the connection is closed in every case. A failing
// COMMIT runs no ROLLBACK: closing discards the open transaction.
template <class Work>
auto withDatabase(const std::string& path, Work&& work) -> decltype(work(std::declval<Connection&>()));

}  // namespace torvaline

#include "model/database_impl.hpp"
