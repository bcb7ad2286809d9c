#pragma once
// Template part of database.hpp.

#include <exception>
#include <optional>
#include <type_traits>

#include "model/statements.hpp"

namespace torvaline {

template <class Work>
auto withDatabase(const std::string& path, Work&& work) -> decltype(work(std::declval<Connection&>())) {
    using Result = decltype(work(std::declval<Connection&>()));
    // The connection is closed on every path by its destructor, after COMMIT
    // or ROLLBACK has run.
    Connection connection(path);
    connection.command(beginTransactionCommand, {});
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
        connection.command(commitTransactionCommand, {});
    } else {
        std::optional<Result> result;
        try {
            result.emplace(work(connection));
        } catch (...) {
            rollBackAndRethrow();
        }
        connection.command(commitTransactionCommand, {});
        return std::move(*result);
    }
}

}  // namespace torvaline
