#pragma once
// Template part of database.hpp.

#include <exception>
#include <optional>
#include <type_traits>

#include "model/statements.hpp"
#include "model/work_bytes.hpp"

namespace torvaline {

namespace detail {

// COMMIT; the work's watch hears of a commit that wrote, after which the
// work must not be given up and run again.
inline void commit(Connection& connection) {
    const bool wrote = connection.writing();
    connection.command(commitTransactionCommand, {});
    if (wrote)
        if (WorkBytesWatch* watch = workBytesWatch()) watch->writeCommitted();
}

// Before BEGIN IMMEDIATE: while the write-ahead log is being started over
// (which holds the write lock for a moment), waits for that to end, so that
// the restart gets the lock between two writers' transactions.
void letLogRestartGoFirst() noexcept;

// One transaction on an open connection: begin, work, COMMIT or ROLLBACK.
template <class Work>
auto inTransaction(Connection& connection, std::string_view begin, Work& work)
    -> decltype(work(std::declval<Connection&>())) {
    using Result = decltype(work(std::declval<Connection&>()));
    connection.command(begin, {});
    auto rollBackAndRethrow = [&connection] {
        // A failing ROLLBACK throws from here and so replaces the first error.
        connection.command(rollbackTransactionCommand, {});
        throw;
    };
    if constexpr (std::is_void_v<Result>) {
        try {
            work(connection);
        } catch (...) {
            rollBackAndRethrow();
        }
        commit(connection);
    } else {
        std::optional<Result> result;
        try {
            result.emplace(work(connection));
        } catch (...) {
            rollBackAndRethrow();
        }
        commit(connection);
        return std::move(*result);
    }
}

}  // namespace detail

template <class Work>
auto withDatabase(const std::string& path, Access access, Work&& work) -> decltype(work(std::declval<Connection&>())) {
    // The connection's destructor gives it back or closes it on every path,
    // after COMMIT or ROLLBACK has run.
    Connection connection(path);
    if (access == Access::Write) {
        detail::letLogRestartGoFirst();
        return detail::inTransaction(connection, beginImmediateTransactionCommand, work);
    }
    if (access == Access::Read) return detail::inTransaction(connection, beginTransactionCommand, work);
    try {
        return detail::inTransaction(connection, beginTransactionCommand, work);
    } catch (const DatabaseError& e) {
        // Only a refusal that did not wait: a wait that ran out stays an
        // error. The ROLLBACK has run, so the connection is free again.
        if (!e.busy() || !connection.beforeDeadline() || !connection.autocommit()) throw;
    }
    detail::letLogRestartGoFirst();
    return detail::inTransaction(connection, beginImmediateTransactionCommand, work);
}

}  // namespace torvaline
