#pragma once
// The edge at which raised error values become HTTP answers: the eight fixed
// responses and the error wrapper that every route handler runs its work in.
//
// Use in a handler:
//
//     RouteResult<DomainView> domainHandler(const DomainName& name) {
//         return guarded([&]() -> RouteResult<DomainView> {
//             ... open the database, run the transaction, return the view
//             ... or return redirectTo(link);
//         });
//     }
//
// guarded runs the work; what the work returns passes unchanged (a redirect
// included). A raised AppException or DbException becomes its fixed response
// and any other failure the generic 500; in each case the failure's name (or
// for foreign failures their what()) and "\n" are written to stdout in one
// write, so lines of concurrent requests never interleave. The work must have
// unwound its own database state (RAII) before the failure reaches here.

#include <exception>
#include <string_view>
#include <type_traits>
#include <utility>

#include "model/errors.hpp"
#include "model/work_bytes.hpp"
#include "server/transport/http_message.hpp"

namespace torvaline {

const ErrorResponse& fixedResponse(AppException::Value value) noexcept;
const ErrorResponse& fixedResponse(DbException::Value value) noexcept;
// 500 "500: An unexpected error occurred."
const ErrorResponse& unexpectedErrorResponse() noexcept;

// Each writes the failure's line to stdout, then returns its fixed response.
// A failed write raises std::runtime_error, which is not caught again.
ErrorResponse appExceptionHandler(const AppException& error);
ErrorResponse dbExceptionHandler(const DbException& error);
ErrorResponse unexpectedExceptionHandler(std::string_view description);

// Offers a caught failure to the three handlers above, in that order.
ErrorResponse safeCatchHandler(std::exception_ptr failure);

// Inside a catch (...) handler: true when what unwinds is no C++ exception,
// as thread cancellation (abi::__forced_unwind) is not. Such an unwinding
// comes from outside the request's work and has no exception object that
// could be held or answered: the handler must let it go on with "throw;".
// (Catching abi::__forced_unwind& by name would bind a reference to no
// object at all.)
inline bool unwindingIsForeign() noexcept { return !std::current_exception(); }

// Runs work under the error wrapper. Its result type is the work's: an
// ErrorResponse, or a RouteResult<View> (which an ErrorResponse converts to).
template <class Work>
auto guarded(Work&& work) -> std::invoke_result_t<Work> {
    using Result = std::invoke_result_t<Work>;
    try {
        return std::forward<Work>(work)();
    } catch (const WorkGivenUp&) {
        // No failure of the request: the server gave its work up (no room
        // for its answer, or no time left), and its transport answers it.
        throw;
    } catch (...) {
        // Thread cancellation must keep unwinding, untouched and unreported.
        if (unwindingIsForeign()) throw;
        return Result(safeCatchHandler(std::current_exception()));
    }
}

}  // namespace torvaline
